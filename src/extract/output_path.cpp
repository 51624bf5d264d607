#include "extract/output_path.h"

namespace {

bool IsSeparator(char c)
{
    return c == '\\' || c == '/';
}

// A component that names the folder itself, its parent, nothing, or a drive
// or stream.
bool BadComponent(const char* start, const char* end)
{
    const long n = end - start;
    if (n == 0 || (n == 1 && start[0] == '.') || (n == 2 && start[0] == '.' && start[1] == '.'))
        return true;
    for (const char* p = start; p < end; ++p) {
        if (*p == ':')
            return true;
    }
    return false;
}

}

bool StoredNameAllowed(const char* name, bool keepFolderTree)
{
    const char* lastBackslash = nullptr;
    for (const char* p = name; *p; ++p) {
        if (*p == '\\')
            lastBackslash = p;
    }
    const char* start = keepFolderTree || !lastBackslash ? name : lastBackslash + 1;
    for (const char* p = start;; ++p) {
        // Without the folder tree every file lands in the destination
        // itself, and Windows would take a '/' for a folder.
        if (*p == '/' && !keepFolderTree)
            return false;
        if (*p == '\0' || IsSeparator(*p)) {
            if (BadComponent(start, p))
                return false;
            if (*p == '\0')
                return true;
            start = p + 1;
        }
    }
}

void CollapseBackslashes(const char* source, char* destination)
{
    const char* in = source;
    char* out = destination;
    if (in[0] == '\\' && in[1] == '\\') {
        *out++ = *in++;
        *out++ = *in++;
    }
    for (; *in; ++in) {
        if (*in == '\\' && out > destination && out[-1] == '\\')
            continue;
        *out++ = *in;
    }
    *out = '\0';
}
