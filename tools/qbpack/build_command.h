#pragma once

#include <string>
#include <vector>

// qbpack build: makes a package from a stub, settings and cabinets.
int RunBuildCommand(const std::vector<std::string>& args);

extern const char BuildHelp[];

// argv[0] of the running program, to find the stub beside it.
extern std::string ProgramPath;
