// Writes the starting corpus of a fuzz target into the folder given as
// argument. For cab_fuzzer: small cabinets of every shape the decoder
// handles, each behind the option bytes the fuzzer reads (see the layout at
// the top of cab_fuzzer.cpp). For quantum_fuzzer: runs of blocks from our
// Quantum compressor, with the options of quantum_fuzzer.cpp. Either way the
// fuzzer starts from inputs that already reach deep into the decoder instead
// of having to find the structure by itself.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cabtest/cab_builder.h"

namespace {

using cabtest::BitWriter;
using cabtest::Bytes;
using cabtest::Cabinet;
using cabtest::DataBlock;
using cabtest::Folder;

// The fuzzer's option bytes.
constexpr size_t OptionsSize = 12;
// Bits 0-1 of option byte 0 hold the cabinet count minus one (Seed ORs it in), so the flag bits
// start at 0x04.
constexpr size_t SizesOffset = 4;
constexpr uint8_t ProbeEveryCabinet = 0x04;
constexpr uint8_t CopySecondCabinet = 0x08;
constexpr uint8_t DecryptRead = 0x10;
constexpr uint8_t DecryptChange = 0x20;
// DecryptRead and DecryptChange share a two-bit field in bits 4-5, and DecryptAbort is the value
// with both set.
constexpr uint8_t DecryptAbort = 0x30;
constexpr uint8_t NamesInOrder = 0x40;
constexpr uint8_t ShortWrites = 0x80;
// In option byte 2 the allocation number sits from bit 2 up, so failing allocation 6 is written as
// 6 << 2 = 0x18.
constexpr int FailingAllocationShift = 2;

// Writer rejects any seed of this size or more.
constexpr size_t MaxSeedSize = 64 * 1024;
constexpr uint16_t AttributeArchive = 0x20;
constexpr uint16_t AttributeNameIsUtf8 = 0x80;
constexpr uint16_t MethodQuantumWindow21 = 0x1222;
constexpr uint16_t MethodUnknown = 0x0003;

// The fixed code of deflate (RFC 1951): four ranges of symbols, each with
// its first code and code length.
constexpr int FixedLiteralSplit = 144;
constexpr int EndOfBlock = 256;
constexpr int FixedShortLengthsEnd = 280;
constexpr uint32_t FixedLowLiteralCode = 0x30;
constexpr uint32_t FixedHighLiteralCode = 0x190;
constexpr uint32_t FixedShortLengthCode = 0x00;
constexpr uint32_t FixedLongLengthCode = 0xC0;
constexpr int FixedLowLiteralBits = 8;
constexpr int FixedHighLiteralBits = 9;
constexpr int FixedShortLengthBits = 7;
constexpr int FixedLongLengthBits = 8;
constexpr int FixedDistanceBits = 5;
// Symbols 257 to 264 stand for lengths 3 to 10 with no extra bits, which is the only range
// FixedMatch uses.
constexpr int LengthSymbolBase = 257; // length 3
constexpr int MinMatch = 3;
constexpr int MaxMatchSymbol = 285; // length 258
constexpr int BlockStored = 0;
constexpr int BlockFixed = 1;
constexpr int BlockDynamic = 2;
constexpr int BlockTypeBits = 2;
constexpr int StoredLengthBits = 16;
constexpr int PrecodeSymbols = 19;
constexpr int LitlenCountBase = 257;
constexpr int DistCountBase = 1;
constexpr int PrecodeCountBase = 4;
constexpr int LitlenCountBits = 5;
constexpr int DistCountBits = 5;
constexpr int PrecodeCountBits = 4;
constexpr int PrecodeLengthBits = 3;
// The precode lengths are sent in this order, not by symbol number, so DynamicAbab writes
// precode[symbol] while walking this table.
constexpr uint8_t PrecodeOrder[PrecodeSymbols] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
constexpr int RepeatZerosLong = 18; // 11 to 138 zeros, 7 extra bits
constexpr int RepeatZerosLongMin = 11;
constexpr int RepeatZerosLongMax = 138;
constexpr int RepeatZerosLongBits = 7;
constexpr int MaxCodeLength = 15;

// The fields fill option bytes 0 to 3 in declaration order, so a brace list such as
// {DecryptChange, 0, 0, 5} sets flags and decrypt and leaves skipMask and limits at zero.
struct Options {
    uint8_t flags = 0;
    uint8_t skipMask = 0;
    uint8_t limits = 0;
    uint8_t decrypt = 0;
};

// Produces the fuzzer's input: twelve option bytes, then every cabinet back to back.
Bytes Seed(const std::vector<Bytes>& cabinets, Options options = {})
{
    Bytes out(OptionsSize);
    // Assumes at least one cabinet. For a set of three with NamesInOrder, byte 0 is 0x40 | 2.
    out[0] = static_cast<uint8_t>(options.flags | (cabinets.size() - 1));
    out[1] = options.skipMask;
    out[2] = options.limits;
    out[3] = options.decrypt;
    // Only the cabinets before the last get a stored size, four little-endian bytes each from
    // offset 4. Twelve option bytes leave room for two sizes, so a seed holds at most three
    // cabinets, and the last one takes whatever bytes remain.
    for (size_t i = 0; i + 1 < cabinets.size(); ++i) {
        const auto size = static_cast<uint32_t>(cabinets[i].size());
        for (size_t b = 0; b < 4; ++b)
            out[SizesOffset + 4 * i + b] = static_cast<uint8_t>(size >> (8 * b));
    }
    for (const Bytes& cabinet : cabinets)
        out.insert(out.end(), cabinet.begin(), cabinet.end());
    return out;
}

Bytes Text(size_t size)
{
    // Fixed text, so every run writes the same corpus.
    static const std::string words = "the quick brown fox jumps over the lazy dog; pack my box with five dozen jugs. ";
    Bytes out;
    for (size_t i = 0; out.size() < size; ++i)
        out.push_back(static_cast<uint8_t>(words[(i * 7 + i / words.size()) % words.size()]));
    return out;
}

// Deterministic pseudo-random bytes: the same seed always gives the same output.
Bytes Noise(size_t size, uint32_t seed)
{
    Bytes out(size);
    for (uint8_t& b : out) {
        // A 32-bit linear congruential step. Only the top byte is kept, because the low bits of
        // such a generator repeat with short periods.
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(seed >> 24);
    }
    return out;
}

// Maps a literal/length symbol to deflate's fixed code. For example 'H' (72) is 0x30 + 72 in 8
// bits, the end of block (256) is code 0 in 7 bits, and 285 is 0xC0 + 5 in 8 bits.
void FixedSymbol(BitWriter& w, int symbol)
{
    const auto s = static_cast<uint32_t>(symbol);
    if (symbol < FixedLiteralSplit)
        w.putHuffman(FixedLowLiteralCode + s, FixedLowLiteralBits);
    else if (symbol < EndOfBlock)
        w.putHuffman(FixedHighLiteralCode + s - FixedLiteralSplit, FixedHighLiteralBits);
    else if (symbol < FixedShortLengthsEnd)
        w.putHuffman(FixedShortLengthCode + s - EndOfBlock, FixedShortLengthBits);
    else
        w.putHuffman(FixedLongLengthCode + s - FixedShortLengthsEnd, FixedLongLengthBits);
}

void FixedLiterals(BitWriter& w, const std::string& text)
{
    for (char c : text)
        FixedSymbol(w, static_cast<uint8_t>(c));
}

// A match of 3 to 10 bytes (no extra length bits) at a distance whose code
// is `distanceSymbol` plus `extra` in `extraBits` bits.
void FixedMatch(BitWriter& w, int length, int distanceSymbol, uint32_t extra = 0, int extraBits = 0)
{
    // Length 5 becomes symbol 259.
    FixedSymbol(w, LengthSymbolBase + length - MinMatch);
    // Fixed distance codes are all five bits, so the symbol goes out as is, followed by its extra
    // bits.
    w.putHuffman(static_cast<uint32_t>(distanceSymbol), FixedDistanceBits);
    w.put(extra, extraBits);
}

void BlockHeader(BitWriter& w, bool final, int type)
{
    // The final-block bit comes before the two type bits.
    w.put(final ? 1 : 0, 1);
    w.put(static_cast<uint32_t>(type), BlockTypeBits);
}

// "Hello, hello, hello!\n" with one back reference.
Bytes FixedHello()
{
    BitWriter w;
    BlockHeader(w, true, BlockFixed);
    FixedLiterals(w, "Hello, hello, ");
    // Distance symbol 5 covers distances 7 and 8 with one extra bit, and extra 0 picks 7. Fourteen
    // bytes in, that copies "hello" from offset 7, so the output is 14 + 5 + 2 = 21 bytes, the
    // size HandMadeMszip is given.
    FixedMatch(w, 5, 5, 0, 1); // distance 7
    FixedLiterals(w, "!\n");
    FixedSymbol(w, EndOfBlock);
    return w.finish();
}

// One literal repeated by the longest match at distance 1: 259 bytes.
Bytes FixedRun()
{
    BitWriter w;
    BlockHeader(w, true, BlockFixed);
    FixedLiterals(w, "z");
    // Symbol 285 is a 258-byte match and has no extra bits.
    FixedSymbol(w, MaxMatchSymbol);
    // Distance code 0 is distance 1, so the match repeats 'z' and the output is 1 + 258 = 259
    // bytes.
    w.putHuffman(0, FixedDistanceBits);
    FixedSymbol(w, EndOfBlock);
    return w.finish();
}

// A match reaching before the first byte of the folder: 4 bytes.
Bytes FixedReachBack()
{
    BitWriter w;
    BlockHeader(w, true, BlockFixed);
    FixedLiterals(w, "x");
    // Distance symbol 4 with extra bit 1 gives distance 6, while only one byte has been produced,
    // so the copy starts five bytes before the data. Output is 1 + 3 = 4 bytes.
    FixedMatch(w, 3, 4, 1, 1); // distance 6
    FixedSymbol(w, EndOfBlock);
    return w.finish();
}

// A stored deflate block then a fixed one in the same data block: "storedfixed".
Bytes StoredThenFixed()
{
    BitWriter w;
    BlockHeader(w, false, BlockStored);
    // A stored block's length fields start on a byte boundary, so the bits after the three header
    // bits are skipped.
    w.alignToByte();
    const std::string stored = "stored";
    w.put(static_cast<uint32_t>(stored.size()), StoredLengthBits);
    // The second 16-bit field is the one's complement of the length, the check a stored block
    // carries.
    w.put(static_cast<uint32_t>(~stored.size()), StoredLengthBits);
    w.putBytes(Bytes(stored.begin(), stored.end()));
    // The fixed block follows in the same bit stream, so the decoder must carry on after a stored
    // block that is not final. Output is 6 + 5 = 11 bytes.
    BlockHeader(w, true, BlockFixed);
    FixedLiterals(w, "fixed");
    FixedSymbol(w, EndOfBlock);
    return w.finish();
}

// The codes deflate assigns to a set of code lengths.
std::vector<uint32_t> CanonicalCodes(const std::vector<uint8_t>& lengths)
{
    // Lengths must not exceed 15, or they would index past these arrays.
    uint32_t count[MaxCodeLength + 1] = {};
    for (uint8_t length : lengths)
        ++count[length];
    // Unused symbols (length 0) take no code and must not shift the first codes of the real
    // lengths.
    count[0] = 0;
    uint32_t next[MaxCodeLength + 1] = {};
    uint32_t code = 0;
    for (int bits = 1; bits <= MaxCodeLength; ++bits) {
        // The first code of each length is the previous first code plus the number of shorter
        // codes, doubled. With lengths {1, 1}, next[1] is 0, so the codes are 0 and 1.
        code = (code + count[bits - 1]) << 1;
        next[bits] = code;
    }
    std::vector<uint32_t> codes(lengths.size());
    for (size_t s = 0; s < lengths.size(); ++s) {
        // Codes of one length go out in symbol order. Here 'a', 'b', 256 and 257 all have length 2
        // and get 0, 1, 2 and 3.
        if (lengths[s] != 0)
            codes[s] = next[lengths[s]]++;
    }
    return codes;
}

// A dynamic block whose codes cover just 'a', 'b', the end and a match of
// 3: "ababa". The code lengths use the long run of zeros.
Bytes DynamicAbab()
{
    // 258 literal/length entries reach symbol 257, the 3-byte match, and two distance entries
    // reach distance symbol 1.
    constexpr int LitlenCount = 258;
    constexpr int DistCount = 2;
    std::vector<uint8_t> litlen(LitlenCount, 0);
    litlen['a'] = litlen['b'] = litlen[EndOfBlock] = litlen[LengthSymbolBase] = 2;
    const std::vector<uint8_t> dist = {1, 1};
    std::vector<uint8_t> precode(PrecodeSymbols, 0);
    // Four symbols of length 2 form a complete precode: single lengths 0, 1 and 2, plus the long
    // run of zeros.
    precode[0] = precode[1] = precode[2] = precode[RepeatZerosLong] = 2;

    const auto litlenCodes = CanonicalCodes(litlen);
    const auto distCodes = CanonicalCodes(dist);
    const auto precodeCodes = CanonicalCodes(precode);

    BitWriter w;
    BlockHeader(w, true, BlockDynamic);
    // The counts are sent minus their bases, so 258, 2 and 19 become 1, 1 and 15.
    w.put(LitlenCount - LitlenCountBase, LitlenCountBits);
    w.put(DistCount - DistCountBase, DistCountBits);
    w.put(PrecodeSymbols - PrecodeCountBase, PrecodeCountBits);
    for (uint8_t symbol : PrecodeOrder)
        w.put(precode[symbol], PrecodeLengthBits);

    // Literal/length and distance lengths are coded as one sequence, so zero runs are counted
    // across the join between them.
    std::vector<uint8_t> all = litlen;
    all.insert(all.end(), dist.begin(), dist.end());
    for (size_t i = 0; i < all.size();) {
        size_t zeros = 0;
        // A run is capped at 138, the most one symbol 18 can say.
        while (i + zeros < all.size() && all[i + zeros] == 0 && zeros < RepeatZerosLongMax)
            ++zeros;
        // Traced on this table: 97 zeros before 'a' give 18 with extra 86, then 2 and 2 for 'a'
        // and 'b'. The 157 zeros up to 255 go out as 18 with extra 127 and 18 with extra 8. Then
        // come 2, 2 for 256 and 257, and 1, 1 for the two distances.
        if (zeros >= RepeatZerosLongMin) {
            w.putHuffman(precodeCodes[RepeatZerosLong], precode[RepeatZerosLong]);
            w.put(static_cast<uint32_t>(zeros - RepeatZerosLongMin), RepeatZerosLongBits);
            i += zeros;
        } else {
            // Shorter runs are sent one length at a time, so every length used here needs a
            // precode entry.
            w.putHuffman(precodeCodes[all[i]], precode[all[i]]);
            ++i;
        }
    }

    auto symbol = [&](int s) { w.putHuffman(litlenCodes[s], litlen[s]); };
    symbol('a');
    symbol('b');
    // After "ab", a 3-byte match at distance 2 copies "aba", giving "ababa".
    symbol(LengthSymbolBase);
    w.putHuffman(distCodes[1], dist[1]); // distance 2
    symbol(EndOfBlock);
    return w.finish();
}

// A single-block folder holding one file that takes the whole output.
Bytes OneBlockCabinet(uint16_t method, const DataBlock& block, uint32_t fileSize)
{
    Cabinet c;
    c.folders.push_back(Folder{method, {block}});
    c.files.push_back({"block.bin", fileSize});
    return cabtest::Serialize(c);
}

Bytes HandMadeMszip(const Bytes& deflate, uint16_t size)
{
    // size serves as both the block's uncompressed size and the file's size, so it must equal the
    // decoded length of the stream (21, 259, 4, 11 or 5 in WriteSeeds).
    return OneBlockCabinet(cabtest::MethodMszip, cabtest::MszipBlockFromDeflate(deflate, size), size);
}

Bytes WithReserve()
{
    const cabtest::FolderContent content = cabtest::PackFiles({{"first.txt", Text(700)}, {"second.txt", Text(300)}});
    Cabinet c;
    // A four-byte cabinet reserve. The folder below carries two bytes of its own, {9, 9}.
    c.reserve = cabtest::Reserve{Bytes{1, 2, 3, 4}, 2, 3};
    c.folders.push_back(Folder{cabtest::MethodMszip, cabtest::MszipBlocks(content.data), Bytes{9, 9}});
    c.files = content.files;
    return cabtest::Serialize(c);
}

Bytes TwoFolders()
{
    const cabtest::FolderContent stored = cabtest::PackFiles({{"plain.txt", Text(500)}});
    // Includes a zero-length file in the compressed folder.
    const cabtest::FolderContent packed = cabtest::PackFiles({{"packed.txt", Text(2000)}, {"empty", {}}});
    Cabinet c;
    c.folders.push_back(Folder{cabtest::MethodNone, cabtest::StoredBlocks(stored.data)});
    c.folders.push_back(Folder{cabtest::MethodMszip, cabtest::MszipBlocks(packed.data)});
    c.files = stored.files;
    // Copied by value so that only the entry pushed into c points at folder 1, the MSZIP folder.
    for (cabtest::FileEntry entry : packed.files) {
        entry.folder = 1;
        c.files.push_back(entry);
    }
    return cabtest::Serialize(c);
}

Bytes Names()
{
    Cabinet c;
    const Bytes data = Text(64);
    c.folders.push_back(Folder{cabtest::MethodNone, cabtest::StoredBlocks(data)});
    // The four 16-byte files lie back to back over the 64 bytes of text, at offsets 0, 16, 32 and
    // 48. The first has a name of 255 characters.
    c.files.push_back({std::string(255, 'n'), 16, 0});
    c.files.push_back({"dir\\sub\\file.txt", 16, 16});
    // A name with bytes above 0x7F, flagged with the UTF-8 attribute.
    c.files.push_back({.name = "\xc3\xa9t\xc3\xa9.txt", .size = 16, .folderOffset = 32,
                       .attributes = AttributeArchive | AttributeNameIsUtf8});
    c.files.push_back({.name = "unterminated", .size = 16, .folderOffset = 48, .terminated = false});
    return cabtest::Serialize(c);
}

Bytes PreviousAndNextNames()
{
    Cabinet c;
    // A cabinet with a previous and a next neighbour in its set.
    c.index = 1;
    c.previous = cabtest::SetName{"a.cab", "Disk 1"};
    c.next = cabtest::SetName{"c.cab", "Disk 3"};
    const Bytes data = Text(100);
    c.folders.push_back(Folder{cabtest::MethodNone, cabtest::StoredBlocks(data)});
    // The first 40 bytes belong to a file marked as continued from the previous cabinet. whole.txt
    // follows at 40, so the two fill the 100 bytes of data.
    c.files.push_back({"tail.txt", 40, 0, cabtest::ContinuedFromPrevious});
    c.files.push_back({"whole.txt", 60, 40});
    return cabtest::Serialize(c);
}

Bytes Quantum()
{
    Cabinet c;
    // 200 random bytes declared to decode to 400, so the Quantum decoder runs on input that need
    // not be a valid stream.
    c.folders.push_back(Folder{MethodQuantumWindow21, {DataBlock{Noise(200, 7), 400}}});
    c.files.push_back({"quantum.bin", 400});
    return cabtest::Serialize(c);
}

Bytes UnknownMethod()
{
    Cabinet c;
    // A method value that none of the other seeds use, with random data behind it.
    c.folders.push_back(Folder{MethodUnknown, {DataBlock{Noise(50, 3), 50}}});
    c.files.push_back({"unknown.bin", 50});
    return cabtest::Serialize(c);
}

Bytes WrongChecksum()
{
    Cabinet c;
    const Bytes data = Text(80);
    // The block's checksum is written wrong on purpose, while its data is plain stored text.
    c.folders.push_back(Folder{cabtest::MethodNone, {DataBlock{data, 80, DataBlock::Sum::Wrong}}});
    c.files.push_back({"sum.txt", 80});
    return cabtest::Serialize(c);
}

// Blocks of `size` bytes of stored data, small so that a set stays small.
std::vector<DataBlock> SmallStoredBlocks(const Bytes& data, size_t size)
{
    std::vector<DataBlock> blocks;
    for (size_t at = 0; at < data.size(); at += size) {
        // The last block takes whatever is left: 1800 bytes in 300-byte blocks make six full
        // blocks, 3000 in 1000 make three.
        const size_t n = std::min(size, data.size() - at);
        blocks.push_back({Bytes(data.begin() + at, data.begin() + at + n), static_cast<uint16_t>(n)});
    }
    return blocks;
}

std::vector<Bytes> MszipPair()
{
    const Bytes data = Text(40000);
    cabtest::SpanningFolder s;
    s.typeCompress = cabtest::MethodMszip;
    s.blocks = cabtest::MszipBlocks(data);
    // The two files cover the 40000 bytes back to back.
    s.files = {{"one.txt", 30000, 0}, {"two.txt", 10000, 30000}};
    s.cuts = {{1, 10}};
    s.names = {"a.cab", "b.cab"};
    return cabtest::SpanningSet(s);
}

std::vector<Bytes> StoredTriple()
{
    const Bytes data = Noise(1800, 11);
    cabtest::SpanningFolder s;
    s.blocks = SmallStoredBlocks(data, 300);
    // Offsets 0, 500 and 1400 with sizes 500, 900 and 400 cover all 1800 bytes of the six blocks.
    s.files = {{"x.bin", 500, 0}, {"y.bin", 900, 500}, {"z.bin", 400, 1400}};
    s.cuts = {{2, 100}, {4, 0}};
    s.names = {"a.cab", "b.cab", "c.cab"};
    return cabtest::SpanningSet(s);
}

std::vector<Bytes> ReservedPair()
{
    const Bytes data = Text(3000);
    cabtest::SpanningFolder s;
    s.blocks = SmallStoredBlocks(data, 1000);
    s.files = {{"long.txt", 2500, 0}, {"short.txt", 500, 2500}};
    s.cuts = {{1, 400}};
    s.names = {"a.cab", "b.cab"};
    // Builds the set as Cabinet values rather than bytes, so each one can get a reserve before it
    // is serialized.
    std::vector<Cabinet> cabinets = cabtest::SpanningCabinets(s);
    std::vector<Bytes> out;
    for (Cabinet& c : cabinets) {
        c.reserve = cabtest::Reserve{Bytes(6, 0x11), 1, 2};
        out.push_back(cabtest::Serialize(c));
    }
    return out;
}

struct Writer {
    std::filesystem::path folder;
    int count = 0;

