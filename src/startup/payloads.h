// The header records that need the platform: the compressed payloads (an
// extension DLL, a language file, a welcome text) and the DLL's exports.
#pragma once

#include <cstdint>

#include <windows.h>

#include "startup/package_header.h"

extern const HeaderHandlers StubHeaderHandlers;

// The package's extension DLL, when it has one.
struct ExtensionDllRecord {
    char* ExtensionDllPath; // PathBufferSize bytes; the file is deleted at clean-up
    HMODULE ExtensionModule;
    FARPROC PackageStartup;
    FARPROC UnpackFile;
    FARPROC PackageShutdown;
};

extern ExtensionDllRecord ExtensionDll;

// Expands a compressed payload into the file `destination`: the byte count
// of the expanded file, or a negative value on failure.
int ExpandBlob(const char* destination, const uint8_t* bytes, uint32_t length);

int LoadExtensionDll(const uint8_t* payload, uint32_t length);
int LoadLanguageFile(const uint8_t* payload, uint32_t length);
int LoadWelcomeText(const uint8_t* payload, uint32_t length);
int BindExtensionEntries(uint8_t flags);

// Calls to the exports, made so that either the export or the caller may
// remove the argument from the stack.
int CallPackageStartup();
int CallUnpackFile(const char* outputPath);
void CallPackageShutdown();
