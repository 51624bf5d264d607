// Writing cabinets: self-contained ones for packages, and plain cabinets or
// spanning sets for `qbpack cab create`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qbpack/block_codec.h"
#include "qbpack/input_files.h"

struct CabEntry {
    std::string name;
    uint32_t size = 0;
    uint32_t folderOffset = 0;
    uint16_t folder = 0; // or a continuation mark
    uint16_t date = 0;
    uint16_t time = 0;
    uint16_t attributes = 0;
};

constexpr uint16_t ContinuedFromPrevious = 0xFFFD;
constexpr uint16_t ContinuedToNext = 0xFFFE;
constexpr uint16_t ContinuedBoth = 0xFFFF;

struct CabFolderImage {
    uint16_t typeCompress = TypeNone;
    std::vector<EncodedBlock> blocks;
};

struct CabinetImage {
    uint16_t setId = 0;
    uint16_t index = 0;
    std::optional<std::pair<std::string, std::string>> previous, next; // cabinet and disk names
    std::vector<CabFolderImage> folders;
    std::vector<CabEntry> files;
};

// The cabinet's bytes, with offsets, sizes and block checksums filled in.
Bytes SerializeCabinet(const CabinetImage& cabinet);
// The size SerializeCabinet would give.
uint64_t CabinetSize(const CabinetImage& cabinet);

struct CabWriteOptions {
    MethodChoice method;
    std::optional<uint64_t> maxCabinetSize;
    std::optional<uint64_t> folderSize;            // start a new folder after this many bytes
    std::function<void(uint64_t bytes)> progress; // input bytes done so far
};

// Cabinets in which every folder and file is whole: a package's. A file
// that cannot fit the maximum size on its own is a PackError.
std::vector<CabinetImage> WriteSelfContainedCabinets(const std::vector<InputFile>& files, const CabWriteOptions& options);

// A plain cabinet, or with a maximum size a set whose folders run on from
// one cabinet to the next, split blocks and continued files included.
// `names` gives the file name of cabinet i (for the set's name fields).
std::vector<CabinetImage> WriteSpanningCabinets(const std::vector<InputFile>& files, const CabWriteOptions& options,
                                                const std::function<std::string(size_t)>& names);

// A set id that depends only on what the cabinets hold, so that the same
// inputs give the same bytes.
uint16_t ContentSetId(const std::vector<InputFile>& files);
