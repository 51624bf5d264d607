// The spine of the stub: start-up, the run and its end.
#pragma once

#include <windows.h>

extern HINSTANCE StubInstance;
extern HMODULE RichEditLibrary;

// Runs the whole stub and ends the process with the status as exit code.
[[noreturn]] void RunStub(HINSTANCE instance, const char* commandLine, int showCommand);

// Prepares buffers, reads the package and the switches. Answers a status.
int InitStub(HINSTANCE instance, const char* commandLine, int showCommand);

// Runs the package: start question, wizard or silent extraction, launch.
int RunPackage();
