// The Quantum method: its operations and answers, streams made item by item
// with our encoder for the edge cases, round trips through our compressor,
// and the spill window with its page cache starved on purpose.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "cab/method_results.h"
#include "cab/quantum.h"
#include "cab/quantum_internal.h"
#include "cabtest/cab_builder.h"
#include "cabtest/memory_io.h"
#include "qbpack/quantum_compressor.h"

namespace cabtest {
namespace {

// Added to the output size to give the compressed-size answer, so 32768 becomes 43008.
constexpr uint32_t CompressedOverhead = 10240;

// Lines of words from a small vocabulary, with numbers: text with matches
// near and far.
Bytes Text(size_t size, uint32_t seed)
{
    static const char* const words[] = {"quill", "box", "package", "the", "of", "setup", "window", "cabinet",
                                        "and", "folder", "a", "stub", "extract", "run", "files", "to"};
    std::mt19937 random(seed);
    std::string text;
    while (text.size() < size) {
        text += words[random() % 16];
        // About one word in ten ends a line with CR LF, one in ten is followed by a number below
        // 1000, and the rest by a space; the repeated words give matches near and far.
        const uint32_t r = random() % 10;
        if (r == 0) {
            text += "\r\n";
        } else if (r == 1) {
            text += ' ';
            text += std::to_string(random() % 1000);
            text += ' ';
        } else {
            text += ' ';
        }
    }
    return Bytes(text.begin(), text.begin() + static_cast<long>(size));
}

Bytes Random(size_t size, uint32_t seed)
{
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (uint8_t& b : bytes)
        b = static_cast<uint8_t>(random());
    return bytes;
}

Bytes Cut(const Bytes& bytes, size_t from, size_t size)
{
    // from + size must lie within bytes.
    return Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(from + size));
}

// One Quantum state over the memory callbacks, decoding block by block. The
// decoding state is the process's, so only one may live at a time.
class QuantumRun {
public:
    // Asks for output size 0, which QuantumCreate answers with 32768, and passes the memory file
    // callbacks that the window can spill through.
    explicit QuantumRun(int windowBits)
    {
        uint32_t outputSize = 0;
        uint32_t compressedSize = 0;
        // The result is kept rather than asserted, so tests can check a refused creation.
        created_ = QuantumCreate(&outputSize, windowBits, 0, MemoryAlloc, MemoryFree, &compressedSize, &state_,
                                 MemoryOpen, MemoryRead, MemoryWrite, MemoryClose, MemorySeek);
    }
    ~QuantumRun()
    {
        // Only a created state is destroyed; a failed creation leaves state_ null.
        if (state_)
            QuantumDestroy(state_);
    }
    // A copy would destroy the same state twice.
    QuantumRun(const QuantumRun&) = delete;
    QuantumRun& operator=(const QuantumRun&) = delete;

    int created() const { return created_; }
    QuantumState* state() const { return state_; }

    // Decodes `block` into `size` bytes; `out` gets what the buffer holds.
    int Decode(const Bytes& block, uint32_t size, Bytes* out)
    {
        // out is filled with 0xEE first, so bytes the decoder never wrote stay visible.
        out->assign(size, 0xEE);
        uint32_t asked = size;
        const int result = QuantumDecompress(state_, block.data(), static_cast<uint32_t>(block.size()), out->data(),
                                             &asked);
        // Unlike MszipDecompress, QuantumDecompress leaves the size it was given unchanged, so out
        // holds size bytes whatever the answer.
        EXPECT_EQ(asked, size) << "the asked size is left as it was";
        return result;
    }

private:
    int created_ = MethodBadState;
    QuantumState* state_ = nullptr;
};

class Quantum : public ::testing::Test {
protected:
    void SetUp() override { Files.Reset(); }
    void TearDown() override
    {
        // These checks run after every test, failed ones included, so every state and spill file
        // must be released.
        EXPECT_EQ(Files.liveAllocations, 0) << "blocks left allocated";
        EXPECT_EQ(Files.openHandles, 0) << "handles left open";
    }

