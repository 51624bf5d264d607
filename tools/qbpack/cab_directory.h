// The directory of a cabinet (header, folders, file entries) read from its
// bytes, for listing. Every read is bounded by the bytes given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct CabFolderInfo {
    uint32_t dataOffset;
    uint16_t blockCount;
    uint16_t typeCompress;
};

struct CabFileInfo {
    uint32_t size;
    uint32_t folderOffset;
    uint16_t folder;
    uint16_t date;
    uint16_t time;
    uint16_t attributes;
    std::string name;
};

struct CabDirectory {
    uint32_t cabinetSize;
    uint32_t filesOffset;
    uint8_t versionMajor, versionMinor;
    uint16_t flags;
    uint16_t setId;
    uint16_t cabinetIndex;
    uint16_t headerReserve;
    uint8_t folderReserve, dataReserve;
    std::string previousCabinet, previousDisk, nextCabinet, nextDisk;
    std::vector<CabFolderInfo> folders;
    std::vector<CabFileInfo> files;
};

// None, with the reason in `why`, when the bytes do not hold a readable
// cabinet directory.
std::optional<CabDirectory> ReadCabDirectory(const uint8_t* bytes, size_t size, std::string* why);

// "none", "MSZIP", "Quantum" or "unknown (N)".
std::string MethodName(uint16_t typeCompress);

// "YYYY-MM-DD" and "HH:MM:SS" of MS-DOS date and time fields.
std::string DosDateText(uint16_t date);
std::string DosTimeText(uint16_t time);
