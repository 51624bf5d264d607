// Running outside tools (cabextract, gcab, mscompress ...) from the tests.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <string>

// A text quoted for the shell.
inline std::string Quoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The exit code of a shell command, -1 when it did not exit normally.
inline int Shell(const std::string& command)
{
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool OnPath(const std::string& tool)
{
    return Shell("command -v " + tool + " >/dev/null 2>&1") == 0;
}