    // Extracts the single file "f" of a Quantum cabinet of `data`.
    int ExtractFolder(const Bytes& data, int windowBits, Bytes* out, CabError* error)
    {
        const std::string name = "q.cab";
        // One folder using windowBits holds file "f"; out gets whatever was written under "f",
        // even on failure.
        Files.inputs[name] = SimpleCabinet({{"f", data}}, QuantumType(windowBits));
        const int result = ExtractAll(name, error);
        *out = Files.outputs["f"];
        return result;
    }
};

// ---- The operations ----

TEST_F(Quantum, CreateAnswersWindowBitsOutsideTheRangeBeforeAnythingElse)
{
    // 0, 9, 22 and 31 lie outside the accepted range, which holds 10 to 21.
    for (int bits : {0, 9, 22, 31}) {
        uint32_t outputSize = 12345;
        uint32_t compressedSize = 777;
        QuantumState* state = nullptr;
        EXPECT_EQ(QuantumCreate(&outputSize, bits, 0, MemoryAlloc, MemoryFree, &compressedSize, &state, MemoryOpen,
                                MemoryRead, MemoryWrite, MemoryClose, MemorySeek),
                  MethodBadParameter)
            << bits;
        // A refused call writes neither size nor the state, and allocates nothing.
        EXPECT_EQ(outputSize, 12345u);
        EXPECT_EQ(compressedSize, 777u);
        EXPECT_EQ(state, nullptr);
    }
    EXPECT_EQ(Files.allocationCalls, 0);
}

TEST_F(Quantum, SizesAreQueriedWithoutAState)
{
    const struct {
        uint32_t asked, output;
    } cases[] = {{0, 32768}, {40000, 32768}, {32768, 32768}, {1000, 1000}};
    for (const auto& c : cases) {
        uint32_t outputSize = c.asked;
        uint32_t compressedSize = 0;
        // A null state pointer with null file callbacks only answers the sizes.
        EXPECT_EQ(QuantumCreate(&outputSize, 21, 0, MemoryAlloc, MemoryFree, &compressedSize, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr),
                  MethodOk);
        EXPECT_EQ(outputSize, c.output) << c.asked;
        EXPECT_EQ(compressedSize, c.output + CompressedOverhead) << c.asked;
    }
    EXPECT_EQ(Files.allocationCalls, 0);
}

TEST_F(Quantum, AStateWithoutItsTagOrAnAskedSizeAbove32768IsRefused)
{
    // A zeroed state lacks the tag QuantumCreate sets, and a null pointer is refused the same way.
    QuantumState stranger{};
    Bytes out(16);
    uint32_t size = 16;
    EXPECT_EQ(QuantumDecompress(&stranger, out.data(), 0, out.data(), &size), MethodBadState);
    EXPECT_EQ(QuantumReset(&stranger), MethodBadState);
    EXPECT_EQ(QuantumDestroy(&stranger), MethodBadState);
    EXPECT_EQ(QuantumDecompress(nullptr, out.data(), 0, out.data(), &size), MethodBadState);

    QuantumRun run(15);
    ASSERT_EQ(run.created(), MethodOk);
    Bytes big(40000);
    // 32769 is one above the largest output size.
    size = 32769;
    EXPECT_EQ(QuantumDecompress(run.state(), big.data(), 10, big.data(), &size), MethodTooLarge);
}

TEST_F(Quantum, PositionModelsFollowTheWindowSize)
{
    const struct {
        int bits, shortEntries, middleEntries, longEntries;
    } cases[] = {{10, 20, 20, 20}, {15, 24, 30, 30}, {21, 24, 36, 42}};
    for (const auto& c : cases) {
        QuantumRun run(c.bits);
        ASSERT_EQ(run.created(), MethodOk);
        // QuantumDecoding is the single process-wide decoding state, read here right after
        // creation.
        const QuantumModels& m = QuantumDecoding.models;
        EXPECT_EQ(m.shortPosition.entries, c.shortEntries) << c.bits;
        EXPECT_EQ(m.middlePosition.entries, c.middleEntries) << c.bits;
        EXPECT_EQ(m.longPosition.entries, c.longEntries) << c.bits;
        // The selector, length and literal models keep the same sizes at every window.
        EXPECT_EQ(m.selector.entries, 7);
        EXPECT_EQ(m.length.entries, 27);
        EXPECT_EQ(m.literal[3].entries, 64);
    }
}

TEST_F(Quantum, AFailedWindowWithoutASpillFileFailsCreationAndFreesTheState)
{
    // With a ration of 0, no 32 KB allocation goes through, so the 15-bit window cannot be made; a
    // null open callback leaves no spill file to fall back on.
    Files.rations[1u << 15] = 0;
    uint32_t outputSize = 0;
    uint32_t compressedSize = 0;
    QuantumState* state = nullptr;
    EXPECT_EQ(QuantumCreate(&outputSize, 15, 0, MemoryAlloc, MemoryFree, &compressedSize, &state, nullptr, MemoryRead,
                            MemoryWrite, MemoryClose, MemorySeek),
              MethodOutOfMemory);
    // The state is freed rather than handed back, and TearDown checks that nothing stays
    // allocated.
    EXPECT_EQ(state, nullptr);
}

// ---- Blocks made item by item ----

TEST_F(Quantum, ABlockNeedingOneBitBeyondItsEndFailsThoughItsOutputIsComplete)
{
    // Find a block whose last byte holds a single bit the decoder reads.
    for (uint32_t n = 1; n < 200; ++n) {
        QuantumEncoder encoder(15);
        Bytes expected;
        for (uint32_t i = 0; i < n; ++i) {
            // Multiplication comes before %, so the letters step by 7 through the alphabet.
            expected.push_back(static_cast<uint8_t>('a' + i * 7 % 26));
            encoder.Literal(expected.back());
        }
        const Bytes block = encoder.FinishBlock();
        // A remainder of 1 means the block's last byte carries only one bit the decoder reads.
        if (encoder.finishedBits() % 8 != 1)
            continue;

        Bytes out;
        {
            QuantumRun whole(15);
            EXPECT_EQ(whole.Decode(block, n, &out), MethodOk);
            EXPECT_EQ(out, expected);
        }
        QuantumRun cut(15);
        // Dropping that last byte leaves the decoder one bit short.
        EXPECT_EQ(cut.Decode(Cut(block, 0, block.size() - 1), n, &out), MethodBadData);
        EXPECT_EQ(out, expected) << "every byte was produced before the missing bit was wanted";
        return;
    }
    FAIL() << "no block ended one bit into its last byte";
}

TEST_F(Quantum, AMatchLongerThanWhatTheBlockHasLeftFails)
{
    QuantumEncoder encoder(15);
    // One literal and a match of 5 at distance 1 make 6 bytes.
    encoder.Literal('x');
    encoder.Match(5, 1);
    const Bytes block = encoder.FinishBlock();

    Bytes out;
    {
        QuantumRun fits(15);
        EXPECT_EQ(fits.Decode(block, 6, &out), MethodOk);
        EXPECT_EQ(out, Bytes(6, 'x'));
    }
    QuantumRun overruns(15);
    // When only 5 bytes are asked for, the match would run past the block's end, so the block is
    // bad data rather than cut short.
    EXPECT_EQ(overruns.Decode(block, 5, &out), MethodBadData);
}

TEST_F(Quantum, EachMatchKindDecodesAtTheEndOfItsReach)
{
    // 300000 random bytes coded as literals give a history that rarely matches itself, inside a
    // 21-bit window.
    const Bytes history = Random(300000, 7);
    QuantumEncoder encoder(21);
    std::vector<Bytes> blocks;
    size_t at = 0;
    // Nine full blocks of 32768 take 294912 bytes; the other 5088 literals start the last block.
    for (; at + 32768 <= history.size(); at += 32768) {
        for (size_t i = at; i < at + 32768; ++i)
            encoder.Literal(history[i]);
        blocks.push_back(encoder.FinishBlock());
    }
    for (size_t i = at; i < history.size(); ++i)
        encoder.Literal(history[i]);
    Bytes expected = history;
    // Codes a match and appends the expected bytes one at a time, so a distance shorter than the
    // length repeats bytes just added.
    auto match = [&](uint32_t length, uint32_t distance) {
        encoder.Match(length, distance);
        for (uint32_t i = 0; i < length; ++i)
            expected.push_back(expected[expected.size() - distance]);
    };
    // Each match sits at the furthest distance its kind reaches; with 300007 bytes written, 299999
    // reaches back to byte 8 of the history.
    match(3, encoder.shortDistanceLimit());
    match(4, encoder.middleDistanceLimit());
    match(259, 299999);
    match(5, 1);
    blocks.push_back(encoder.FinishBlock());

    QuantumRun run(21);
    ASSERT_EQ(run.created(), MethodOk);
    Bytes decoded;
    for (size_t b = 0; b < blocks.size(); ++b) {
        // Each block asks for 32768 bytes, and the last one for the 5359 left: 5088 literals plus
        // 3 + 4 + 259 + 5 matched bytes.
        const auto size = static_cast<uint32_t>(std::min<size_t>(32768, expected.size() - decoded.size()));
        Bytes out;
        ASSERT_EQ(run.Decode(blocks[b], size, &out), MethodOk) << "block " << b;
        decoded.insert(decoded.end(), out.begin(), out.end());
    }
    EXPECT_EQ(decoded, expected);
}

TEST_F(Quantum, ModelsCarryFromBlockToBlockAndStartAfreshWithAFolder)
{
    const Bytes data = Text(65536, 3);
    // 65536 bytes at 16 bits make two blocks of one folder; second is a separate folder's text.
    const std::vector<DataBlock> first = QuantumBlocks(data, 16);
    const std::vector<DataBlock> second = QuantumBlocks(Text(32768, 4), 16);
    ASSERT_EQ(first.size(), 2u);
    Bytes out;

    {
        QuantumRun carried(16);
        ASSERT_EQ(carried.Decode(first[0].data, 32768, &out), MethodOk);
        ASSERT_EQ(carried.Decode(first[1].data, 32768, &out), MethodOk);
        EXPECT_EQ(out, Cut(data, 32768, 32768));
        // A new folder: position, models and window cursor start again.
        ASSERT_EQ(QuantumReset(carried.state()), MethodOk);
        EXPECT_EQ(QuantumDecoding.position, 0u);
        EXPECT_EQ(QuantumDecoding.windowCursor, QuantumDecoding.window);
        // The selector model is back to its fresh counts.
        EXPECT_EQ(QuantumDecoding.models.selector.cumFreq[0], 7u);
        ASSERT_EQ(carried.Decode(second[0].data, 32768, &out), MethodOk);
        EXPECT_EQ(out, Text(32768, 4));
    }
    {
        // The second block read with fresh models is not the second block.
        QuantumRun reset(16);
        ASSERT_EQ(reset.Decode(first[0].data, 32768, &out), MethodOk);
        ASSERT_EQ(QuantumReset(reset.state()), MethodOk);
        const int result = reset.Decode(first[1].data, 32768, &out);
        // A failure or different bytes shows that the second block depends on the models carried
        // from the first.
        EXPECT_TRUE(result != MethodOk || out != Cut(data, 32768, 32768));
    }
    // Nor is the next folder's first block read with the models carried on.
    QuantumRun unreset(16);
    ASSERT_EQ(unreset.Decode(first[0].data, 32768, &out), MethodOk);
    const int carriedOn = unreset.Decode(second[0].data, 32768, &out);
    // Likewise, the models left over from first[0] misdecode a block made for a fresh folder.
    EXPECT_TRUE(carriedOn != MethodOk || out != Text(32768, 4));
}

TEST_F(Quantum, DamagedBlocksFailWithoutReadingOrWritingOutsideTheirBuffers)
{
    const Bytes data = Text(32768, 9);
    const Bytes block = QuantumBlocks(data, 12)[0].data;
    Bytes out;
    // The step grows as 1 + keep / 8, so short prefixes are tried byte by byte and long ones about
    // an eighth apart; every cut block is bad data when 32768 bytes are asked for.
    for (size_t keep = 0; keep < block.size(); keep += 1 + keep / 8) {
        QuantumRun run(12);
        EXPECT_EQ(run.Decode(Cut(block, 0, keep), 32768, &out), MethodBadData) << keep;
    }
    std::mt19937 random(5);
    for (int i = 0; i < 200; ++i) {
        Bytes damaged = block;
        // Flips one random bit; the decoder may still answer MethodOk or find bad data, but may
        // give no other answer, and TearDown checks that nothing leaked.
        damaged[random() % damaged.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
        QuantumRun run(12);
        const int result = run.Decode(damaged, 32768, &out);
        EXPECT_TRUE(result == MethodOk || result == MethodBadData);
    }
}

// ---- Through the cabinet decoder ----

TEST_F(Quantum, WindowBitsOutsideTheRangeFailTheFolder)
{
    for (int bits : {9, 22}) {
        Cabinet cabinet;
        // The window bits go in the upper byte of the folder type; 9 and 22 lie outside the
        // accepted range.
        const uint16_t type = static_cast<uint16_t>(MethodQuantum | bits << 8);
        cabinet.folders.push_back({type, {{Bytes(10, 0), 5}}});
        cabinet.files.push_back({"f", 5, 0, 0});
        Files.inputs["w.cab"] = Serialize(cabinet);
        CabError error{};
        EXPECT_EQ(ExtractAll("w.cab", &error), 0) << bits;
        EXPECT_EQ(error.code, CabErrDecompressFailed) << bits;
    }
}

TEST_F(Quantum, AFolderWithOtherWindowBitsGetsANewState)
{
    // The second folder repeats 40000 bytes from 40000 bytes back: beyond a
    // 32 KB window, so only a state made anew with 64 KB decodes it.
    const Bytes a = Text(50000, 1);
    Bytes b = Random(40000, 2);
    // b repeats its own 40000 bytes, so its second half lies 40000 back.
    b.insert(b.end(), b.begin(), b.end());
    Cabinet cabinet;
    // The folders' 15-bit and 16-bit types differ, so the second folder needs a state of its own.
    cabinet.folders.push_back({QuantumType(15), QuantumBlocks(a, 15)});
    cabinet.folders.push_back({QuantumType(16), QuantumBlocks(b, 16)});
    cabinet.files.push_back({"a", static_cast<uint32_t>(a.size()), 0, 0});
    cabinet.files.push_back({"b", static_cast<uint32_t>(b.size()), 0, 1});
    Files.inputs["two.cab"] = Serialize(cabinet);
    CabError error{};
    ASSERT_EQ(ExtractAll("two.cab", &error), 1) << CabErrorName(error.code);
    EXPECT_EQ(Files.outputs["a"], a);
    EXPECT_EQ(Files.outputs["b"], b);
}

TEST_F(Quantum, FoldersOfTheSameTypeCompressResetTheState)
{
    const Bytes a = Text(40000, 11);
    const Bytes b = Text(40000, 12);
    Cabinet cabinet;
    cabinet.folders.push_back({QuantumType(14), QuantumBlocks(a, 14)});
    cabinet.folders.push_back({QuantumType(14), QuantumBlocks(b, 14)});
    cabinet.files.push_back({"a", static_cast<uint32_t>(a.size()), 0, 0});
    cabinet.files.push_back({"b", static_cast<uint32_t>(b.size()), 0, 1});
    Files.inputs["same.cab"] = Serialize(cabinet);
    CabError error{};
    ASSERT_EQ(ExtractAll("same.cab", &error), 1) << CabErrorName(error.code);
    EXPECT_EQ(Files.outputs["a"], a);
    EXPECT_EQ(Files.outputs["b"], b);
}

// ---- Round trips through our compressor ----

struct RoundTrip {
    const char* name;
    Bytes data;
};

const std::vector<RoundTrip>& RoundTrips()
{
    // Built once on first use and shared by every window size.
    static const std::vector<RoundTrip> trips = [] {
        // 200000 'z' bytes, with a byte every 5000 set to the low byte of i to break the run.
        Bytes runs(200000, 'z');
        for (size_t i = 0; i < runs.size(); i += 5000)
            runs[i] = static_cast<uint8_t>(i);
        // Empty and one-byte inputs at the edges, 32768 and 32769 bytes at the block boundary,
        // then runs, random data and long text.
        return std::vector<RoundTrip>{
            {"empty", {}},
            {"one byte", {'q'}},
            {"exactly one block", Text(32768, 21)},
            {"one block and a byte", Text(32769, 22)},
            {"long runs", runs},
            {"random", Random(100000, 23)},
            {"text", Text(400000, 24)},
        };
    }();
    return trips;
}

TEST_F(Quantum, OurCompressorRoundTripsAtEveryWindowSize)
{
    for (int bits = QuantumMinWindowBits; bits <= QuantumMaxWindowBits; ++bits) {
        for (const RoundTrip& trip : RoundTrips()) {
            // The fixture resets only once per test, so each extraction here starts from fresh
            // callbacks.
            Files.Reset();
            Bytes out;
            CabError error{};
            ASSERT_EQ(ExtractFolder(trip.data, bits, &out, &error), 1)
                << trip.name << " at " << bits << " bits: " << CabErrorName(error.code);
            EXPECT_EQ(out, trip.data) << trip.name << " at " << bits << " bits";
        }
    }
}

// ---- The spill window ----

// Refuses the window of a cabinet decoder's Quantum state, and rations the
// cache nodes when `nodes` is given. The decoder's 32 KB output buffer comes
// before the window and is left alone.
void StarveWindow(int bits, int nodes)
{
    const uint32_t window = 1u << bits;
    // At 15 bits the window is the same 32 KB as the output buffer allocated before it, so one
    // allocation of that size goes through for the buffer and none for the window.
    Files.rations[window] = window == 32768 ? 1 : 0;
    // With nodes at 0, cache nodes are left unrationed.
    if (nodes > 0)
        Files.rations[sizeof(QuantumCacheNode)] = nodes;
}

TEST_F(Quantum, TheWindowSpillsToAFileAndDecodesTheSameBytes)
{
    const Bytes data = Text(300000, 31);
    // Windows of 10 to 14 bits, or 21 bits with unrationed nodes, stay in the page cache; 15, 16
    // and 21 bits with 3 or 4 nodes must move pages to the file and back.
    const struct {
        int bits;
        int nodes; // 0: as many as the window has pages
        bool pagesGoToTheFile;
    } cases[] = {
        {10, 0, false}, {11, 0, false}, {12, 0, false}, {13, 0, false}, // held whole in the cache
        {14, 0, false}, {15, 3, true}, {16, 4, true},   {21, 3, true},  {21, 0, false},
    };
    for (const auto& c : cases) {
        Files.Reset();
        StarveWindow(c.bits, c.nodes);
        Bytes out;
        CabError error{};
        ASSERT_EQ(ExtractFolder(data, c.bits, &out, &error), 1)
            << c.bits << " bits, " << c.nodes << " nodes: " << CabErrorName(error.code);
        EXPECT_EQ(out, data) << c.bits << " bits, " << c.nodes << " nodes";
        // Each case opens the spill file once, sized to the whole window.
        EXPECT_EQ(Files.scratchOpens, 1) << c.bits;
        EXPECT_EQ(Files.scratchWindow, 1u << c.bits) << c.bits;
        // Reads and writes both occur exactly when pages go to the file.
        EXPECT_EQ(Files.scratchWrites > 0 && Files.scratchReads > 0, c.pagesGoToTheFile) << c.bits;
    }
}

TEST_F(Quantum, AFolderShorterThanAPageNeverTouchesTheSpillFile)
{
    StarveWindow(16, 3);
    const Bytes data = Text(4000, 41);
    Bytes out;
    CabError error{};
    ASSERT_EQ(ExtractFolder(data, 16, &out, &error), 1) << CabErrorName(error.code);
    EXPECT_EQ(out, data);
    EXPECT_EQ(Files.scratchOpens, 1);
    // 4000 bytes fit the cache, so the file is opened but never read or written.
    EXPECT_EQ(Files.scratchReads + Files.scratchWrites, 0);
}

TEST_F(Quantum, TooFewPagesOrNoSpillFileIsOutOfMemory)
{
    const Bytes data = Text(50000, 51);
    Bytes out;
    CabError error{};
    // Two cache nodes are too few for the decoder.
    StarveWindow(16, 2);
    EXPECT_EQ(ExtractFolder(data, 16, &out, &error), 0);
    EXPECT_EQ(error.code, CabErrOutOfMemory);

    Files.Reset();
    StarveWindow(16, 0);
    // With no spill file, the starved window leaves nowhere to keep the history.
    Files.refuseScratch = true;
    EXPECT_EQ(ExtractFolder(data, 16, &out, &error), 0);
    EXPECT_EQ(error.code, CabErrOutOfMemory);
}

TEST_F(Quantum, ASpillFileThatFailsFailsTheBlock)
{
    const Bytes data = Text(300000, 61);
    for (int transfers : {0, 1, 5}) {
        Files.Reset();
        StarveWindow(15, 3);
        // Each setting makes the spill file fail at a different point of the 300000-byte folder.
        Files.scratchTransfers = transfers;
        Bytes out;
        CabError error{};
        EXPECT_EQ(ExtractFolder(data, 15, &out, &error), 0) << transfers;
        // A spill failure shows up as a decompression failure, not as out of memory.
        EXPECT_EQ(error.code, CabErrDecompressFailed) << transfers;
    }
}

TEST_F(Quantum, AMatchReachingBeforeTheFolderStartFailsInMemoryAndSpilled)
{
    // One literal, then a match 20000 bytes back: nothing of this folder is
    // there, in the window in memory or in a page of the spill file.
    QuantumEncoder encoder(15);
    encoder.Literal('a');
    encoder.Match(4, 20000);
    const Bytes block = encoder.FinishBlock();
    // A match at distance 1 after the same literal decodes, so only the distance makes the first
    // block bad.
    QuantumEncoder reachable(15);
    reachable.Literal('a');
    reachable.Match(4, 1);
    const Bytes fine = reachable.FinishBlock();
    Bytes out;
    {
        QuantumRun inMemory(15);
        EXPECT_EQ(inMemory.Decode(fine, 5, &out), MethodOk);
        EXPECT_EQ(out, Bytes(5, 'a'));
        // The next folder starts afresh: the bytes left in the window from
        // the last one are out of reach too.
        ASSERT_EQ(QuantumReset(inMemory.state()), MethodOk);
        EXPECT_EQ(inMemory.Decode(block, 5, &out), MethodBadData);
    }
    // Refusing the 32 KB window forces this state to spill, as spillMode confirms.
    Files.rations[1u << 15] = 0;
    QuantumRun spilled(15);
    ASSERT_EQ(spilled.created(), MethodOk);
    ASSERT_TRUE(QuantumDecoding.spillMode);
    // The far match fails the same way when the window lives in the spill file.
    EXPECT_EQ(spilled.Decode(block, 5, &out), MethodBadData);
}

}
}
