// Writes package headers and whole packages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qbpack/file_util.h"

// One tag record. Tags below 128 carry `payload` (at most 65535 bytes); tags
// from 128 on carry exactly one value byte.
struct HeaderRecord {
    uint8_t tag;
    Bytes payload;
};

HeaderRecord TextRecord(uint8_t tag, const std::string& text);
HeaderRecord ByteRecord(uint8_t tag, uint8_t value);

struct HeaderContent {
    std::vector<uint32_t> cabinetSizes;
    std::optional<std::vector<uint32_t>> cabinetCrcs; // none: no CRC table
    std::vector<HeaderRecord> records;
};

// The header as the stub reads it after unscrambling. Records are written
// as given, unknown tags and repeats included.
Bytes EncodeHeader(const HeaderContent& content);

// Writes the whole package: the stub image, the header length, the
// scrambled header and the cabinets.
void WritePackage(AtomicOutput& out, const Bytes& stubImage, const Bytes& plainHeader, const std::vector<Bytes>& cabinets);
