// Reading a package back: where it starts, its header's settings and
// payloads, and its cabinets. Parsed with the stub's own header parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qbpack/file_util.h"

struct PackageContents {
    uint32_t packageStart = 0;
    uint32_t headerLength = 0;
    uint64_t cabinetsStart = 0;
    uint64_t fileSize = 0;

    std::optional<std::string> startPrompt, licenseText, title, command, commandArgs, destinationDir,
        passwordDigestText, folderTreeCue;
    std::vector<int> welcomeCues; // tags 3, 5, 6, 10, 11, 17 present
    uint32_t passwordDigest = 0;
    std::optional<int> launchShowMode;
    int options = 0;
    std::optional<Bytes> extensionDll, languageFile, welcomeText; // as stored (compressed)
    std::optional<uint8_t> extensionEntryFlags;

    std::vector<uint32_t> cabinetSizes;
    std::optional<std::vector<uint32_t>> cabinetCrcs;
};

// The package in a file's bytes; none, with the reason, when there is none or
// its header cannot be read.
std::optional<PackageContents> ReadPackageContents(const Bytes& file, std::string* why);

// The offset of cabinet `index` in the file.
uint64_t CabinetOffset(const PackageContents& p, size_t index);

// An expanded payload: payloads are stored compressed, or as they are.
Bytes ExpandPayload(const Bytes& stored);
