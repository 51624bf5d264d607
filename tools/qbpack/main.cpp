/*
 * Parses the qbpack command line and hands the remaining arguments to the build, cab or
 * package-reading command. Errors raised below come back here as exceptions: a PackError supplies
 * its own exit code, and any other std::exception exits with ExitFailure. Either kind is printed
 * to stderr after a "qbpack:" prefix.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "qbpack/build_command.h"
#include "qbpack/cab_command.h"
#include "qbpack/errors.h"
#include "qbpack/package_commands.h"

namespace {

const char Help[] =
    "usage: qbpack COMMAND [options]\n"
    "\n"
    "Quillbox packager: makes self-extracting packages for Windows.\n"
    "\n"
    "commands:\n"
    "  build    make a package (qbpack build --help)\n"
    "  list     show a package's settings, cabinets and files\n"
    "  verify   check a package's cabinets and decode every file\n"
    "  extract  write a package's files (or its cabinets) into a folder\n"
    "  cab      create, list, extract or test plain cabinets (qbpack cab --help)\n"
    "\n"
    "qbpack COMMAND --help tells more.\n"
    "\n"
    "Exit codes: 0 success, 1 bad input (files, texts, limits), 2 usage error.\n";

int Dispatch(const std::vector<std::string>& args)
{
    // With no arguments the help goes to stderr and the exit code is ExitUsage. An explicit help
    // request prints it to stdout and succeeds.
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        std::fputs(Help, args.empty() ? stderr : stdout);
        return args.empty() ? ExitUsage : 0;
    }
    // Sub-commands see only what follows the command word, so their own argument zero is the first
    // option.
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "build")
        return RunBuildCommand(rest);
    if (args[0] == "cab")
        return RunCabCommand(rest);
    if (args[0] == "list" || args[0] == "verify" || args[0] == "extract")
        return RunPackageCommand(args[0], rest);
    // Reached only when the first argument matches no command.
    UsageError("unknown command '" + args[0] + "' (see qbpack --help)");
}

}

int main(int argc, char** argv)
{
    // Recorded before dispatch so that every command sees it. An empty argv leaves it as the empty
    // string.
    ProgramPath = argc > 0 ? argv[0] : "";
    try {
        return Dispatch(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const PackError& e) {
        std::fprintf(stderr, "qbpack: %s\n", e.what());
        return e.exitCode();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qbpack: %s\n", e.what());
        return ExitFailure;
    }
}
