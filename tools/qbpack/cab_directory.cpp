/*
 * Parses a cabinet's header, optional reserve sizes, set names, folder entries and file entries
 * from a byte buffer into a CabDirectory, using a small cursor that reads little-endian fields and
 * zero-terminated names. Each step checks the bytes left before the fixed-width reads that follow
 * it. The first failure returns none, with a reason given through Fail. MethodName and the two Dos
 * helpers turn parsed fields into text for listings.
 */
#include "qbpack/cab_directory.h"

#include <cstdio>

#include "startup/byte_order.h"

namespace {

// u8, u16 and u32 advance without checking the bounds, so callers call has first for the bytes
// they are about to read.
class Reader {
public:
    Reader(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}

    // Positions past the end are refused but the end itself is accepted, so at_ never passes size_
    // and has cannot underflow.
    bool seek(size_t at)
    {
        if (at > size_)
            return false;
        at_ = at;
        return true;
    }
    size_t at() const { return at_; }
    bool has(size_t n) const { return size_ - at_ >= n; }
    uint8_t u8() { return bytes_[at_++]; }
    uint16_t u16()
    {
        const uint16_t v = LoadLe16(bytes_ + at_);
        at_ += 2;
        return v;
    }
    uint32_t u32()
    {
        const uint32_t v = LoadLe32(bytes_ + at_);
        at_ += 4;
        return v;
    }
    // A name may hold at most 255 characters and must end in a zero byte, which is consumed; a
    // 256th character, or a buffer that ends before the zero, fails.
    bool text(std::string* out)
    {
        out->clear();
        while (at_ < size_ && bytes_[at_] != 0) {
            if (out->size() == 255)
                return false;
            out->push_back(static_cast<char>(bytes_[at_++]));
        }
        if (at_ == size_)
            return false;
        ++at_;
        return true;
    }

private:
    const uint8_t* bytes_;
    size_t size_;
    size_t at_ = 0;
};

std::optional<CabDirectory> Fail(std::string* why, const char* reason)
{
    if (why)
        *why = reason;
    return std::nullopt;
}

}

std::optional<CabDirectory> ReadCabDirectory(const uint8_t* bytes, size_t size, std::string* why)
{
    Reader r(bytes, size);
    // The fixed header takes 36 bytes and must start with the MSCF signature.
    if (!r.has(36) || bytes[0] != 'M' || bytes[1] != 'S' || bytes[2] != 'C' || bytes[3] != 'F')
        return Fail(why, "not a cabinet (no MSCF header)");
    CabDirectory d{};
    // Skips the signature and the reserved field after it; the other two discarded u32 reads below
    // are reserved fields too.
    r.seek(8);
    d.cabinetSize = r.u32();
    r.u32();
    d.filesOffset = r.u32();
    r.u32();
    d.versionMinor = r.u8();
    d.versionMajor = r.u8();
    const uint16_t folderCount = r.u16();
    const uint16_t fileCount = r.u16();
    d.flags = r.u16();
    d.setId = r.u16();
    d.cabinetIndex = r.u16();
    // Flag 4 adds the reserve sizes: the header reserve is skipped here, the folder reserve after
    // each folder entry, and the data reserve is only recorded.
    if (d.flags & 4) {
        if (!r.has(4))
            return Fail(why, "reserve sizes cut off");
        d.headerReserve = r.u16();
        d.folderReserve = r.u8();
        d.dataReserve = r.u8();
        if (!r.seek(r.at() + d.headerReserve))
            return Fail(why, "header reserve cut off");
    }
    if ((d.flags & 1) && (!r.text(&d.previousCabinet) || !r.text(&d.previousDisk)))
        return Fail(why, "bad previous-cabinet names");
    if ((d.flags & 2) && (!r.text(&d.nextCabinet) || !r.text(&d.nextDisk)))
        return Fail(why, "bad next-cabinet names");
    for (uint16_t i = 0; i < folderCount; ++i) {
        // Each entry takes 8 bytes plus the folder reserve, so the unchecked seek below stays
        // inside the buffer.
        if (!r.has(8u + d.folderReserve))
            return Fail(why, "folder entries cut off");
        CabFolderInfo f{};
        f.dataOffset = r.u32();
        f.blockCount = r.u16();
        f.typeCompress = r.u16();
        r.seek(r.at() + d.folderReserve);
        d.folders.push_back(f);
    }
    // The file list is reached through the header's offset rather than read right after the
    // folders, so any gap between them is passed over.
    if (!r.seek(d.filesOffset))
        return Fail(why, "file list outside the cabinet");
    for (uint16_t i = 0; i < fileCount; ++i) {
        if (!r.has(16))
            return Fail(why, "file entries cut off");
        CabFileInfo f{};
        f.size = r.u32();
        f.folderOffset = r.u32();
        f.folder = r.u16();
        f.date = r.u16();
        f.time = r.u16();
        f.attributes = r.u16();
        if (!r.text(&f.name))
            return Fail(why, "bad file name");
        d.files.push_back(std::move(f));
    }
    return d;
}

// Only the low four bits choose the method and higher bits are ignored, so 0x1201 gives MSZIP and
// 0x0003 gives "unknown (3)".
std::string MethodName(uint16_t typeCompress)
{
    switch (typeCompress & 0x0F) {
    case 0:
        return "none";
    case 1:
        return "MSZIP";
    case 2:
        return "Quantum";
    default:
        return "unknown (" + std::to_string(typeCompress & 0x0F) + ")";
    }
}

// Year since 1980 sits in bits 9 to 15, month in bits 5 to 8 and day in bits 0 to 4; the fields
// are printed without range checks.
std::string DosDateText(uint16_t date)
{
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", 1980 + (date >> 9), (date >> 5) & 0x0F, date & 0x1F);
    return text;
}

// Hours sit in bits 11 to 15 and minutes in bits 5 to 10, while seconds are stored halved in bits
// 0 to 4, so a field of 29 prints as 58.
std::string DosTimeText(uint16_t time)
{
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", time >> 11, (time >> 5) & 0x3F, (time & 0x1F) * 2);
    return text;
}
