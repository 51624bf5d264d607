#pragma once

#include <string>
#include <vector>

// qbpack list, verify and extract: packages read back.
int RunPackageCommand(const std::string& verb, const std::vector<std::string>& args);

extern const char PackageHelp[];
