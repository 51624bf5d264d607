#pragma once

#include <string>
#include <vector>

// qbpack cab list|extract|test: plain cabinets through our own decoder.
int RunCabCommand(const std::vector<std::string>& args);

extern const char CabHelp[];
