/*
 * Builds the stub's message boxes and texts. Message and caption texts come from the language
 * file's Strings section when one is set, otherwise from the stub's string table. A package title
 * replaces any caption. SystemErrorText formats the thread's last error into one static buffer
 * that each call overwrites.
 */
#include "startup/messages.h"


#include "startup/package_header.h"
#include "startup/run_driver.h"
#include "startup/run_state.h"

namespace {

constexpr char StringsSection[] = "Strings";

char SystemErrorBuffer[SystemErrorTextSize];

bool IsWhiteSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Either from the language file, which then has the last word even for a
// missing key, or from the string table.
void LoadMessageText(int id, char* buffer, uint32_t size)
{
    if (PackageSettings.LanguageFilePath)
        ReadLangString(StringsSection, id, buffer, size);
    else
        LoadStringA(StubInstance, static_cast<UINT>(id), buffer, static_cast<int>(size));
}

}

int ReadLangString(const char* section, int key, char* buffer, uint32_t size)
{
    if (!PackageSettings.LanguageFilePath)
        return 0;
    char keyText[8];
    // Keys are the decimal id, so message 12 is read from the entry "12" of the section.
    wsprintfA(keyText, "%d", key);
    return static_cast<int>(
        GetPrivateProfileStringA(section, keyText, "", buffer, size, PackageSettings.LanguageFilePath));
}

int ShowStatusMessage(HWND owner, int id, int captionId, UINT style)
{
    // Silent runs show nothing and answer 0, a value MessageBoxA itself answers only on failure.
    if (RunState.SilentMode)
        return 0;
    char text[StatusTextSize] = {};
    char caption[StatusCaptionSize] = {};
    LoadMessageText(id, text, sizeof text);
    LoadMessageText(captionId, caption, sizeof caption);
    // The title is shown whole rather than cut to the caption buffer.
    const char* shownCaption = PackageSettings.Title ? PackageSettings.Title : caption;
    return MessageBoxA(owner, text, shownCaption, style);
}

const char* SystemErrorText()
{
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, GetLastError(), 0,
                             SystemErrorBuffer, sizeof SystemErrorBuffer, nullptr);
    // Trailing line breaks and spaces from the system text are trimmed, always keeping the first
    // character.
    while (n > 1 && IsWhiteSpace(SystemErrorBuffer[n - 1]))
        SystemErrorBuffer[--n] = '\0';
    return SystemErrorBuffer;
}
