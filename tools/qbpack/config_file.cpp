/*
 * Reads a project file line by line, trimming each line and skipping blank lines and lines that
 * start with ';' or '#'. Only a [package] header is accepted, and each key=value line under it is
 * collected with its line number. Any other line stops the read with a PackError naming the file
 * and line.
 */
#include "qbpack/config_file.h"

#include <fstream>

#include "qbpack/errors.h"

namespace {

std::string Trim(const std::string& s)
{
    const size_t first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return "";
    const size_t last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

}

std::vector<ConfigEntry> ReadConfigFile(const std::filesystem::path& path)
{
    std::ifstream in(path);
    if (!in)
        throw PackError(path.string() + ": cannot be read");
    std::vector<ConfigEntry> entries;
    std::string section;
    std::string raw;
    // Numbering starts at 1 and counts skipped lines too, so entries and errors point at the line
    // as it stands in the file.
    for (int line = 1; std::getline(in, raw); ++line) {
        const std::string text = Trim(raw);
        if (text.empty() || text[0] == ';' || text[0] == '#')
            continue;
        const std::string where = path.string() + ":" + std::to_string(line) + ": ";
        if (text.front() == '[') {
            if (text.back() != ']')
                throw PackError(where + "a section name ends with ']'");
            // The brackets are the first and last characters, so "[ package ]" trims to "package"
            // and "[]" gives an empty, unknown section.
            section = Trim(text.substr(1, text.size() - 2));
            if (section != "package")
                throw PackError(where + "unknown section [" + section + "] (only [package])");
            continue;
        }
        const size_t eq = text.find('=');
        if (eq == std::string::npos)
            throw PackError(where + "expected key=value");
        if (section != "package")
            throw PackError(where + "keys belong in the [package] section");
        // Only the first '=' splits, so "a=b=c" gives key "a" and value "b=c"; an empty key or
        // value is kept as it is.
        entries.push_back({Trim(text.substr(0, eq)), Trim(text.substr(eq + 1)), line});
    }
    return entries;
}
