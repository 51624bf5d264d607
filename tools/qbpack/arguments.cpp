/*
 * Argument helpers for qbpack: an option's value is taken inline or from the next argument,
 * "--name=value" is split at its first '=', and numbers are parsed with a range check. Each helper
 * reports problems through UsageError.
 */
#include "qbpack/arguments.h"

#include <cerrno>
#include <cstdlib>

#include "qbpack/errors.h"

std::string Arguments::value(const std::string& option, const std::string& inlineValue, bool hasInline)
{
    if (hasInline)
        return inlineValue;
    if (done())
        UsageError(option + " needs a value");
    return take();
}

bool SplitInlineValue(const std::string& arg, std::string* name, std::string* value)
{
    // Only arguments that start with "--" and contain '=' are split, at the first '='.
    // "--method=mszip:9" gives "--method" and "mszip:9", while "-o=x" stays whole with an empty
    // value.
    const size_t eq = arg.find('=');
    if (arg.rfind("--", 0) != 0 || eq == std::string::npos) {
        *name = arg;
        value->clear();
        return false;
    }
    *name = arg.substr(0, eq);
    *value = arg.substr(eq + 1);
    return true;
}

long ParseNumber(const std::string& text, long low, long high, const std::string& what)
{
    char* end = nullptr;
    errno = 0;
    // Base 0 also accepts "0x10" as 16 and "010" as 8. Empty text, trailing characters, overflow
    // (errno) and values outside [low, high] all end in UsageError.
    const long v = std::strtol(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || errno != 0 || v < low || v > high)
        UsageError(what + ": expected a number from " + std::to_string(low) + " to " + std::to_string(high) +
                   ", not '" + text + "'");
    return v;
}
