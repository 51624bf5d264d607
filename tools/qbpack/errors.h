// Failures of the packager: a message for the user and the exit code.
#pragma once

#include <stdexcept>
#include <string>

constexpr int ExitFailure = 1; // bad input: a file, a text, a limit
constexpr int ExitUsage = 2;   // the command line itself is wrong

class PackError : public std::runtime_error {
public:
    PackError(std::string message, int exitCode = ExitFailure)
        : std::runtime_error(std::move(message)), exitCode_(exitCode)
    {
    }
    int exitCode() const { return exitCode_; }

private:
    int exitCode_;
};

[[noreturn]] inline void UsageError(const std::string& message)
{
    throw PackError(message, ExitUsage);
}
