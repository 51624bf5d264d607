// The parsed package header: the process-wide PackageSettings and
// CabinetTable records and the parser that fills them.
#pragma once

#include <cstdint>

constexpr uint32_t PathBufferSize = 260;

// Values of LaunchShowMode: how the package's command is shown.
enum LaunchShow { LaunchShowNormal = 0, LaunchShowMinimized = 1, LaunchShowMaximized = 2, LaunchShowAsStarted = 3 };

struct PackageSettingsRecord {
    char* StartPrompt;
    char* LicenseText;
    char* Title;
    char* Command;
    char* CommandArgs;
    char* PasswordDigestText;
    char* FolderTreeCue;
    char* WelcomeCue3;
    char* WelcomeCue5;
    char* WelcomeCue6;
    char* WelcomeCue10;
    char* WelcomeCue11;
    char* WelcomeCue17;
    char* DestinationDir;   // PathBufferSize bytes
    uint32_t PasswordDigest;
    char* WelcomeText;      // filled by the welcome payload handler
    char* LanguageFilePath; // filled by the language payload handler
    int LaunchShowMode;     // preset by the caller; tag 148 overrides it
    int Options;
};

struct CabinetTableRecord {
    uint8_t CabinetCount;
    uint32_t* CabinetSizes; // none when the count is 0
    uint32_t* CabinetCrcs;  // none without a CRC table
    uint32_t TotalCabinetSize;
    uint32_t FirstCabinetOffset;
};

extern PackageSettingsRecord PackageSettings;
extern CabinetTableRecord CabinetTable;

// What the header's platform-bound records become is up to the program that
// reads the header: the stub expands and loads them, the packager lists them.
// Each payload handler answers a status; tags 14, 16 and 152 make it the
// parse status, tag 15's is ignored. ExpandDestination writes the folder of
// tag 9 into a PathBufferSize-byte buffer and answers 0, or a status that
// refuses the header when the folder does not fit.
struct HeaderHandlers {
    int (*ExtensionPayload)(const uint8_t* payload, uint32_t length);
    int (*LanguagePayload)(const uint8_t* payload, uint32_t length);
    int (*WelcomePayload)(const uint8_t* payload, uint32_t length);
    int (*ExtensionEntries)(uint8_t flags);
    int (*ExpandDestination)(const char* text, char* output);
};

// Parses an unscrambled header of `length` bytes. Answers 0, 14 for a header
// that is malformed or cut short, 38 when a table cannot be allocated, or the
// status of the last record with tag 14, 16 or 152.
int ParseHeader(const uint8_t* bytes, uint32_t length, const HeaderHandlers& handlers);

// A new NUL-terminated copy of n bytes, or none when memory is exhausted.
char* CopyValue(const uint8_t* bytes, uint32_t n);

// 0 when the first n bytes are equal, 1 at the first difference.
int CompareBytes(const void* a, const void* b, uint32_t n);

// The value of a password digest text: hexadecimal digits read as an unsigned
// 32-bit number, with the leniency of the C library's base-16 conversion.
uint32_t ParseDigestText(const char* text);

// Releases every text and buffer of PackageSettings and the tables of
// CabinetTable, leaving both records empty. Safe to call again.
void ReleasePackageSettings();
void ReleaseCabinetTable();
