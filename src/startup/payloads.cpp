#include "startup/payloads.h"

#include <cstring>

#include "startup/status_codes.h"

namespace {

// The payloads are not expanded yet: each answers as a failed payload does.
int LoadExtensionDll(const uint8_t*, uint32_t)
{
    return StatusExtensionLoadFailed;
}

int LoadLanguageFile(const uint8_t*, uint32_t)
{
    return StatusSuccess;
}

int LoadWelcomeText(const uint8_t*, uint32_t)
{
    return StatusQuietEnd;
}

int BindExtensionEntries(uint8_t)
{
    return StatusExtensionEntryMissing;
}

int ExpandDestination(const char* text, char* output)
{
    const size_t length = std::strlen(text);
    if (length >= PathBufferSize)
        return StatusBadHeader;
    std::memcpy(output, text, length + 1);
    return StatusSuccess;
}

}

const HeaderHandlers StubHeaderHandlers = {
    LoadExtensionDll, LoadLanguageFile, LoadWelcomeText, BindExtensionEntries, ExpandDestination,
};
