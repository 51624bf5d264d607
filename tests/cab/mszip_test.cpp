// The MSZIP method: hand-made deflate streams for the cases that matter,
// and zlib's streams, history carried from block to block, as a round trip.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <random>

#include "cab/method_results.h"
#include "cab/mszip.h"
#include "cabtest/cab_builder.h"
#include "cabtest/memory_io.h"

namespace cabtest {
namespace {

// Both the most bytes one MSZIP block may produce and the deflate history that a block's matches
// can reach back into; the compressed limit checked below is this plus 12.
constexpr uint32_t Window = 32768;

// One MSZIP state and its 32 KB output buffer, decoding block after block.
class MszipRun {
public:
    // Creates the state with the memory callbacks and asks for a full 32 KB output block; EXPECT
    // rather than ASSERT lets a failed creation still reach the destructor and the test's own
    // checks.
    MszipRun()
    {
        uint32_t outputSize = Window;
        uint32_t compressedSize = 0;
        EXPECT_EQ(MszipCreate(&outputSize, MemoryAlloc, MemoryFree, &compressedSize, &state_), MethodOk);
        // The compressed-size answer is the output size plus 12, here 32780; every block from
        // DeflateBlocks, with its two signature bytes, is kept within it.
        EXPECT_EQ(compressedSize, Window + 12);
    }
    ~MszipRun() { MszipDestroy(state_); }

    // Decodes "CK" + `deflate` into the buffer; answers the method's result
    // and leaves the bytes produced in `produced`.
    int Block(const Bytes& deflate, uint32_t room = Window)
    {
        // Every MSZIP block opens with the signature bytes 'C' 'K' ahead of its deflate data;
        // MissingSignatureFails shows that any other pair is refused.
        Bytes input = {'C', 'K'};
        input.insert(input.end(), deflate.begin(), deflate.end());
        return Raw(input, room);
    }

    // Passes the bytes exactly as given, with no signature added, for tests that need a wrong or
    // short one.
    int Raw(const Bytes& input, uint32_t room = Window)
    {
        // An exact-size copy, so that a read past the input is seen.
        std::vector<uint8_t> exact(input);
        // The size goes in as the room the decoder may fill and comes back as the count it
        // produced; a room below Window stops output early, as in the 77-byte case.
        uint32_t size = room;
        const int r = MszipDecompress(state_, exact.data(), static_cast<uint32_t>(exact.size()), buffer_.data(), &size);
        // On failure, produced is emptied so that bytes from an earlier successful block are never
        // compared by mistake.
        produced = r == MethodOk ? Bytes(buffer_.begin(), buffer_.begin() + size) : Bytes{};
        return r;
    }

