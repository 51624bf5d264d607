/*
 * Turns an in-memory Cabinet description into cabinet bytes and supplies the block producers that
 * feed it. Serialize lays out the 36-byte header, optional reserve area, previous and next set
 * names, folder entries, file entries and then each folder's data blocks, patching checksums,
 * folder entries and header fields once offsets are known. StoredBlocks, MszipBlocks and
 * QuantumBlocks cut uncompressed folder data into DataBlocks, MakeBlocks picks one by
 * typeCompress, and SimpleCabinet chains PackFiles, MakeBlocks and Serialize for a one-folder
 * cabinet. SpanningCabinets spreads one folder's blocks over a cabinet set at given cuts and marks
 * continued files, and BitWriter packs bits for hand-written deflate streams.
 */
#include "cabtest/cab_builder.h"

#include <algorithm>
#include <stdexcept>

#include <zlib.h>

#include "cab/cab_checksum.h"
#include "qbpack/quantum_compressor.h"
#include "startup/byte_order.h"

namespace cabtest {
namespace {

constexpr uint32_t HeaderSize = 36;
constexpr uint32_t FolderEntrySize = 8;
constexpr uint32_t BlockHeaderSize = 8;
// Checksummed after the data: cbData, cbUncomp and the block reserve.
constexpr uint32_t SummedHeaderOffset = 4;
constexpr uint32_t WrongSumMask = 0x5A5A5A5A;
constexpr char Signature[] = "MSCF";

void Append16(Bytes& out, uint16_t value)
{
    uint8_t bytes[2];
    StoreLe16(bytes, value);
    out.insert(out.end(), bytes, bytes + 2);
}

void Append32(Bytes& out, uint32_t value)
{
    uint8_t bytes[4];
    StoreLe32(bytes, value);
    out.insert(out.end(), bytes, bytes + 4);
}

// With terminated false the name gets no NUL, which lets a test build a file entry whose name runs
// to the end of the cabinet.
void AppendName(Bytes& out, const std::string& name, bool terminated = true)
{
    out.insert(out.end(), name.begin(), name.end());
    if (terminated)
        out.push_back(0);
}

// Takes the bytes by copy and zero-pads or cuts them, so the field always has the declared reserve
// size: {7} with a size of 2 gives 7, 0, and {1, 2, 3} with a size of 1 gives 1.
void AppendSized(Bytes& out, Bytes bytes, size_t size)
{
    bytes.resize(size);
    out.insert(out.end(), bytes.begin(), bytes.end());
}

uint16_t Checked16(size_t value, const char* what)
{
    if (value > 0xFFFF)
        throw std::invalid_argument(std::string(what) + " does not fit in 16 bits");
    return static_cast<uint16_t>(value);
}

// Needs header to point at a block whose cbData, cbUncomp and reserve are already written; the
// checksum field at offset 0 is left out. The data is summed first and seeds the sum over the 4
// header bytes plus the reserve, so a block reserve of 3 makes the second call cover 7 bytes,
// while ComputeWithoutReserve covers only the 4.
uint32_t BlockSum(const DataBlock& block, const uint8_t* header, uint32_t reserveSize)
{
    if (block.sum == DataBlock::Sum::Zero)
        return 0;
    if (block.sum == DataBlock::Sum::ComputeWithoutReserve)
        reserveSize = 0;
    uint32_t sum = CabChecksum(block.data.data(), static_cast<uint32_t>(block.data.size()), 0);
    sum = CabChecksum(header + SummedHeaderOffset, BlockHeaderSize - SummedHeaderOffset + reserveSize, sum);
    if (block.sum != DataBlock::Sum::Wrong)
        return sum;
    // A wrong sum of zero would read as "no checksum".
    return (sum ^ WrongSumMask) != 0 ? sum ^ WrongSumMask : 1;
}

} // namespace

// Header and folder entries start as zeros and are filled later, since the folder entries need
// each folder's data offset and the header needs the final size and files offset. Each block's
// checksum is patched once the block is complete. Overrides and a folder's dataOffset and
// blockCount replace computed values, leaving the rest as laid out. Throws std::invalid_argument
// when a block's data, the header reserve or a count does not fit 16 bits.
Bytes Serialize(const Cabinet& cabinet)
{
    // Without a reserve, the zero sizes of a default Reserve keep folder entries and block headers
    // at 8 bytes, and the reserve flag stays clear.
    const Reserve reserve = cabinet.reserve.value_or(Reserve{});
    const uint16_t flags = (cabinet.previous ? FlagPrevious : 0) | (cabinet.next ? FlagNext : 0) |
                           (cabinet.reserve ? FlagReserve : 0);

    Bytes out(HeaderSize);
    // Header reserve size as 16 bits, then the folder and block reserve sizes as one byte each,
    // then the header reserve bytes.
    if (cabinet.reserve) {
        Append16(out, Checked16(reserve.header.size(), "header reserve"));
        out.push_back(reserve.folderSize);
        out.push_back(reserve.dataSize);
        out.insert(out.end(), reserve.header.begin(), reserve.header.end());
    }
    for (const auto& name : {cabinet.previous, cabinet.next}) {
        if (name) {
            AppendName(out, name->first);
            AppendName(out, name->second);
        }
    }

    // Folder entries sit before the file entries but are written in the folder loop below, at
    // foldersAt + i * folderEntrySize.
    const size_t foldersAt = out.size();
    const size_t folderEntrySize = FolderEntrySize + reserve.folderSize;
    out.resize(out.size() + cabinet.folders.size() * folderEntrySize);

    const uint32_t filesOffset = static_cast<uint32_t>(out.size());
    for (const FileEntry& file : cabinet.files) {
        Append32(out, file.size);
        Append32(out, file.folderOffset);
        Append16(out, file.folder);
        Append16(out, file.date);
        Append16(out, file.time);
        Append16(out, file.attributes);
        AppendName(out, file.name, file.terminated);
    }

    for (size_t i = 0; i < cabinet.folders.size(); ++i) {
        const Folder& folder = cabinet.folders[i];
        const uint32_t dataOffset = static_cast<uint32_t>(out.size());
        for (const DataBlock& block : folder.blocks) {
            const size_t at = out.size();
            // Placeholder for the checksum, overwritten after the data because the sum covers
            // cbData, cbUncomp and the reserve that follow it.
            Append32(out, 0);
            Append16(out, Checked16(block.data.size(), "block data size"));
            Append16(out, block.uncompressedSize);
            AppendSized(out, block.reserve, reserve.dataSize);
            out.insert(out.end(), block.data.begin(), block.data.end());
            StoreLe32(&out[at], BlockSum(block, &out[at], reserve.dataSize));
        }
        Bytes entry;
        Append32(entry, folder.dataOffset.value_or(dataOffset));
        // The Checked16 argument is evaluated even when blockCount is set, so more than 0xFFFF
        // blocks throw despite an override; the counts in the header behave the same.
        Append16(entry, folder.blockCount.value_or(Checked16(folder.blocks.size(), "block count")));
        Append16(entry, folder.typeCompress);
        AppendSized(entry, folder.reserve, reserve.folderSize);
        std::copy(entry.begin(), entry.end(), out.begin() + static_cast<ptrdiff_t>(foldersAt + i * folderEntrySize));
    }

    const Overrides& over = cabinet.overrides;
    std::string signature = over.signature.value_or(Signature);
    // An override shorter than four characters is padded with NULs and a longer one cut, so "MS"
    // gives M, S, 0, 0.
    signature.resize(4);
    std::copy(signature.begin(), signature.end(), out.begin());
    StoreLe32(&out[8], over.cabinetSize.value_or(static_cast<uint32_t>(out.size())));
    StoreLe32(&out[16], over.filesOffset.value_or(filesOffset));
    out[24] = cabinet.versionMinor;
    out[25] = cabinet.versionMajor;
    StoreLe16(&out[26], over.folderCount.value_or(Checked16(cabinet.folders.size(), "folder count")));
    StoreLe16(&out[28], over.fileCount.value_or(Checked16(cabinet.files.size(), "file count")));
    StoreLe16(&out[30], over.flags.value_or(flags));
    StoreLe16(&out[32], cabinet.setId);
    StoreLe16(&out[34], cabinet.index);
    return out;
}

// 32769 bytes give blocks of 32768 and 1 stored as is; empty data gives no blocks.
std::vector<DataBlock> StoredBlocks(const Bytes& data)
{
    std::vector<DataBlock> blocks;
    for (size_t at = 0; at < data.size(); at += BlockSize) {
        const size_t size = std::min<size_t>(BlockSize, data.size() - at);
        blocks.push_back({Bytes(data.begin() + at, data.begin() + at + size), static_cast<uint16_t>(size)});
    }
    return blocks;
}

// Each block is its own raw deflate stream ended with Z_FINISH, yet starts with up to the previous
// 32768 bytes as preset dictionary, so back references can reach into the previous block. The
// Deflater wrapper calls deflateEnd on every exit, the throws included.
std::vector<DataBlock> MszipBlocks(const Bytes& data, int level)
{
    struct Deflater {
        z_stream stream{};
        ~Deflater() { deflateEnd(&stream); }
    } deflater;
    z_stream& z = deflater.stream;
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");

    std::vector<DataBlock> blocks;
    for (size_t at = 0; at < data.size(); at += BlockSize) {
        const uInt size = static_cast<uInt>(std::min<size_t>(BlockSize, data.size() - at));
        const uInt history = static_cast<uInt>(std::min<size_t>(BlockSize, at));
        deflateReset(&z);
        if (history != 0 && deflateSetDictionary(&z, data.data() + at - history, history) != Z_OK)
            throw std::runtime_error("deflateSetDictionary failed");
        Bytes compressed(deflateBound(&z, size));
        z.next_in = const_cast<Bytef*>(data.data() + at);
        z.avail_in = size;
        z.next_out = compressed.data();
        z.avail_out = static_cast<uInt>(compressed.size());
        if (deflate(&z, Z_FINISH) != Z_STREAM_END)
            throw std::runtime_error("deflate did not finish");
        // total_out restarts at 0 with each reset, so it is this block's compressed length.
        compressed.resize(z.total_out);
        blocks.push_back(MszipBlockFromDeflate(compressed, static_cast<uint16_t>(size)));
    }
    return blocks;
}

// The 'C', 'K' prefix goes in front of the given deflate bytes; uncompressedSize is not checked
// against them, which lets tests wrap hand-made streams.
DataBlock MszipBlockFromDeflate(const Bytes& deflateData, uint16_t uncompressedSize)
{
    Bytes data(deflateData.size() + 2);
    data[0] = 'C';
    data[1] = 'K';
    std::copy(deflateData.begin(), deflateData.end(), data.begin() + 2);
    return DataBlock{std::move(data), uncompressedSize};
}

// Sizes are paired with the encoded chunks in order, each taken as covering the next BlockSize
// input bytes and the last the remainder.
std::vector<DataBlock> QuantumBlocks(const Bytes& data, int windowBits)
{
    QuantumCompressor compressor(windowBits);
    compressor.StartFolder();
    std::vector<DataBlock> blocks;
    size_t at = 0;
    for (Bytes& encoded : compressor.Compress(data.data(), data.size())) {
        const size_t size = std::min<size_t>(BlockSize, data.size() - at);
        blocks.push_back({std::move(encoded), static_cast<uint16_t>(size)});
        at += size;
    }
    return blocks;
}

uint16_t QuantumType(int windowBits)
{
    return QuantumTypeCompress(windowBits, QuantumDefaultLevel);
}

// The low four bits pick the method and, for Quantum, bits 8 to 12 give the window bits: 0x1502
// gives Quantum with 21 window bits. MSZIP uses level 6; any other method throws.
std::vector<DataBlock> MakeBlocks(const Bytes& data, uint16_t typeCompress)
{
    switch (typeCompress & 0x000F) {
    case MethodNone:
        return StoredBlocks(data);
    case MethodMszip:
        return MszipBlocks(data);
    case MethodQuantum:
        return QuantumBlocks(data, (typeCompress >> 8) & 0x1F);
    default:
        throw std::invalid_argument("the builder only compresses stored, MSZIP and Quantum folders");
    }
}

// Each folderOffset is the byte count before the file, so sizes 3, 0 and 5 give offsets 0, 3 and
// 3; other fields keep FileEntry's defaults, folder 0 included.
FolderContent PackFiles(const std::vector<std::pair<std::string, Bytes>>& files)
{
    FolderContent content;
    for (const auto& [name, bytes] : files) {
        FileEntry entry;
        entry.name = name;
        entry.size = static_cast<uint32_t>(bytes.size());
        entry.folderOffset = static_cast<uint32_t>(content.data.size());
        content.files.push_back(entry);
        content.data.insert(content.data.end(), bytes.begin(), bytes.end());
    }
    return content;
}

Bytes SimpleCabinet(const std::vector<std::pair<std::string, Bytes>>& files, uint16_t typeCompress)
{
    FolderContent content = PackFiles(files);
    Cabinet cabinet;
    cabinet.folders.push_back({typeCompress, MakeBlocks(content.data, typeCompress)});
    cabinet.files = std::move(content.files);
    return Serialize(cabinet);
}

// Makes cuts.size() + 1 cabinets sharing setId, linked by previous and next names, with missing
// names becoming setN.cab and disk names Disk N. Each cabinet takes the tail of a block split by
// the previous cut, whole blocks up to its own cut, then the head of a block split by that cut
// with uncompressedSize 0. With four blocks and cuts {{2, 1000}} the first holds blocks 0, 1 and
// 1000 bytes of block 2, the second the rest of block 2 and block 3.
std::vector<Cabinet> SpanningCabinets(const SpanningFolder& spanning)
{
    const size_t count = spanning.cuts.size() + 1;
    std::vector<std::string> names = spanning.names;
    for (size_t i = names.size(); i < count; ++i)
        names.push_back("set" + std::to_string(i + 1) + ".cab");
    auto setName = [&](size_t i) { return SetName{names[i], "Disk " + std::to_string(i + 1)}; };

    // A split block's data counts for the cabinet where its last piece lies,
    // since that is where it can be decoded.
    struct Range {
        uint64_t begin, end;
    };
    std::vector<Range> ranges;
    std::vector<Cabinet> cabinets(count);
    size_t block = 0;
    uint64_t position = 0;
    for (size_t i = 0; i < count; ++i) {
        Cabinet& cabinet = cabinets[i];
        cabinet.setId = spanning.setId;
        cabinet.index = static_cast<uint16_t>(i);
        if (i > 0)
            cabinet.previous = setName(i - 1);
        if (i + 1 < count)
            cabinet.next = setName(i + 1);

        Folder folder{spanning.typeCompress};
        const uint64_t begin = position;
        // block now indexes the block the previous cut split, since the previous pass stopped at
        // that cut's block.
        if (i > 0 && spanning.cuts[i - 1].splitAt != 0) {
            DataBlock tail = spanning.blocks[block];
            tail.data.erase(tail.data.begin(), tail.data.begin() + spanning.cuts[i - 1].splitAt);
            position += tail.uncompressedSize;
            folder.blocks.push_back(std::move(tail));
            ++block;
        }
        const size_t end = i + 1 < count ? spanning.cuts[i].block : spanning.blocks.size();
        // Cuts must not go backwards, and a cut after a split one must name a later block, since
        // taking the tail moved block one past the split block.
        if (end < block || end > spanning.blocks.size())
            throw std::invalid_argument("cuts must be in order and inside the folder");
        for (; block < end; ++block) {
            folder.blocks.push_back(spanning.blocks[block]);
            position += spanning.blocks[block].uncompressedSize;
        }
        if (i + 1 < count && spanning.cuts[i].splitAt != 0) {
            // A split needs a block at end and a splitAt below its data size, leaving at least one
            // byte of it in each cabinet.
            if (end == spanning.blocks.size() || spanning.cuts[i].splitAt >= spanning.blocks[end].data.size())
                throw std::invalid_argument("a split must leave bytes on both sides");
            DataBlock head = spanning.blocks[end];
            head.data.resize(spanning.cuts[i].splitAt);
            head.uncompressedSize = 0;
            folder.blocks.push_back(std::move(head));
        }
        ranges.push_back({begin, position});
        cabinet.folders.push_back(std::move(folder));
    }

    // A file with bytes goes in every cabinet whose range overlaps it; an empty file goes only
    // where its offset lies, or in the last cabinet when at or past the end, so it lands in
    // exactly one.
    for (const FileEntry& file : spanning.files) {
        const uint64_t begin = file.folderOffset;
        const uint64_t end = begin + file.size;
        for (size_t i = 0; i < count; ++i) {
            const Range range = ranges[i];
            const bool last = i + 1 == count;
            const bool touches = file.size != 0 ? begin < range.end && end > range.begin
                                                : begin >= range.begin && (begin < range.end || last);
            if (!touches)
                continue;
            const bool before = begin < range.begin;
            const bool after = end > range.end;
            FileEntry entry = file;
            entry.folder = before && after ? ContinuedBoth
                           : before        ? ContinuedFromPrevious
                           : after         ? ContinuedToNext
                                           : 0;
            cabinets[i].files.push_back(std::move(entry));
        }
    }
    return cabinets;
}

std::vector<Bytes> SpanningSet(const SpanningFolder& spanning)
{
    std::vector<Bytes> set;
    for (const Cabinet& cabinet : SpanningCabinets(spanning))
        set.push_back(Serialize(cabinet));
    return set;
}

void BitWriter::putBit(uint32_t bit)
{
    pending_ |= (bit & 1) << pendingBits_;
    if (++pendingBits_ == 8) {
        bytes_.push_back(static_cast<uint8_t>(pending_));
        pending_ = 0;
        pendingBits_ = 0;
    }
}

// Least significant bit first, the order deflate uses for everything except Huffman codes.
void BitWriter::put(uint32_t value, int bits)
{
    for (int i = 0; i < bits; ++i)
        putBit(value >> i);
}

// Most significant bit first, the order deflate uses for Huffman codes.
void BitWriter::putHuffman(uint32_t code, int length)
{
    for (int i = length - 1; i >= 0; --i)
        putBit(code >> i);
}

void BitWriter::putBytes(const Bytes& bytes)
{
    for (uint8_t byte : bytes)
        put(byte, 8);
}

void BitWriter::alignToByte()
{
    while (pendingBits_ != 0)
        putBit(0);
}

Bytes BitWriter::finish()
{
    alignToByte();
    return std::move(bytes_);
}

} // namespace cabtest
