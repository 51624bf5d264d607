/*
 * Hands the whole run to RunStub, which ends the process itself.
 */
#include <windows.h>

#include "startup/run_driver.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR commandLine, int showCommand)
{
    RunStub(instance, commandLine, showCommand);
}
