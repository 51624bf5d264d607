/*
 * Holds the one run state and reads switches into it.
 */
#include "startup/run_state.h"

RunStateRecord RunState;

int ParseSwitches(const char* commandLine)
{
    for (const char* p = commandLine; *p; ++p) {
        if (*p != '/' && *p != '-')
            continue;
        const char option = *++p;
        if (option == 'A' || option == 'a') {
            const char* rest = p + 1;
            while (*rest == ' ' || (*rest >= '\t' && *rest <= '\r'))
                ++rest;
            // The rest of the line after /a and its blanks passes through unread, so any later
            // switch is ignored.
            RunState.PassThroughArgs = rest;
            return 0;
        }
        if (option == 'S' || option == 's') {
            RunState.SilentMode = 1;
            RunState.OverwriteMode = OverwriteAlways;
        }
        // A sign at the end of the line stops the scan at the terminator.
        if (option == '\0')
            break;
    }
    return 0;
}
