/*
 * Finds where a PE executable's own data ends, which is where appended package data starts. It
 * follows the MZ header to the PE signature and then to the section table, checking at each step
 * that the structure lies inside the file. The end is computed as the first section's raw file
 * offset plus the raw sizes of all sections.
 */
#include "qbpack/pe_image.h"

#include "startup/byte_order.h"

namespace {

constexpr uint32_t DosHeaderSize = 64;
constexpr uint32_t NewHeaderOffsetField = 60;
constexpr uint32_t FileHeaderSize = 24; // signature and COFF file header
constexpr uint32_t SectionCountField = 6;
constexpr uint32_t OptionalHeaderSizeField = 20;
constexpr uint32_t SectionHeaderSize = 40;
constexpr uint32_t RawSizeField = 16;
constexpr uint32_t RawPointerField = 20;

std::optional<uint32_t> Fail(std::string* why, const char* reason)
{
    if (why)
        *why = reason;
    return std::nullopt;
}

}

std::optional<uint32_t> ImageEnd(const std::vector<uint8_t>& file, std::string* why)
{
    const uint64_t size = file.size();
    if (size < DosHeaderSize || file[0] != 'M' || file[1] != 'Z')
        return Fail(why, "no MZ header");
    // The DOS header holds the PE header's file offset at byte 60.
    const uint64_t peHeader = LoadLe32(&file[NewHeaderOffsetField]);
    if (peHeader + FileHeaderSize > size)
        return Fail(why, "PE header outside the file");
    const uint8_t* pe = &file[peHeader];
    if (pe[0] != 'P' || pe[1] != 'E' || pe[2] != 0 || pe[3] != 0)
        return Fail(why, "no PE signature");

    const uint16_t sectionCount = LoadLe16(pe + SectionCountField);
    // The section table follows the signature, the COFF header and an optional header of the size
    // recorded in the COFF header.
    const uint64_t sections = peHeader + FileHeaderSize + LoadLe16(pe + OptionalHeaderSizeField);
    if (sectionCount == 0)
        return Fail(why, "no sections");
    // The whole table must fit in the file before any section header is read.
    if (sections + uint64_t{sectionCount} * SectionHeaderSize > size)
        return Fail(why, "section table outside the file");

    // The same sum the stub makes: the first section's raw offset plus every
    // section's raw size.
    uint64_t end = LoadLe32(&file[sections + RawPointerField]);
    // With a first raw pointer of 0x400 and raw sizes 0x1000 and 0x200, the end is 0x1600.
    for (uint32_t i = 0; i < sectionCount; ++i)
        end += LoadLe32(&file[sections + i * SectionHeaderSize + RawSizeField]);
    // An end beyond the file means the image is cut off or malformed.
    if (end > size)
        return Fail(why, "section data outside the file");
    return static_cast<uint32_t>(end);
}
