/*
 * Builds the plain package header and writes whole packages. EncodeHeader lays out the header: the
 * magic, a cabinet count byte, one little-endian 32-bit size per cabinet and a CRC marker byte.
 * Next come the CRCs when a table is given, and then each tag record in the order supplied.
 * WritePackage writes the stub image, the header length in plain form, the scrambled header and
 * the cabinets one after another. The header it receives must already be encoded by EncodeHeader.
 */
#include "qbpack/package_writer.h"

#include "qbpack/errors.h"
#include "startup/byte_order.h"
#include "startup/package_format.h"

namespace {

// Written in place of CrcMarker when the header carries no CRC table.
constexpr uint8_t NoCrcMarker = 0;

void AppendLe32(Bytes& out, uint32_t value)
{
    uint8_t b[4];
    StoreLe32(b, value);
    out.insert(out.end(), b, b + 4);
}

}

HeaderRecord TextRecord(uint8_t tag, const std::string& text)
{
    return {tag, Bytes(text.begin(), text.end())};
}

HeaderRecord ByteRecord(uint8_t tag, uint8_t value)
{
    return {tag, Bytes{value}};
}

Bytes EncodeHeader(const HeaderContent& content)
{
    const size_t count = content.cabinetSizes.size();
    // The count is stored in a single byte.
    if (count > 255)
        throw PackError("a package holds at most 255 cabinets, not " + std::to_string(count));
    if (content.cabinetCrcs && content.cabinetCrcs->size() != count)
        throw PackError("the CRC table must have one entry per cabinet");

    Bytes out(PackageMagic, PackageMagic + sizeof PackageMagic);
    out.push_back(static_cast<uint8_t>(count));
    for (uint32_t size : content.cabinetSizes)
        AppendLe32(out, size);
    // The marker sits straight after the size list and tells the reader whether CRCs follow.
    out.push_back(content.cabinetCrcs ? CrcMarker : NoCrcMarker);
    if (content.cabinetCrcs) {
        for (uint32_t crc : *content.cabinetCrcs)
            AppendLe32(out, crc);
    }

    for (const HeaderRecord& r : content.records) {
        out.push_back(r.tag);
        // Tags with ByteTagBit set carry a single value byte and no length field.
        if (r.tag & ByteTagBit) {
            if (r.payload.size() != 1)
                throw PackError("tag " + std::to_string(r.tag) + " takes exactly one value byte");
            out.push_back(r.payload[0]);
            continue;
        }
        if (r.payload.size() > MaxTextPayload)
            throw PackError("tag " + std::to_string(r.tag) + ": " + std::to_string(r.payload.size()) +
                            " bytes is over the limit of 65535");
        // Text tags carry a 16-bit little-endian length, so a 300-byte payload is written as 0x2C
        // 0x01 followed by its bytes.
        uint8_t length[2];
        StoreLe16(length, static_cast<uint16_t>(r.payload.size()));
        out.insert(out.end(), length, length + 2);
        out.insert(out.end(), r.payload.begin(), r.payload.end());
    }
    return out;
}

void WritePackage(AtomicOutput& out, const Bytes& stubImage, const Bytes& plainHeader, const std::vector<Bytes>& cabinets)
{
    out.Write(stubImage);
    Bytes header;
    // The length stays unscrambled, because the reader needs it to find the end of the header
    // before it can unscramble anything.
    AppendLe32(header, static_cast<uint32_t>(plainHeader.size()));
    const size_t start = header.size();
    header.insert(header.end(), plainHeader.begin(), plainHeader.end());
    ScrambleHeader(header.data() + start, static_cast<uint32_t>(plainHeader.size()));
    out.Write(header);
    for (const Bytes& cab : cabinets)
        out.Write(cab);
}
