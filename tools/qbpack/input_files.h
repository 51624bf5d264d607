// The files a cabinet is made of: found on disk, named as they are stored,
// dated and flagged for the cabinet.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qbpack/file_util.h"

constexpr uint16_t AttributeReadOnly = 0x01;
constexpr uint16_t AttributeArchive = 0x20;
constexpr size_t MaxStoredName = 255;

struct InputFile {
    std::filesystem::path path;
    std::string storedName; // backslashes between folders
    uint64_t size = 0;
    uint16_t date = 0; // MS-DOS date and time, UTC
    uint16_t time = 0;
    uint16_t attributes = AttributeArchive;
};

struct InputOptions {
    // When set, every file is dated with this time (seconds since 1970, UTC)
    // instead of its modification time: --epoch or SOURCE_DATE_EPOCH.
    std::optional<int64_t> epoch;
};

// Files and folders as given on the command line. A file is stored under its
// own name, a folder's files under their names relative to it, walked in
// sorted order. A PackError names the file and the reason for anything that
// cannot be read or stored.
std::vector<InputFile> CollectInputs(const std::vector<std::string>& inputs, const InputOptions& options);

// Why a stored name cannot be used on Windows, or none when it can.
std::optional<std::string> StoredNameProblem(const std::string& name);

// MS-DOS date and time of a moment (seconds since 1970, UTC), clamped to the
// years 1980 to 2107 the format can hold.
void ToDosTime(int64_t seconds, uint16_t* date, uint16_t* time);

// The epoch from SOURCE_DATE_EPOCH, when it is set and valid.
std::optional<int64_t> SourceDateEpoch();

// Reads a file's bytes, checking that its size did not change since it was
// collected.
Bytes ReadInput(const InputFile& file);
