// Project files for qbpack build: an INI file whose [package] keys mirror the
// long options.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

struct ConfigEntry {
    std::string key;
    std::string value;
    int line;
};

// The entries of the [package] section, in order. Other sections are an
// error, as are lines that are not "key=value", comments (";" or "#") and
// blank lines aside.
std::vector<ConfigEntry> ReadConfigFile(const std::filesystem::path& path);
