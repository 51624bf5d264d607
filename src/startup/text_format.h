// Formatting of message texts. The formats may come from a package's
// language file, so they never reach printf: only %s, %d and %.2f are
// understood, each taking the next argument; anything else stands as it is.
#pragma once

#include <cstdint>

struct FormatArg {
    enum Kind { Text, Number, Fixed2 } kind;
    const char* text;
    int64_t number;
    double fixed;
};

inline FormatArg TextArg(const char* text)
{
    return {FormatArg::Text, text, 0, 0};
}
inline FormatArg NumberArg(int64_t number)
{
    return {FormatArg::Number, nullptr, number, 0};
}
inline FormatArg Fixed2Arg(double value)
{
    return {FormatArg::Fixed2, nullptr, 0, value};
}

// Writes the formatted text into `out` (`size` bytes, always terminated,
// cut when it does not fit). Answers the length written.
uint32_t FormatText(char* out, uint32_t size, const char* format, const FormatArg* args, uint32_t count);
