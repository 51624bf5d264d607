/*
 * Splits the name at each "\" or "/" and rejects it at the first empty, ".", ".." or colon-bearing
 * component. A leading or trailing separator, or an empty name, therefore yields none.
 */
#include "qbpack/safe_path.h"

std::optional<std::filesystem::path> SafeRelativePath(const std::string& storedName)
{
    std::filesystem::path result;
    size_t start = 0;
    for (;;) {
        const size_t end = storedName.find_first_of("\\/", start);
        const std::string part = storedName.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty() || part == "." || part == ".." || part.find(':') != std::string::npos)
            return std::nullopt;
        result /= part;
        if (end == std::string::npos)
            return result;
        start = end + 1;
    }
}
