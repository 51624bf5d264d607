// The builder's cabinets, read by an independent extractor: if it accepts
// them, tests that feed them to our decoder test the decoder, not the builder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "cabtest/cab_builder.h"
#include "native/temp_dir.h"
#include "startup/byte_order.h"

namespace cabtest {
namespace {

using NamedFiles = std::vector<std::pair<std::string, Bytes>>;

// status stays -1 when the shell cannot be started or the tool does not exit normally.
struct ToolRun {
    int status = -1;
    std::string output;
};

// Runs the tool through the shell with stderr merged into the captured output, reading to end of
// file before pclose gives the exit status; callers quote paths with Quoted.
ToolRun Cabextract(const std::string& arguments)
{
    ToolRun run;
    FILE* pipe = popen(("cabextract " + arguments + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return run;
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) != 0;)
        run.output.append(buffer, got);
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string Quoted(const std::string& path)
{
    return "'" + path + "'";
}

// The same seed always gives the same bytes, the low 8 bits of each mt19937 output.
Bytes RandomBytes(size_t size, uint32_t seed)
{
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (uint8_t& byte : bytes)
        byte = static_cast<uint8_t>(random());
    return bytes;
}

// Compressible, so MSZIP blocks hold back references and stay short.
Bytes Text(size_t size)
{
    // For i = 0 to 5 the index picks cabinet, folder, block, history, window and cabinet again.
    static const std::string Words[] = {"cabinet ", "folder ", "block ", "history ", "window\n", "quill "};
    Bytes bytes;
    for (size_t i = 0; bytes.size() < size; ++i) {
        const std::string& word = Words[(i * 7 + i / 5) % std::size(Words)];
        bytes.insert(bytes.end(), word.begin(), word.end());
    }
    bytes.resize(size);
    return bytes;
}

// Alternates text and random pieces that grow with part: 20000 text bytes, 9500 random bytes from
// seed 1, 22000 text bytes and so on, then cuts to size.
Bytes Mixed(size_t size)
{
    Bytes bytes;
    for (uint32_t part = 0; bytes.size() < size; ++part) {
        const Bytes piece = part % 2 == 0 ? Text(20000 + part * 1000) : RandomBytes(9000 + part * 500, part);
        bytes.insert(bytes.end(), piece.begin(), piece.end());
    }
    bytes.resize(size);
    return bytes;
}

// An empty file, one exactly a block long, one a byte over, and 300000 mixed bytes, packed end to
// end so block edges fall inside files.
NamedFiles SampleFiles()
{
    return {{"empty.txt", {}},
            {"exact.bin", RandomBytes(BlockSize, 1)},
            {"over.txt", Text(BlockSize + 1)},
            {"mixed.dat", Mixed(300000)}};
}

class CabextractCheck : public ::testing::Test {
protected:
    // Tests that need the tool skip rather than fail on machines without it.
    void SetUp() override
    {
        if (std::system("command -v cabextract >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "cabextract is not on PATH";
    }

    std::string write(const std::string& name, const Bytes& bytes)
    {
        const std::string path = dir_ / name;
        WriteBytes(path, bytes);
        return path;
    }

    // Extracts into a fresh folder and expects exactly `files` there.
    void expectExtracts(const std::string& cabinet, const NamedFiles& files)
    {
        // Each call extracts into a new out0, out1 and so on, so files from earlier extractions
        // are not counted.
        const std::string out = dir_ / ("out" + std::to_string(extractions_++));
        const ToolRun run = Cabextract("-q -d " + Quoted(out) + " " + Quoted(cabinet));
        // On failure the assertion returns from this helper only, and the test goes on.
        ASSERT_EQ(run.status, 0) << run.output;
        const auto found = std::distance(std::filesystem::directory_iterator(out), {});
        EXPECT_EQ(static_cast<size_t>(found), files.size());
        for (const auto& [name, bytes] : files)
            EXPECT_TRUE(ReadBytes(out + "/" + name) == bytes) << name;
    }

    void expectTestsOk(const std::string& cabinet, size_t fileCount)
    {
        const ToolRun run = Cabextract("-t " + Quoted(cabinet));
        EXPECT_EQ(run.status, 0) << run.output;
        size_t oks = 0;
        // Each match of the OK marker counts one passed file; ++at starts the next search past it.
        for (size_t at = 0; (at = run.output.find("  OK  ", at)) != std::string::npos; ++at)
            ++oks;
        EXPECT_EQ(oks, fileCount) << run.output;
    }

    TempDir dir_;
    int extractions_ = 0;
};

// Runs each test with stored and MSZIP folders, named Stored and Mszip.
class ByMethod : public CabextractCheck, public ::testing::WithParamInterface<uint16_t> {};

INSTANTIATE_TEST_SUITE_P(Methods, ByMethod, ::testing::Values(MethodNone, MethodMszip),
                         [](const auto& info) { return info.param == MethodNone ? "Stored" : "Mszip"; });

TEST_P(ByMethod, SimpleCabinetExtractsByteIdentical)
{
    const NamedFiles files = SampleFiles();
    const std::string path = write("simple.cab", SimpleCabinet(files, GetParam()));
    expectExtracts(path, files);
    expectTestsOk(path, files.size());
}

TEST_F(CabextractCheck, MszipHistoryCrossesBlocks)
{
    // Random bytes repeating with a period under the window size: only back
    // references into the previous block can make the later blocks small.
    const Bytes period = RandomBytes(20000, 5);
    Bytes data;
    while (data.size() < 5 * BlockSize)
        data.insert(data.end(), period.begin(), period.end());
    data.resize(5 * BlockSize);
    // The first block holds 20000 fresh random bytes that cannot shrink, while each later block
    // only repeats earlier data.
    const std::vector<DataBlock> blocks = MszipBlocks(data);
    ASSERT_EQ(blocks.size(), 5u);
    for (size_t i = 1; i < blocks.size(); ++i)
        EXPECT_LT(blocks[i].data.size() * 20, blocks[0].data.size()) << "block " << i;
    expectExtracts(write("history.cab", SimpleCabinet({{"period.bin", data}}, MethodMszip)), {{"period.bin", data}});
}

// 3 * 3 * 4 = 36 cabinets, one per mix of header, folder and block reserve sizes, each extracted
// and tested.
TEST_P(ByMethod, EveryReserveCombinationExtracts)
{
    const NamedFiles files = {{"a.txt", Text(40000)}, {"b.bin", RandomBytes(1000, 2)}};
    const FolderContent content = PackFiles(files);
    for (const size_t headerSize : {0, 1, 60})
        for (const uint8_t folderSize : {0, 3, 255})
            for (const uint8_t dataSize : {0, 1, 8, 255}) {
                Cabinet cabinet;
                cabinet.reserve = Reserve{Bytes(headerSize, 0xA5), folderSize, dataSize};
                Folder folder{GetParam(), MakeBlocks(content.data, GetParam()), Bytes(folderSize, 0x5A)};
                for (size_t i = 0; i < folder.blocks.size(); ++i) {
                    // Odd-indexed blocks get half the reserve so Serialize must zero-pad it: with
                    // 255 they hold 127 bytes of 0xC3 and 128 zeros, with 1 they hold none.
                    folder.blocks[i].reserve = Bytes(i % 2 == 0 ? dataSize : dataSize / 2, 0xC3);
                    // Matches cabextract, which sums without the block reserve.
                    folder.blocks[i].sum = DataBlock::Sum::ComputeWithoutReserve;
                }
                cabinet.folders.push_back(folder);
                cabinet.files = content.files;
                const std::string name = "reserve-" + std::to_string(headerSize) + "-" + std::to_string(folderSize) +
                                         "-" + std::to_string(dataSize) + ".cab";
                SCOPED_TRACE(name);
                const std::string path = write(name, Serialize(cabinet));
                expectExtracts(path, files);
                expectTestsOk(path, files.size());
            }
}

TEST_P(ByMethod, ChecksumsAreCheckedWhenPresent)
{
    // 70000 bytes make three blocks, so block 1 is a middle one.
    const FolderContent content = PackFiles({{"a.txt", Text(70000)}});
    Cabinet cabinet;
    cabinet.folders.push_back({GetParam(), MakeBlocks(content.data, GetParam())});
    cabinet.files = content.files;

    // A zero sum means unchecked, so the cabinet still tests OK.
    cabinet.folders[0].blocks[1].sum = DataBlock::Sum::Zero;
    expectTestsOk(write("zero.cab", Serialize(cabinet)), 1);

    // With a wrong sum the test run must fail and report no file as OK.
    cabinet.folders[0].blocks[1].sum = DataBlock::Sum::Wrong;
    const ToolRun run = Cabextract("-t " + Quoted(write("wrong.cab", Serialize(cabinet))));
    EXPECT_NE(run.status, 0) << run.output;
    EXPECT_EQ(run.output.find("  OK  "), std::string::npos) << run.output;
}

// cabextract leaves the block reserve out of the sum, so only our own decoder
// can check the form with it; where the reserve adds nothing both agree.
TEST_F(CabextractCheck, BlockReserveAndTheSum)
{
    const FolderContent content = PackFiles({{"a.txt", Text(100)}});
    Cabinet cabinet;
    cabinet.reserve = Reserve{{}, 0, 4};
    cabinet.folders.push_back({MethodNone, StoredBlocks(content.data)});
    cabinet.files = content.files;

    expectTestsOk(write("zero-reserve.cab", Serialize(cabinet)), 1);
    // Nonzero reserve bytes change the Compute sum, so cabextract rejects it; summing without the
    // reserve makes it pass again.
    cabinet.folders[0].blocks[0].reserve = {1, 2, 3, 4};
    const ToolRun run = Cabextract("-t " + Quoted(write("with-reserve.cab", Serialize(cabinet))));
    EXPECT_NE(run.status, 0) << run.output;
    cabinet.folders[0].blocks[0].sum = DataBlock::Sum::ComputeWithoutReserve;
    expectTestsOk(write("without-reserve.cab", Serialize(cabinet)), 1);
}

// cabextract takes the file list of a folder that spans cabinets from the
// cabinet where it starts, and joins the parts only where a block is split,
// so every file here starts in the first cabinet and every cut splits a block.
TEST_P(ByMethod, SplitBlockAcrossTwoCabinets)
{
    // 110000 bytes make four blocks; the cut keeps blocks 0 and 1 and the first 1000 bytes of
    // block 2 in set1.cab, the rest of block 2 and block 3 in set2.cab.
    const NamedFiles files = {{"first.txt", Text(50000)}, {"second.bin", RandomBytes(60000, 3)}};
    const FolderContent content = PackFiles(files);
    SpanningFolder spanning{GetParam(), MakeBlocks(content.data, GetParam()), content.files};
    ASSERT_GT(spanning.blocks[2].data.size(), 1000u);
    spanning.cuts = {{2, 1000}};
    const std::vector<Bytes> set = SpanningSet(spanning);
    ASSERT_EQ(set.size(), 2u);
    // No reserve, so the first cabinet carries only FlagNext and the second only FlagPrevious;
    // offset 34 is the cabinet index.
    EXPECT_EQ(LoadLe16(&set[0][30]), FlagNext);
    EXPECT_EQ(LoadLe16(&set[1][30]), FlagPrevious);
    EXPECT_EQ(LoadLe16(&set[1][34]), 1);

    const std::vector<Cabinet> cabinets = SpanningCabinets(spanning);
    // The head of the split block counts for nothing here; its whole uncompressed size goes with
    // the tail in the second cabinet.
    EXPECT_EQ(cabinets[0].folders[0].blocks.back().uncompressedSize, 0);
    EXPECT_EQ(cabinets[0].folders[0].blocks.back().data.size(), 1000u);
    EXPECT_EQ(cabinets[1].folders[0].blocks.front().uncompressedSize, spanning.blocks[2].uncompressedSize);
    EXPECT_EQ(cabinets[1].folders[0].blocks.front().data.size() + 1000, spanning.blocks[2].data.size());
    // first.txt ends at 50000, inside the first cabinet's range of 0 to 65536, while second.bin
    // runs from 50000 to 110000 across both.
    ASSERT_EQ(cabinets[0].files.size(), 2u);
    EXPECT_EQ(cabinets[0].files[1].folder, ContinuedToNext);
    ASSERT_EQ(cabinets[1].files.size(), 1u);
    EXPECT_EQ(cabinets[1].files[0].folder, ContinuedFromPrevious);

    const std::string first = write("set1.cab", set[0]);
    // The second cabinet goes under the name set1.cab's header gives as next, beside it in the
    // same folder.
    write("set2.cab", set[1]);
    expectExtracts(first, files);
    expectTestsOk(first, files.size());
}

TEST_P(ByMethod, ThreeCabinetSetWithContinuedFiles)
{
    // 132072 bytes make five blocks; the cuts give ranges 0 to 32768, 32768 to 98304 and 98304 to
    // 132072, so head.txt stays in the first and long.dat, starting at 1000, spans all three.
    const NamedFiles files = {{"head.txt", Text(1000)}, {"long.dat", Mixed(4 * BlockSize)}};
    const FolderContent content = PackFiles(files);
    SpanningFolder spanning{GetParam(), MakeBlocks(content.data, GetParam()), content.files};
    spanning.cuts = {{1, 500}, {3, 500}};
    ASSERT_GT(spanning.blocks[1].data.size(), 500u);
    ASSERT_GT(spanning.blocks[3].data.size(), 500u);
    spanning.names = {"three-a.cab", "three-b.cab", "three-c.cab"};

    const std::vector<Cabinet> cabinets = SpanningCabinets(spanning);
    ASSERT_EQ(cabinets.size(), 3u);
    const std::vector<std::vector<uint16_t>> folders = {
        {0, ContinuedToNext}, {ContinuedBoth}, {ContinuedFromPrevious}};
    for (size_t i = 0; i < 3; ++i) {
        std::vector<uint16_t> got;
        for (const FileEntry& file : cabinets[i].files)
            got.push_back(file.folder);
        EXPECT_EQ(got, folders[i]) << "cabinet " << i;
    }

    const std::vector<Bytes> set = SpanningSet(spanning);
    for (size_t i = 0; i < set.size(); ++i)
        write(spanning.names[i], set[i]);
    // Extraction starts from the first cabinet, which must reach the others by their names.
    expectExtracts(dir_ / spanning.names[0], files);
    expectTestsOk(dir_ / spanning.names[0], files.size());
}

TEST(SpanningCabinets, CutBetweenWholeBlocks)
{
    // Three full blocks and cuts at blocks 1 and 2 with no split put exactly one whole block in
    // each cabinet.
    const FolderContent content = PackFiles({{"a", Text(3 * BlockSize)}});
    SpanningFolder spanning{MethodNone, StoredBlocks(content.data), content.files, {{1, 0}, {2, 0}}};
    const std::vector<Cabinet> cabinets = SpanningCabinets(spanning);
    ASSERT_EQ(cabinets.size(), 3u);
    for (size_t i = 0; i < cabinets.size(); ++i) {
        ASSERT_EQ(cabinets[i].folders[0].blocks.size(), 1u);
        EXPECT_EQ(cabinets[i].folders[0].blocks[0].uncompressedSize, BlockSize);
        EXPECT_EQ(cabinets[i].index, i);
        EXPECT_EQ(cabinets[i].previous.has_value(), i > 0);
        EXPECT_EQ(cabinets[i].next.has_value(), i < 2);
    }
    EXPECT_EQ(cabinets[1].previous->first, "set1.cab");
    EXPECT_EQ(cabinets[1].next->first, "set3.cab");
    // The one file covers the whole folder, so the middle cabinet marks it ContinuedBoth.
    EXPECT_EQ(cabinets[1].files.at(0).folder, ContinuedBoth);
}

TEST_F(CabextractCheck, LongestNameExtracts)
{
    const NamedFiles files = {{std::string(255, 'n'), Text(10)}, {"short", Text(3)}};
    expectExtracts(write("long.cab", SimpleCabinet(files, MethodNone)), files);
}

// cabextract places each block after a full window of history, so only the
// last block of a folder may be shorter than BlockSize.
TEST_F(CabextractCheck, HandMadeDeflateWithHistoryExtracts)
{
    // Fixed-Huffman literals 0 to 143 take 8-bit codes starting at 0x30, so a literal's code is
    // this base plus its value.
    constexpr uint32_t LiteralBase = 0x30;
    // BlockSize - 5 stored bytes plus the five bytes ABABA decoded after them make the first block
    // exactly BlockSize long.
    Bytes stored = Text(BlockSize - 5);
    const std::string greeting = "Hello";
    std::copy(greeting.begin(), greeting.end(), stored.begin());

    // A stored block, then a fixed-Huffman one with a back reference.
    BitWriter first;
    // BFINAL 0 and BTYPE 00: a stored block, whose length fields start on a byte boundary.
    first.put(0, 1);
    first.put(0, 2);
    first.alignToByte();
    first.put(static_cast<uint32_t>(stored.size()), 16);
    first.put(static_cast<uint16_t>(~stored.size()), 16);
    first.putBytes(stored);
    // BFINAL 1 and BTYPE 01 close the stream with a fixed-Huffman block.
    first.put(1, 1);
    first.put(1, 2);
    first.putHuffman(LiteralBase + 'A', 8);
    first.putHuffman(LiteralBase + 'B', 8);
    // After A and B, length 3 at distance 2 copies A, B and then the A just written, giving ABABA.
    first.putHuffman(1, 7); // length 3
    first.putHuffman(1, 5); // distance 2
    // Seven zero bits are the fixed code of end-of-block, 256.
    first.putHuffman(0, 7);

    // Only a reference to the start of the previous block: length 5 (code
    // 259), distance 32768 (code 29, 13 extra bits 8191).
    BitWriter second;
    second.put(1, 1);
    second.put(1, 2);
    second.putHuffman(3, 7);
    second.putHuffman(29, 5);
    // 8191 over the base 24577 of code 29 gives 32768, which points back to Hello at the very
    // start of the folder.
    second.put(8191, 13);
    second.putHuffman(0, 7);

    // The folder decodes to the stored text, ABABA from the first block and Hello copied by the
    // second.
    Bytes expected = stored;
    for (const char c : std::string("ABABAHello"))
        expected.push_back(static_cast<uint8_t>(c));
    Cabinet cabinet;
    cabinet.folders.push_back({MethodMszip,
                               {MszipBlockFromDeflate(first.finish(), BlockSize), MszipBlockFromDeflate(second.finish(), 5)}});
    cabinet.files.push_back({"hello.txt", static_cast<uint32_t>(expected.size())});
    expectExtracts(write("hand.cab", Serialize(cabinet)), {{"hello.txt", expected}});
}

TEST(BitWriter, PacksLsbFirstAndHuffmanMsbFirst)
{
    BitWriter writer;
    writer.put(0b101, 3);
    writer.putHuffman(0b110, 3);
    writer.put(0xABC, 12);
    // Bits 1, 0, 1 then 1, 1, 0 fill the low six bits of 0x1D; the 12 bits of 0xABC, lowest first,
    // finish that byte with 0, 0, fill 0xAF and leave 0, 1 as 0x02.
    EXPECT_EQ(writer.finish(), (Bytes{0b00011101, 0xAF, 0x02}));
}

TEST(Serialize, LaysOutEveryPartInOrder)
{
    Cabinet cabinet;
    cabinet.previous = SetName{"p.cab", "P"};
    cabinet.next = SetName{"n.cab", "N"};
    cabinet.reserve = Reserve{{9, 9}, 2, 3};
    cabinet.folders.push_back({MethodNone, StoredBlocks({1, 2, 3, 4, 5}), {7}});
    cabinet.files.push_back({"f", 5});
    const Bytes bytes = Serialize(cabinet);

    // 36 header bytes, 4 for the reserve sizes, the 2-byte header reserve, then p.cab, P and
    // n.cab, N with their NULs at 8 bytes each.
    constexpr uint32_t FolderAt = 36 + 4 + 2 + 8 + 8;
    constexpr uint32_t FilesAt = FolderAt + 8 + 2;
    constexpr uint32_t BlockAt = FilesAt + 16 + 2;
    ASSERT_EQ(bytes.size(), BlockAt + 8 + 3 + 5);
    EXPECT_EQ(LoadLe32(&bytes[8]), bytes.size());
    EXPECT_EQ(LoadLe32(&bytes[16]), FilesAt);
    EXPECT_EQ(LoadLe16(&bytes[30]), FlagPrevious | FlagNext | FlagReserve);
    EXPECT_EQ(Bytes(bytes.begin() + 36, bytes.begin() + FolderAt),
              (Bytes{2, 0, 2, 3, 9, 9, 'p', '.', 'c', 'a', 'b', 0, 'P', 0, 'n', '.', 'c', 'a', 'b', 0, 'N', 0}));
    // Data offset 86, one block, method 0, then the folder reserve {7} padded to 7, 0.
    EXPECT_EQ(Bytes(bytes.begin() + FolderAt, bytes.begin() + FilesAt), (Bytes{BlockAt, 0, 0, 0, 1, 0, 0, 0, 7, 0}));
    EXPECT_EQ(std::string(bytes.begin() + FilesAt + 16, bytes.begin() + BlockAt), std::string("f", 2));
    // The data as 0x04030201 and 0x05, then cbData, cbUncomp and the zero
    // reserve as 0x00050005.
    EXPECT_EQ(LoadLe32(&bytes[BlockAt]), 0x04060201u);
    // After the sum: cbData 5, cbUncomp 5, the empty block reserve padded to three zeros, then the
    // data.
    EXPECT_EQ(Bytes(bytes.begin() + BlockAt + 4, bytes.end()), (Bytes{5, 0, 5, 0, 0, 0, 0, 1, 2, 3, 4, 5}));
}

TEST(Serialize, OverridesReplaceComputedFields)
{
    Cabinet cabinet;
    cabinet.versionMajor = 9;
    // No folders and one entry with an unterminated 256-character name, so the cabinet ends on
    // that name's last x.
    cabinet.files.push_back({std::string(256, 'x'), 0, 0, ContinuedBoth, 0, 0, 0, false});
    // In Overrides order: signature, cabinetSize, filesOffset, folderCount, fileCount and flags,
    // none matching the real layout.
    cabinet.overrides = {"MSCX", 5, 7, 2, 3, 0x0004};
    const Bytes bytes = Serialize(cabinet);
    EXPECT_EQ(bytes.size(), 36u + 16 + 256);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "MSCX");
    EXPECT_EQ(LoadLe32(&bytes[8]), 5u);
    EXPECT_EQ(LoadLe32(&bytes[16]), 7u);
    EXPECT_EQ(bytes[25], 9);
    EXPECT_EQ(LoadLe16(&bytes[26]), 2);
    EXPECT_EQ(LoadLe16(&bytes[28]), 3);
    EXPECT_EQ(LoadLe16(&bytes[30]), 0x0004);
    // The file's folder field sits 8 bytes into its entry, after the size and folderOffset.
    EXPECT_EQ(LoadLe16(&bytes[36 + 8]), ContinuedBoth);
    EXPECT_EQ(bytes.back(), 'x');
}

} // namespace
} // namespace cabtest
