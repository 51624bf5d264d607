/*
 * Holds the folders that %N% tokens stand for and expands destinations with them.
 * ExpandFolderTokens walks the tokens twice: once to measure and once to copy into an exact-size
 * block. It then collapses doubled backslashes and copies the result out only if it fits
 * PathBufferSize.
 */
#include "startup/directory_table.h"

#include "startup/memory.h"
#include "startup/package_header.h"

char* DirectoryTable[DirectorySlots];

namespace {

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

uint32_t TextLength(const char* s)
{
    uint32_t n = 0;
    while (s[n])
        ++n;
    return n;
}

// Walks the tokens of `source`, handing every piece of the result to `put`.
template <typename Put>
void ExpandTokens(const char* source, Put put)
{
    for (const char* p = source; *p;) {
        if (*p != '%') {
            put(p, 1);
            ++p;
            continue;
        }
        // Only one digit names a slot. "%12%" gives slot 1's folder followed by "2", and an empty
        // slot adds nothing.
        ++p;
        if (!IsDigit(*p))
            continue; // a lone "%" is dropped; the next byte is read as usual
        if (const char* folder = DirectoryTable[*p - '0'])
            put(folder, TextLength(folder));
        ++p;
        if (*p == '%')
            ++p;
    }
}

// Keeps the first backslash of every pair: n backslashes become (n + 1) / 2.
void CollapseDoubledBackslashes(char* text)
{
    char* out = text;
    for (const char* in = text; *in; ++in) {
        *out++ = *in;
        // Three backslashes in a row become two: the first is kept, the second skipped, and the
        // third kept.
        if (in[0] == '\\' && in[1] == '\\')
            ++in;
    }
    *out = '\0';
}

}

bool ExpandFolderTokens(const char* source, char* output)
{
    output[0] = '\0';
    uint32_t length = 0;
    ExpandTokens(source, [&](const char*, uint32_t n) { length += n; });
    char* expanded = static_cast<char*>(AllocOrNull(length + 1));
    if (!expanded)
        return false;
    uint32_t at = 0;
    ExpandTokens(source, [&](const char* piece, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i)
            expanded[at++] = piece[i];
    });
    expanded[at] = '\0';
    CollapseDoubledBackslashes(expanded);
    const uint32_t collapsed = TextLength(expanded);
    // Requiring strictly less than the buffer size leaves room for the terminator, which the copy
    // below includes.
    const bool fits = collapsed < PathBufferSize;
    if (fits) {
        for (uint32_t i = 0; i <= collapsed; ++i)
            output[i] = expanded[i];
    }
    FreeIfSet(expanded);
    return fits;
}

void ReleaseDirectoryTable()
{
    for (char*& slot : DirectoryTable) {
        FreeIfSet(slot);
        slot = nullptr;
    }
}