    // Writes one seed file and counts it. Throws on oversized seeds or a failed stream, and main
    // catches both.
    void operator()(const std::string& name, const Bytes& seed)
    {
        if (seed.size() >= MaxSeedSize)
            throw std::runtime_error("seed " + name + " is too large");
        char number[8];
        // A two-digit running prefix keeps names unique and makes a sorted listing follow the
        // order of writing.
        std::snprintf(number, sizeof number, "%02d-", count++);
        std::ofstream out(folder / (number + name), std::ios::binary);
        out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
        // Also catches a file that failed to open, since the write then leaves the stream failed.
        if (!out)
            throw std::runtime_error("cannot write seed " + name);
    }
};

void WriteSeeds(Writer& write)
{
    using cabtest::MethodMszip;
    using cabtest::MethodNone;
    using cabtest::SimpleCabinet;
    const Bytes stored =
        SimpleCabinet({{"readme.txt", Text(300)}, {"data.bin", Noise(200, 1)}, {"empty", {}}}, MethodNone);
    const Bytes mszip = SimpleCabinet({{"readme.txt", Text(3000)}, {"data.bin", Noise(500, 2)}}, MethodMszip);
    const Bytes mszipLarge = SimpleCabinet({{"big.txt", Text(45000)}, {"after.txt", Text(100)}}, MethodMszip);
    const Bytes storedLong = SimpleCabinet({{"long.txt", Text(3000)}}, MethodNone);

    write("stored", Seed({stored}));
    write("stored-probe", Seed({stored}, {ProbeEveryCabinet}));
    // 0xAA sets bits 1, 3, 5 and 7 of the skip mask.
    write("stored-skip-odd", Seed({stored}, {0, 0xAA}));
    write("stored-short-writes", Seed({storedLong}, {ShortWrites}));
    write("mszip", Seed({mszip}));
    write("mszip-two-blocks", Seed({mszipLarge}));
    write("mszip-decrypt-read", Seed({mszip}, {DecryptRead}));
    write("mszip-decrypt-change", Seed({mszip}, {DecryptChange, 0, 0, 5}));
    write("mszip-decrypt-abort", Seed({mszip}, {DecryptAbort, 0, 0, 2}));
    // Six seeds, the limits byte going from 1 << 2 = 0x04 to 6 << 2 = 0x18.
    for (uint8_t failing = 1; failing <= 6; ++failing)
        write("mszip-failing-allocation-" + std::to_string(failing),
              Seed({mszip}, {0, 0, static_cast<uint8_t>(failing << FailingAllocationShift)}));
    write("reserve", Seed({WithReserve()}));
    write("reserve-decrypt-change", Seed({WithReserve()}, {DecryptChange, 0, 0, 3}));
    write("two-folders", Seed({TwoFolders()}));
    write("two-folders-skip-first", Seed({TwoFolders()}, {0, 0x01}));
    write("names", Seed({Names()}));
    write("previous-and-next-names", Seed({PreviousAndNextNames()}));
    write("quantum", Seed({Quantum()}));
    write("quantum-text", Seed({SimpleCabinet({{"text.txt", Text(40000)}, {"noise.bin", Noise(300, 3)}},
                                              cabtest::QuantumType(15))}));
    write("unknown-method", Seed({UnknownMethod()}));
    write("wrong-checksum", Seed({WrongChecksum()}));
    write("fixed-hello", Seed({HandMadeMszip(FixedHello(), 21)}));
    write("fixed-run", Seed({HandMadeMszip(FixedRun(), 259)}));
    write("fixed-reach-back", Seed({HandMadeMszip(FixedReachBack(), 4)}));
    write("stored-then-fixed", Seed({HandMadeMszip(StoredThenFixed(), 11)}));
    write("dynamic-abab", Seed({HandMadeMszip(DynamicAbab(), 5)}));

    const std::vector<Bytes> pair = MszipPair();
    const std::vector<Bytes> triple = StoredTriple();
    write("set-mszip-split", Seed(pair));
    write("set-mszip-split-in-order", Seed(pair, {NamesInOrder}));
    write("set-mszip-split-copy-both", Seed(pair, {CopySecondCabinet | ProbeEveryCabinet}));
    write("set-mszip-split-decrypt", Seed(pair, {DecryptChange, 0, 0, 1}));
    // Only the first cabinet of the pair, so no size bytes are written and the whole remainder is
    // that cabinet.
    write("set-mszip-missing-second", Seed({pair[0]}, {0, 0, 3}));
    write("set-stored-three", Seed(triple));
    write("set-stored-three-in-order", Seed(triple, {NamesInOrder | CopySecondCabinet}));
    write("set-stored-three-skip", Seed(triple, {0, 0x02}));
    // The second and third cabinets of the set swap places in the input.
    write("set-stored-out-of-order", Seed({triple[0], triple[2], triple[1]}, {0, 0, 2}));
    write("set-reserve", Seed(ReservedPair(), {DecryptRead}));
    write("set-reserve-failing-allocation", Seed(ReservedPair(), {0, 0, 6 << FailingAllocationShift}));
}

// quantum_fuzzer's option bytes and block header.
constexpr uint8_t QuantumRefuseWindow = 0x10;
constexpr uint8_t QuantumRefuseSpillFile = 0x20;
constexpr uint8_t QuantumFailFileOperations = 0x40;
constexpr uint8_t QuantumNewFolder = 0x01;
constexpr int QuantumMinWindowBits = 10;

struct QuantumFolder {
    Bytes data;
    int windowBits;
};

struct QuantumOptions {
    uint8_t flags = 0;
    uint8_t firstFailingFileOperation = 0;
    uint8_t failingAllocation = 0;
};

// Folders of one window size, one after the other, each starting anew.
Bytes QuantumSeed(const std::vector<Bytes>& folders, int windowBits, QuantumOptions options = {})
{
    // The window field holds bits minus 10, so 10 is stored as 0 and 21 as 11. The flags sit above
    // it from 0x10.
    Bytes out = {static_cast<uint8_t>(options.flags | (windowBits - QuantumMinWindowBits)),
                 options.firstFailingFileOperation, options.failingAllocation};
    for (const Bytes& folder : folders) {
        bool first = true;
        for (const DataBlock& block : cabtest::QuantumBlocks(folder, windowBits)) {
            const auto count = static_cast<uint16_t>(block.data.size());
            // Five header bytes per block. Only the first block of each folder asks for a new
            // folder, so the decoder carries its state across the rest.
            out.push_back(first ? QuantumNewFolder : 0);
            // Output and compressed sizes go out low byte first.
            out.push_back(static_cast<uint8_t>(block.uncompressedSize));
            out.push_back(static_cast<uint8_t>(block.uncompressedSize >> 8));
            out.push_back(static_cast<uint8_t>(count));
            out.push_back(static_cast<uint8_t>(count >> 8));
            out.insert(out.end(), block.data.begin(), block.data.end());
            first = false;
        }
    }
    return out;
}

// Text with repeats reaching back further than a small window.
Bytes Echoes(size_t size)
{
    // The first quarter is noise. Each later byte copies the one size/4 earlier, so for 6000 bytes
    // every repeat lies 1500 back, beyond a 1024-byte window.
    Bytes out = Noise(size / 4, 9);
    while (out.size() < size)
        out.push_back(out[out.size() - size / 4]);
    return out;
}

void WriteQuantumSeeds(Writer& write)
{
    write("one-byte-w10", QuantumSeed({{'Q'}}, 10));
    write("text-w10", QuantumSeed({Text(5000)}, 10));
    write("text-w15", QuantumSeed({Text(40000)}, 15));
    write("text-w21", QuantumSeed({Text(40000)}, 21));
    write("noise-w12", QuantumSeed({Noise(3000, 4)}, 12));
    write("echoes-w13", QuantumSeed({Echoes(20000)}, 13));
    write("two-folders-w16", QuantumSeed({Text(3000), Echoes(3000)}, 16));
    // Allocations: the state, the refused window, the page table, then the
    // cache's nodes until one fails; failing the 7th leaves three nodes.
    constexpr uint8_t ThreeNodes = 7;
    write("spill-w10", QuantumSeed({Echoes(6000)}, 10, {QuantumRefuseWindow}));
    write("spill-w14", QuantumSeed({Echoes(40000)}, 14, {QuantumRefuseWindow}));
    // ThreeNodes goes in the failing-allocation byte.
    write("spill-w14-three-nodes", QuantumSeed({Echoes(40000)}, 14, {QuantumRefuseWindow, 0, ThreeNodes}));
    write("spill-w16-two-folders",
          QuantumSeed({Echoes(9000), Text(9000)}, 16, {QuantumRefuseWindow, 0, ThreeNodes + 1}));
    write("spill-refused", QuantumSeed({Text(2000)}, 15, {QuantumRefuseWindow | QuantumRefuseSpillFile}));
    write("spill-failing-io",
          QuantumSeed({Echoes(40000)}, 15, {QuantumRefuseWindow | QuantumFailFileOperations, 9, ThreeNodes}));
    // Eight seeds, failing each allocation from the 2nd to the 9th.
    for (uint8_t failing = 2; failing <= ThreeNodes + 2; ++failing)
        write("spill-failing-allocation-" + std::to_string(failing),
              QuantumSeed({Echoes(40000)}, 15, {QuantumRefuseWindow, 0, failing}));
}

}

int main(int argc, char** argv)
{
    // argv[1] and argv[2] are read only when there are exactly two arguments. Anything else ends
    // in the usage message.
    const std::string target = argc == 3 ? argv[1] : "";
    if (target != "cab" && target != "quantum") {
        std::fprintf(stderr, "usage: make_seeds cab|quantum FOLDER\n");
        // Exit status 2 for bad usage, 1 for a failure while writing.
        return 2;
    }
    try {
        Writer write{argv[2]};
        // Creating the folder does not fail when it already exists, so existing seeds of the same
        // names are overwritten.
        std::filesystem::create_directories(write.folder);
        if (target == "cab")
            WriteSeeds(write);
        else
            WriteQuantumSeeds(write);
        // count is the number of files actually written.
        std::printf("make_seeds: %d %s seeds in %s\n", write.count, target.c_str(), argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_seeds: %s\n", e.what());
        return 1;
    }
    return 0;
}