    MszipState* state() { return state_; }
    Bytes produced;

private:
    // One state serves every call, so matches in a later block can reach bytes of an earlier one,
    // as MatchesReachIntoThePreviousBlock checks.
    MszipState* state_ = nullptr;
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(Window, 0);
};

// ---- Hand-made deflate ----

void FixedLiteral(BitWriter& w, uint8_t byte)
{
    // Deflate's fixed code gives literals 0 to 143 8-bit codes from 0x30 and literals 144 to 255
    // 9-bit codes from 0x190, so 'a' (97) is written as 0x91 in 8 bits and 0xF0 (240) as 0x1F0 in
    // 9 bits.
    if (byte < 144)
        w.putHuffman(0x30 + byte, 8);
    else
        w.putHuffman(0x190 + byte - 144, 9);
}

void FixedEnd(BitWriter& w)
{
    // End of block, symbol 256, is the 7-bit all-zero code in the fixed code.
    w.putHuffman(0, 7);
}

// A length and distance with the fixed codes.
void FixedMatch(BitWriter& w, uint32_t length, uint32_t distance)
{
    // Deflate's base lengths for symbols 257 to 285 with their extra-bit counts; the distance
    // tables below do the same for distance codes 0 to 29.
    static const uint16_t lengthBase[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                          31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const uint8_t lengthExtra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                          2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    static const uint16_t distBase[] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,
                                        33,   49,   65,   97,   129,  193,   257,   385,   513,   769,
                                        1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    static const uint8_t distExtra[] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
    // Searches down from the last entry for the largest base not above length, so length must be 3
    // to 258. For length 20 the search stops at index 12, base 19, which gives symbol 269 and the
    // value 1 in 2 extra bits.
    int l = 28;
    while (lengthBase[l] > length)
        --l;
    const uint32_t symbol = 257 + l;
    // Symbols 256 to 279 have 7-bit codes equal to the symbol minus 256, and 280 to 287 have 8-bit
    // codes from 0xC0, so length 258 (symbol 285) is written as 0xC5.
    if (symbol < 280)
        w.putHuffman(symbol - 256, 7);
    else
        w.putHuffman(0xC0 + symbol - 280, 8);
    w.put(length - lengthBase[l], lengthExtra[l]);
    // The same downward search for the distance, which must be 1 to 32768: 32768 lands on code 29,
    // base 24577, with 8191 in 13 extra bits, and 300 lands on code 16, base 257, with 43 in 7
    // bits.
    int d = 29;
    while (distBase[d] > distance)
        --d;
    // In a fixed block every distance code is 5 bits long and equals the distance code number.
    w.putHuffman(static_cast<uint32_t>(d), 5);
    w.put(distance - distBase[d], distExtra[d]);
}

// final sets BFINAL. nlenFlip is XORed into NLEN to break its complement, and lenBonus adds to LEN
// without adding data, for the damaged-header tests.
Bytes StoredBlock(const Bytes& data, bool final = true, int nlenFlip = 0, int lenBonus = 0)
{
    BitWriter w;
    w.put(final ? 1 : 0, 1);
    w.put(0, 2);
    // A stored block's LEN starts at the next byte boundary after the three header bits.
    w.alignToByte();
    const auto len = static_cast<uint32_t>(data.size() + lenBonus);
    w.put(len, 16);
    // NLEN is the one's complement of LEN: for 6 bytes, LEN is 0x0006 and NLEN is 0xFFF9.
    w.put((~len & 0xFFFF) ^ static_cast<uint32_t>(nlenFlip), 16);
    w.putBytes(data);
    return w.finish();
}

// A dynamic block header for the given literal/length and distance code
// lengths, written with a code-length code of 5 bits for every symbol.
void DynamicHeader(BitWriter& w, const std::vector<uint8_t>& litlen, const std::vector<uint8_t>& dist, bool final = true)
{
    w.put(final ? 1 : 0, 1);
    w.put(2, 2);
    // HLIT and HDIST carry the counts less 257 and less 1, so litlen needs 257 to 288 entries and
    // dist 1 to 32 for the 5-bit fields to hold them.
    w.put(static_cast<uint32_t>(litlen.size() - 257), 5);
    w.put(static_cast<uint32_t>(dist.size() - 1), 5);
    // An HCLEN of 15 sends all 19 code-length code lengths, in deflate's order.
    w.put(19 - 4, 4);
    // 19 code-length codes, 16 of them of 4 bits and 3 (16, 17, 18) unused:
    // lengths 0 to 15 get the 4-bit codes 0 to 15.
    static const uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    // Symbols 0 to 15 get length 4 and 16 to 18 get length 0. Sixteen 4-bit codes fill the code
    // exactly and make each symbol's code the symbol itself, which is why putHuffman(l, 4) below
    // writes length l.
    for (uint8_t symbol : order)
        w.put(symbol < 16 ? 4 : 0, 3);
    // Every length is written literally, so no entry may be above 15; the repeat symbols 16 to 18
    // are never used.
    for (uint8_t l : litlen)
        w.putHuffman(l, 4);
    for (uint8_t l : dist)
        w.putHuffman(l, 4);
}

// Canonical codes for a set of code lengths.
std::vector<uint32_t> CanonicalCodes(const std::vector<uint8_t>& lengths)
{
    uint32_t count[16] = {};
    for (uint8_t l : lengths)
        ++count[l];
    // Unused symbols take no code, so they must not push back the first code of length 1.
    count[0] = 0;
    uint32_t next[16] = {};
    uint32_t code = 0;
    // The first code of each length is the first code of the length below plus that length's
    // count, doubled. For FourSymbols (four lengths of 2), next[1] and next[2] are both 0, so 'a',
    // 'b', 256 and 257 get 0, 1, 2 and 3.
    for (int len = 1; len < 16; ++len) {
        code = (code + count[len - 1]) << 1;
        next[len] = code;
    }
    std::vector<uint32_t> codes(lengths.size());
    for (size_t s = 0; s < lengths.size(); ++s) {
        // Codes of one length are handed out in symbol order; symbols of length 0 keep code 0 and
        // are never written.
        if (lengths[s])
            codes[s] = next[lengths[s]]++;
    }
    return codes;
}

TEST(Mszip, StoredBlock)
{
    MszipRun run;
    const Bytes data = {'s', 't', 'o', 'r', 'e', 'd'};
    ASSERT_EQ(run.Block(StoredBlock(data)), MethodOk);
    EXPECT_EQ(run.produced, data);
}

TEST(Mszip, StoredBlockWithBadNlenFails)
{
    MszipRun run;
    // An NLEN one bit off the complement of LEN is bad data.
    EXPECT_EQ(run.Block(StoredBlock({1, 2, 3}, true, 1)), MethodBadData);
}

TEST(Mszip, StoredBlockLongerThanItsInputFailsAtOnce)
{
    MszipRun run;
    // LEN says 4 but only 3 bytes follow; the decoder answers bad data for this one block rather
    // than waiting for more input.
    EXPECT_EQ(run.Block(StoredBlock({1, 2, 3}, true, 0, 1)), MethodBadData);
}

TEST(Mszip, MissingSignatureFails)
{
    MszipRun run;
    Bytes input = {'C', 'X'};
    const Bytes stored = StoredBlock({1});
    input.insert(input.end(), stored.begin(), stored.end());
    EXPECT_EQ(run.Raw(input), MethodBadData);
    // A single byte is too short to hold the signature.
    EXPECT_EQ(run.Raw({'C'}), MethodBadData);
}

TEST(Mszip, FixedBlockWithLiteralsAndAnOverlappingMatch)
{
    MszipRun run;
    BitWriter w;
    // BFINAL, then type 1 for fixed codes.
    w.put(1, 1);
    w.put(1, 2);
    // 0xF0 takes the 9-bit literal path.
    for (uint8_t b : {uint8_t{'a'}, uint8_t{'b'}, uint8_t{0xF0}})
        FixedLiteral(w, b);
    FixedMatch(w, 10, 3); // repeats "ab\xF0" over itself
    FixedEnd(w);
    ASSERT_EQ(run.Block(w.finish()), MethodOk);
    // A distance of 3 with length 10 copies bytes just written: 3 literals plus 10 copied bytes
    // make 13, with the pattern repeating every 3 bytes.
    EXPECT_EQ(run.produced, (Bytes{'a', 'b', 0xF0, 'a', 'b', 0xF0, 'a', 'b', 0xF0, 'a', 'b', 0xF0, 'a'}));
}

TEST(Mszip, BlockTypeThreeFails)
{
    MszipRun run;
    BitWriter w;
    w.put(1, 1);
    // Type 3 is reserved in deflate.
    w.put(3, 2);
    EXPECT_EQ(run.Block(w.finish()), MethodBadData);
}

TEST(Mszip, MatchesReachIntoThePreviousBlock)
{
    MszipRun run;
    // A stored block of 32768 seeded random bytes fills the whole history, and random bytes make
    // agreement between different positions unlikely.
    Bytes first(Window);
    std::mt19937 random(7);
    for (uint8_t& b : first)
        b = static_cast<uint8_t>(random());
    ASSERT_EQ(run.Block(StoredBlock(first)), MethodOk);

    // Distance 32768 at the start of the next block reads the same position
    // of the previous block's output; a short distance wraps from its end
    // into the new block.
    BitWriter w;
    w.put(1, 1);
    w.put(1, 2);
    FixedMatch(w, 258, 32768);
    FixedMatch(w, 20, 300);
    FixedEnd(w);
    ASSERT_EQ(run.Block(w.finish()), MethodOk);
    // The first 258 bytes copy first from its start. For the second match, at runs from 258 to
    // 277, so at - 300 is always negative and the bytes come from first[32726] to first[32745].
    Bytes expected(first.begin(), first.begin() + 258);
    for (size_t i = 0; i < 20; ++i) {
        const size_t at = expected.size();
        expected.push_back(at >= 300 ? expected[at - 300] : first[Window + at - 300]);
    }
    EXPECT_EQ(run.produced, expected);
}

TEST(Mszip, OutputStopsAt32768)
{
    MszipRun run;
    BitWriter w;
    w.put(1, 1);
    w.put(1, 2);
    FixedLiteral(w, 'z');
    for (int i = 0; i < 130; ++i) // 33541 bytes in all
        FixedMatch(w, 258, 1);
    FixedEnd(w);
    // One literal plus 130 matches of 258 asks for 33541 bytes; the decoder stops at 32768 and
    // still answers MethodOk.
    ASSERT_EQ(run.Block(w.finish()), MethodOk);
    EXPECT_EQ(run.produced, Bytes(Window, 'z'));
}

TEST(Mszip, OutputStopsAtTheRoomGivenEvenInAMatch)
{
    MszipRun run;
    BitWriter w;
    w.put(1, 1);
    w.put(1, 2);
    FixedLiteral(w, 'q');
    FixedMatch(w, 200, 1);
    FixedEnd(w);
    // One literal and a 200-byte match ask for 201 bytes; a room of 77 cuts the match after 76 of
    // its bytes and still answers MethodOk.
    ASSERT_EQ(run.Block(w.finish(), 77), MethodOk);
    EXPECT_EQ(run.produced, Bytes(77, 'q'));
}

struct DynamicCase {
    const char* name;
    std::vector<uint8_t> litlen; // code lengths, 257 to 286 of them
    std::vector<uint8_t> dist;   // 1 to 30
    // When set, symbol 257 (length 3) at distance 1 follows "ab", which turns it into "abbbb".
    bool useMatch;
    int result;
};

// Every symbol starts at length 0 and only the listed ones get a length; count must be above each
// listed symbol.
std::vector<uint8_t> LitlenLengths(std::initializer_list<std::pair<int, uint8_t>> set, size_t count = 257)
{
    std::vector<uint8_t> l(count, 0);
    for (auto [symbol, length] : set)
        l[symbol] = length;
    return l;
}

// 'a' and 'b', end of block and the length-3 symbol: a complete code of
// lengths 2, 2, 2, 2.
const std::vector<uint8_t> FourSymbols = LitlenLengths({{'a', 2}, {'b', 2}, {256, 2}, {257, 2}}, 258);

// Four 2-bit codes fill the code exactly. Three 2-bit codes use 3/4 of it, and 1/2 + 3/4
// oversubscribes it. A single 1-bit distance code is accepted though incomplete, as are all-zero
// distance lengths while no match is coded. 287 lengths pass the 286 symbols allowed.
const DynamicCase DynamicCases[] = {
    {"complete codes", FourSymbols, {1, 1}, true, MethodOk},
    {"distance code with a single 1-bit code", FourSymbols, {1}, true, MethodOk},
    {"no distance codes when no match is used", FourSymbols, {0}, false, MethodOk},
    {"incomplete literal/length code", LitlenLengths({{'a', 2}, {'b', 2}, {256, 2}}, 258), {1, 1}, false,
     MethodBadData},
    {"over-subscribed literal/length code", LitlenLengths({{'a', 1}, {'b', 2}, {256, 2}, {257, 2}}, 258), {1, 1},
     false, MethodBadData},
    {"incomplete distance code", FourSymbols, {2, 2, 2}, true, MethodBadData},
    {"literal/length code with 287 symbols", std::vector<uint8_t>(287, 9), {1, 1}, false, MethodBadData},
};

// gtest prints each case by its name in failure messages.
void PrintTo(const DynamicCase& c, std::ostream* os)
{
    *os << c.name;
}

class DynamicBlock : public ::testing::TestWithParam<DynamicCase> {};

TEST_P(DynamicBlock, Decodes)
{
    const DynamicCase& c = GetParam();
    BitWriter w;
    DynamicHeader(w, c.litlen, c.dist);
    const std::vector<uint32_t> codes = CanonicalCodes(c.litlen);
    const std::vector<uint32_t> distCodes = CanonicalCodes(c.dist);
    // Writes a symbol with its canonical code and length; a symbol of length 0 would write
    // nothing, so each case codes only symbols it gave a length.
    auto symbol = [&](int s) { w.putHuffman(codes[s], c.litlen[s]); };
    symbol('a');
    symbol('b');
    if (c.useMatch) {
        symbol(257);
        // Distance code 0 has no extra bits and means distance 1.
        w.putHuffman(distCodes[0], c.dist[0]); // distance 1
    }
    symbol(256);
    MszipRun run;
    // ASSERT stops here on a different answer, so produced is compared only when the expected
    // answer came back.
    ASSERT_EQ(run.Block(w.finish()), c.result);
    if (c.result == MethodOk) {
        EXPECT_EQ(run.produced, c.useMatch ? (Bytes{'a', 'b', 'b', 'b', 'b'}) : (Bytes{'a', 'b'}));
    }
}

INSTANTIATE_TEST_SUITE_P(Codes, DynamicBlock, ::testing::ValuesIn(DynamicCases));

TEST(Mszip, RepeatPastTheLengthsFails)
{
    BitWriter w;
    w.put(1, 1);
    w.put(2, 2);
    w.put(0, 5); // 257 literal/length codes
    w.put(0, 5); // 1 distance code
    // All 19 code-length lengths follow.
    w.put(19 - 4, 4);
    static const uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    // Code-length code: 18 and 0 of one bit each.
    for (uint8_t s : order)
        w.put(s == 18 || s == 0 ? 1 : 0, 3);
    // The code for 0 is "0", for 18 "1": three runs of 138 zeros pass 258.
    for (int i = 0; i < 3; ++i) {
        // The single bit "1" is symbol 18, and its 7 extra bits of 127 ask for 11 + 127 = 138
        // zeros. The first run leaves 120 of the 258 lengths, and the second runs past them.
        w.putHuffman(1, 1);
        w.put(127, 7);
    }
    MszipRun run;
    EXPECT_EQ(run.Block(w.finish()), MethodBadData);
}

TEST(Mszip, BadStateAndOversizedInput)
{
    // A zeroed buffer never made by MszipCreate: all three entry points answer MethodBadState.
    alignas(8) uint8_t notAState[64] = {};
    uint32_t size = Window;
    uint8_t out[16];
    const uint8_t input[4] = {'C', 'K', 3, 0};
    EXPECT_EQ(MszipDecompress(reinterpret_cast<MszipState*>(notAState), input, 4, out, &size), MethodBadState);
    EXPECT_EQ(MszipReset(reinterpret_cast<MszipState*>(notAState)), MethodBadState);
    EXPECT_EQ(MszipDestroy(reinterpret_cast<MszipState*>(notAState)), MethodBadState);

    MszipRun run;
    // Window + 13 is one byte above the 32780 compressed limit; after MethodTooLarge the state
    // still resets with MethodOk.
    EXPECT_EQ(run.Raw(Bytes(Window + 13, 0)), MethodTooLarge);
    EXPECT_EQ(MszipReset(run.state()), MethodOk);
}

TEST(Mszip, SizeQueryAndCreationFailure)
{
    uint32_t outputSize = 0;
    uint32_t compressedSize = 0;
    // A null state pointer only queries sizes: asking for 0 gives 32768 output and 32780
    // compressed, and asking for 100 gives 112 compressed.
    EXPECT_EQ(MszipCreate(&outputSize, MemoryAlloc, MemoryFree, &compressedSize, nullptr), MethodOk);
    EXPECT_EQ(outputSize, Window);
    EXPECT_EQ(compressedSize, Window + 12);
    outputSize = 100;
    EXPECT_EQ(MszipCreate(&outputSize, MemoryAlloc, MemoryFree, &compressedSize, nullptr), MethodOk);
    EXPECT_EQ(compressedSize, 112u);

    // With Files set to refuse allocations, creation answers out of memory and frees every
    // allocation it did make.
    Files.Reset();
    Files.refuseAllocationsFrom = 1000;
    MszipState* state = nullptr;
    outputSize = Window;
    EXPECT_EQ(MszipCreate(&outputSize, MemoryAlloc, MemoryFree, &compressedSize, &state), MethodOutOfMemory);
    EXPECT_EQ(Files.liveAllocations, 0);
    Files.Reset();
}

// ---- zlib round trips ----

Bytes Data(const std::string& kind, size_t size, uint32_t seed)
{
    // Each kind is seeded, so a case gives the same bytes on every run; an unlisted kind gives
    // size zero bytes.
    std::mt19937 random(seed);
    Bytes b(size);
    if (kind == "random") {
        for (uint8_t& v : b)
            v = static_cast<uint8_t>(random());
    } else if (kind == "text") {
        static const char* words[] = {"the ", "cabinet ", "holds ", "folders ", "of ", "blocks ", "and ",
                                      "files,\n", "history ", "window "};
        std::string s;
        // Whole words are added until size is reached, then the text is cut to size.
        while (s.size() < size)
            s += words[random() % 10];
        std::copy(s.begin(), s.begin() + static_cast<long>(size), b.begin());
    } else if (kind == "runs") {
        // Runs of one of four byte values, each 0 to 599 long; a run of 0 adds nothing, and the
        // last run is cut at size.
        for (size_t i = 0; i < size;) {
            const uint8_t v = static_cast<uint8_t>(random() % 4);
            for (size_t n = random() % 600; n && i < size; --n)
                b[i++] = v;
        }
    } else if (kind == "skewed") {
        // Byte frequencies like the Fibonacci numbers make the deepest
        // Huffman codes zlib can write, and so the most sub-tables.
        uint64_t f[24] = {1, 1};
        for (int i = 2; i < 24; ++i)
            f[i] = f[i - 1] + f[i - 2];
        // Picks index i with weight f[i]; multiplying by 11 spreads the 24 indexes over 0 to 253.
        std::discrete_distribution<int> pick(f, f + 24);
        for (uint8_t& v : b)
            v = static_cast<uint8_t>(pick(random) * 11);
    }
    return b;
}

// MSZIP blocks as our packager writes them: zlib raw deflate, each block
// finished, the previous 32 KB given as dictionary.
std::vector<Bytes> DeflateBlocks(const Bytes& data, int level, int strategy)
{
    std::vector<Bytes> blocks;
    z_stream z{};
    // Window bits of -15 make zlib write raw deflate with no zlib header or checksum.
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
    // Steps 32 KB at a time; the blocks.empty() test still yields one block for empty data, which
    // then breaks out below because n is 0.
    for (size_t at = 0; at < data.size() || blocks.empty(); at += Window) {
        const size_t n = std::min<size_t>(Window, data.size() - at);
        // Resetting before each block makes each one a complete deflate stream ending in a final
        // block.
        deflateReset(&z);
        // From the second block on, the 32 KB of input before the block is the dictionary, so zlib
        // matches only as far back as the decoder's carried history reaches.
        if (at)
            deflateSetDictionary(&z, data.data() + at - Window, Window);
        Bytes out(2 * Window); // ample for a 32 KB block
        z.next_in = const_cast<uint8_t*>(data.data() + at);
        z.avail_in = static_cast<uInt>(n);
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
        // Keeps only what zlib wrote. A stored 32 KB block is 5 header bytes plus 32768; with the
        // signature that makes 32775, within 32780.
        out.erase(out.end() - z.avail_out, out.end());
        // What does not fit a data block is stored instead, as the packager
        // does: zlib can spend a few bytes more than storing would.
        if (out.size() + 2 > Window + 12)
            out = StoredBlock(Bytes(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n)));
        blocks.push_back(out);
        // n is 0 only for empty data; otherwise the loop ends once at passes the data's size.
        if (n == 0)
            break;
    }
    deflateEnd(&z);
    return blocks;
}

struct RoundTrip {
    std::string kind;
    int level;
    int strategy;
};

void PrintTo(const RoundTrip& c, std::ostream* os)
{
    *os << c.kind << " level " << c.level << " strategy " << c.strategy;
}

class ZlibRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(ZlibRoundTrip, DecodesTheOriginal)
{
    const RoundTrip& c = GetParam();
    SCOPED_TRACE(c.kind + " level " + std::to_string(c.level) + " strategy " + std::to_string(c.strategy));
    // 5 * 32768 + 1234 bytes make six blocks, the last holding 1234, so history crosses five block
    // boundaries.
    const Bytes data = Data(c.kind, 5 * Window + 1234, 11);
    const std::vector<Bytes> blocks = DeflateBlocks(data, c.level, c.strategy);
    MszipRun run;
    Bytes decoded;
    for (const Bytes& block : blocks) {
        // A block over the compressed limit fails here, before it is decoded.
        ASSERT_LE(block.size() + 2, Window + 12u);
        ASSERT_EQ(run.Block(block), MethodOk);
        decoded.insert(decoded.end(), run.produced.begin(), run.produced.end());
    }
    EXPECT_EQ(decoded, data);
}

std::vector<RoundTrip> RoundTrips()
{
    // Four kinds, each at levels 1, 6 and 9 and with four other strategies at level 6, make 28
    // cases; text at level 0, which zlib writes as stored blocks, makes 29.
    std::vector<RoundTrip> cases;
    for (const char* kind : {"random", "text", "runs", "skewed"}) {
        for (int level : {1, 6, 9})
            cases.push_back({kind, level, Z_DEFAULT_STRATEGY});
        for (int strategy : {Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED})
            cases.push_back({kind, 6, strategy});
    }
    cases.push_back({"text", 0, Z_DEFAULT_STRATEGY});
    return cases;
}

std::string RoundTripName(const ::testing::TestParamInfo<RoundTrip>& info)
{
    // Builds names such as text_level6_strategy0 from the kind, level and strategy.
    return info.param.kind + "_level" + std::to_string(info.param.level) + "_strategy" +
           std::to_string(info.param.strategy);
}

INSTANTIATE_TEST_SUITE_P(Zlib, ZlibRoundTrip, ::testing::ValuesIn(RoundTrips()), RoundTripName);

TEST(Mszip, DataEndingEarlyGivesTheWrongSizeInACabinet)
{
    const Bytes data = Data("text", 20000, 3);
    std::vector<Bytes> blocks = DeflateBlocks(data, 6, Z_DEFAULT_STRATEGY);
    // Halving the deflate data leaves a stream that ends before its final block does, while the
    // block still claims 20000 output bytes.
    blocks[0].resize(blocks[0].size() / 2);
    Cabinet c;
    c.folders.push_back({MethodMszip, {MszipBlockFromDeflate(blocks[0], 20000)}});
    c.files = {{"f", 20000, 0, 0}};
    Files.Reset();
    Files.inputs["a.cab"] = Serialize(c);
    CabError error{};
    // The cut block fails extraction as a decompression error and leaves no file handle open.
    EXPECT_EQ(ExtractAll("a.cab", &error), 0);
    EXPECT_EQ(error.code, CabErrDecompressFailed);
    EXPECT_EQ(Files.openHandles, 0);
    Files.Reset();
}

}
}
