// Our decoder against evidence from outside: a public corpus with known
// contents, cabinets written by gcab, and MSZIP cabinets whose blocks reach
// back into earlier blocks (which gcab never writes), also read by cabextract.
// Our Quantum cabinets go the other way: cabextract must read them back.
// The command-line path runs in-process so that the sanitizers watch it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include "cab/cab_decoder.h"
#include "cabtest/cab_builder.h"
#include "cabtest/memory_io.h"
#include "native/shell.h"
#include "native/temp_dir.h"
#include "qbpack/cab_command.h"
#include "qbpack/errors.h"

namespace {

namespace fs = std::filesystem;
using cabtest::Bytes;
using NamedFiles = std::vector<std::pair<std::string, Bytes>>;

// Computes MD5 here, so the corpus checks compare against published digests without depending on
// the code under test. Hex takes the whole input at once.
class Md5 {
public:
    // Pads the input as MD5 requires, feeds it to chunk 64 bytes at a time, then prints the four
    // state words as 32 lowercase hex digits, low byte of each word first.
    static std::string Hex(const Bytes& data)
    {
        Md5 md5;
        Bytes padded = data;
        // Appends one 0x80 byte, then zeros until the data is eight bytes short of a chunk
        // boundary. For "abc" the 0x80 goes at offset 3 and zeros fill up to offset 56, which
        // leaves exactly one 64-byte chunk once the length is added.
        padded.push_back(0x80);
        while (padded.size() % ChunkSize != ChunkSize - LengthSize)
            padded.push_back(0);
        // The message length in bits, appended low byte first; "abc" gives 24.
        const uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
        for (size_t i = 0; i < LengthSize; ++i)
            padded.push_back(static_cast<uint8_t>(bits >> (8 * i)));
        for (size_t at = 0; at < padded.size(); at += ChunkSize)
            md5.chunk(&padded[at]);
        std::string hex;
        char digits[3];
        for (uint32_t word : md5.state_) {
            for (int i = 0; i < 4; ++i) {
                std::snprintf(digits, sizeof digits, "%02x", (word >> (8 * i)) & 0xFF);
                hex += digits;
            }
        }
        return hex;
    }

private:
    static constexpr size_t ChunkSize = 64;
    static constexpr size_t LengthSize = 8;
    static constexpr int Rounds = 64;
    static constexpr std::array<int, 16> Shifts = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};

    // Builds the table from floor(|sin(i + 1)| × 2^32) for i from 0 to 63. Because it is a
    // function-local static, it is computed only once, on the first call.
    static const std::array<uint32_t, Rounds>& Sines()
    {
        static const std::array<uint32_t, Rounds> table = [] {
            std::array<uint32_t, Rounds> t{};
            for (int i = 0; i < Rounds; ++i)
                t[i] = static_cast<uint32_t>(std::floor(std::fabs(std::sin(i + 1.0)) * 4294967296.0));
            return t;
        }();
        return table;
    }

    // Shift amounts only ever come from Shifts, which run from 4 to 23, so neither shift here
    // reaches 32.
    static uint32_t Rotate(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

    // Runs the 64 steps over one 64-byte chunk and adds the result into state_, so chunks must be
    // fed in order.
    void chunk(const uint8_t* p)
    {
        std::array<uint32_t, 16> m{};
        for (int i = 0; i < 16; ++i)
            m[i] = p[4 * i] | (p[4 * i + 1] << 8) | (p[4 * i + 2] << 16) | (static_cast<uint32_t>(p[4 * i + 3]) << 24);
        uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
        for (int i = 0; i < Rounds; ++i) {
            uint32_t f;
            int g;
            // Each group of 16 steps has its own mixing function and its own order of message
            // words.
            switch (i / 16) {
            case 0: f = (b & c) | (~b & d); g = i; break;
            case 1: f = (d & b) | (~d & c); g = (5 * i + 1) % 16; break;
            case 2: f = b ^ c ^ d; g = (3 * i + 5) % 16; break;
            default: f = c ^ (b | ~d); g = (7 * i) % 16; break;
            }
            // Picks the shift from the four-entry row of the current group, cycling through the
            // row with i % 4.
            const uint32_t next = b + Rotate(a + f + Sines()[i] + m[g], Shifts[(i / 16) * 4 + i % 4]);
            a = d;
            d = c;
            c = b;
            b = next;
        }
        state_[0] += a;
        state_[1] += b;
        state_[2] += c;
        state_[3] += d;
    }

    // The running state, starting from MD5's fixed initial values; Hex reads it after the last
    // chunk.
    std::array<uint32_t, 4> state_ = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
};

// zlib's, not ours, so that a wrong CRC in qbpack cab test shows.
uint32_t ZlibCrc32(const Bytes& data)
{
    // crc32(0, Z_NULL, 0) yields zlib's starting value, and then the whole buffer is added in one
    // call.
    return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), data.data(), static_cast<uInt>(data.size())));
}

// On a mismatch, reports both sizes and the first offset where the data differs. When one input is
// a prefix of the other, that offset is the shorter length.
testing::AssertionResult SameBytes(const Bytes& expected, const Bytes& actual)
{
    if (expected == actual)
        return testing::AssertionSuccess();
    const auto [e, a] = std::mismatch(expected.begin(), expected.end(), actual.begin(), actual.end());
    return testing::AssertionFailure() << "expected " << expected.size() << " bytes, got " << actual.size()
                                       << "; first difference at offset " << (e - expected.begin());
}

// A thrown PackError counts as a test failure, but its exit code is still returned, so the
// caller's own check on the code runs as well.
int RunCab(const std::vector<std::string>& args)
{
    try {
        return RunCabCommand(args);
    } catch (const PackError& e) {
        ADD_FAILURE() << "qbpack cab threw: " << e.what();
        return e.exitCode();
    }
}

// In-process, so that the sanitizers watch the command too; its CRC lines go
// to stdout, hence the redirection.
int RunCabTest(const std::string& cabinet, const fs::path& outputFile, std::string* output)
{
    // Truncating the file means output left from an earlier call in the same folder cannot be
    // mistaken for this call's output.
    const int fd = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        ADD_FAILURE() << "cannot create " << outputFile;
        // -1 matches no exit code the tests expect, so the caller's check fails as well.
        return -1;
    }
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    // Once dup2 has copied fd onto standard output, the original descriptor is no longer needed;
    // the file stays open through descriptor 1.
    close(fd);
    const int result = RunCab({"test", cabinet});
    // Flushes buffered lines into the file before descriptor 1 is restored. Otherwise they could
    // go to the real stdout and be missing from the parse.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    const Bytes bytes = ReadBytes(outputFile.string());
    output->assign(bytes.begin(), bytes.end());
    return result;
}

struct TestedFile {
    uint32_t crc;
    uint64_t size;
};

// `CRC32  SIZE  NAME` lines by stored name.
std::map<std::string, TestedFile> ParseTestOutput(const std::string& output)
{
    std::map<std::string, TestedFile> files;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        TestedFile f{};
        int nameAt = 0;
        // %8x reads the CRC and the size follows. %n records where the name starts after the
        // separating spaces; it does not count towards the return value of 2, so a nameAt still at
        // 0 means no position was recorded. For "CBF43926           9  check.txt" the name is
        // "check.txt", and the rest of the line is taken, spaces included.
        if (std::sscanf(line.c_str(), "%8" SCNx32 " %" SCNu64 " %n", &f.crc, &f.size, &nameAt) == 2 && nameAt > 0)
            files[line.substr(static_cast<size_t>(nameAt))] = f;
        else
            ADD_FAILURE() << "unexpected line from qbpack cab test: " << line;
    }
    return files;
}

// Turns a relative path with slashes into the backslash form that cabinets store, so
// dir0/sub1/file5.dat becomes dir0\sub1\file5.dat.
std::string StoredName(std::string relative)
{
    std::replace(relative.begin(), relative.end(), '/', '\\');
    return relative;
}

// Counts regular files at any depth; folders themselves are not counted.
size_t CountFiles(const fs::path& folder)
{
    size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        count += entry.is_regular_file() ? 1 : 0;
    return count;
}

// Checks that each expected file exists with exactly the expected bytes, then that the folder
// holds no other regular files. who names the extractor in failure messages.
void ExpectFolderHolds(const fs::path& folder, const NamedFiles& files, const std::string& who)
{
    for (const auto& [name, bytes] : files) {
        const fs::path path = folder / name;
        ASSERT_TRUE(fs::is_regular_file(path)) << who << " did not write " << name;
        EXPECT_TRUE(SameBytes(bytes, ReadBytes(path.string()))) << who << ": " << name;
    }
    EXPECT_EQ(CountFiles(folder), files.size()) << who << " wrote other files";
}

// Runs qbpack cab test on the cabinet and compares each reported CRC with zlib's and each size
// with the real one, looking entries up by their backslash names. Comparing the two counts also
// catches extra entries in the report.
void ExpectTestCrcs(const std::string& cabinet, const fs::path& scratch, const NamedFiles& files)
{
    std::string output;
    ASSERT_EQ(RunCabTest(cabinet, scratch / "test-output.txt", &output), 0) << output;
    const std::map<std::string, TestedFile> tested = ParseTestOutput(output);
    EXPECT_EQ(tested.size(), files.size());
    for (const auto& [name, bytes] : files) {
        const auto it = tested.find(StoredName(name));
        ASSERT_NE(it, tested.end()) << name << " missing from qbpack cab test";
        EXPECT_EQ(it->second.crc, ZlibCrc32(bytes)) << name;
        EXPECT_EQ(it->second.size, bytes.size()) << name;
    }
}

// A SplitMix64 generator: the same seed always gives the same sequence, so every generated input
// can be reproduced.
class SplitMix64 {
public:
    explicit SplitMix64(uint64_t seed) : state_(seed) {}
    uint64_t next()
    {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Takes next() modulo bound, so bound must not be zero. The slight bias this brings does not
    // matter for test data.
    size_t below(size_t bound) { return static_cast<size_t>(next() % bound); }

private:
    uint64_t state_;
};

// Deflate's 32 KiB window, the farthest an MSZIP match can reach back.
constexpr size_t MszipWindow = 32768;
// The upper bound on the length of one segment in Mixed. Runs are the exception and use MaxRun.
constexpr size_t MaxSegment = 65536;
constexpr size_t MaxRun = 70000;

// Appends words with spaces or an occasional newline until at least size bytes have been added. It
// then trims the last word, so exactly size bytes are added.
void AppendText(SplitMix64& rng, Bytes& out, size_t size)
{
    static const std::array<const char*, 24> Words = {
        "the",    "cabinet", "folder", "of",     "block",    "and",     "window", "a",
        "setup",  "to",      "file",   "in",     "history",  "package", "is",     "distance",
        "length", "for",     "quill",  "stream", "checksum", "with",    "header", "literal"};
    const size_t end = out.size() + size;
    while (out.size() < end) {
        // Skewed towards the first words, as in real text.
        const size_t pick = std::min(rng.below(Words.size()), rng.below(Words.size()));
        const std::string word = Words[pick];
        out.insert(out.end(), word.begin(), word.end());
        // On average one separator in twelve is a newline.
        out.push_back(rng.below(12) == 0 ? '\n' : ' ');
    }
    out.resize(end);
}

void AppendRandom(SplitMix64& rng, Bytes& out, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        out.push_back(static_cast<uint8_t>(rng.next()));
}

// Machine-code-like bytes: common opcodes, small operands and tables of
// slowly growing 32-bit values.
void AppendBinaryLike(SplitMix64& rng, Bytes& out, size_t size)
{
    static const std::array<uint8_t, 12> Opcodes = {0x48, 0x89, 0x8B, 0xE8, 0x00, 0xFF,
                                                    0x0F, 0x83, 0xC3, 0x74, 0x85, 0x45};
    const size_t end = out.size() + size;
    uint32_t pointer = static_cast<uint32_t>(rng.next());
    // One step in four emits a 4-byte little-endian value that grows by a multiple of 4 below 256.
    // The other steps emit an opcode from the table, followed one time in three by a byte below
    // 32.
    while (out.size() < end) {
        if (rng.below(4) == 0) {
            pointer += static_cast<uint32_t>(rng.below(64)) * 4;
            for (int i = 0; i < 4; ++i)
                out.push_back(static_cast<uint8_t>(pointer >> (8 * i)));
        } else {
            out.push_back(Opcodes[rng.below(Opcodes.size())]);
            if (rng.below(3) == 0)
                out.push_back(static_cast<uint8_t>(rng.below(32)));
        }
    }
    // The last value written may run up to three bytes past the end, and resize cuts those off.
    out.resize(end);
}

void AppendRun(SplitMix64& rng, Bytes& out, size_t size)
{
    // Appends one byte size times: zero one time in three, otherwise the low byte of a random
    // value.
    out.insert(out.end(), size, static_cast<uint8_t>(rng.below(3) == 0 ? 0 : rng.next()));
}

// Repeats of earlier data at every distance the window allows, so that
// matches cross block boundaries.
void AppendRepeat(SplitMix64& rng, Bytes& out, size_t size)
{
    // With no earlier data there is nothing to copy, so text is used instead.
    if (out.empty())
        return AppendText(rng, out, size);
    // The distance runs from 1 up to the smaller of the data so far and the window. Because bytes
    // are copied one at a time, a distance shorter than size repeats the new output too, so
    // distance 3 after "xyz" appends "xyzxyz…".
    const size_t distance = 1 + rng.below(std::min(out.size(), MszipWindow));
    for (size_t i = 0; i < size; ++i)
        out.push_back(out[out.size() - distance]);
}

Bytes Mixed(size_t size, uint64_t seed)
{
    using Append = void (*)(SplitMix64&, Bytes&, size_t);
    // Weighted: text dominates, random data stays rare.
    static const std::array<Append, 10> Kinds = {AppendText,       AppendText,       AppendText,   AppendText,
                                                 AppendBinaryLike, AppendBinaryLike, AppendRepeat, AppendRepeat,
                                                 AppendRun,        AppendRandom};
    SplitMix64 rng(seed);
    Bytes out;
    // A segment can begin just below size and add up to MaxRun bytes, so this reserve keeps the
    // vector from growing again before the final resize.
    out.reserve(size + MaxRun);
    while (out.size() < size) {
        const Append kind = Kinds[rng.below(Kinds.size())];
        // Every length is at least 1, so each pass adds data and the loop always ends.
        const size_t length = 1 + rng.below(kind == AppendRun ? MaxRun : MaxSegment);
        kind(rng, out, length);
    }
    out.resize(size);
    return out;
}

Bytes Random(size_t size, uint64_t seed)
{
    SplitMix64 rng(seed);
    Bytes out;
    out.reserve(size);
    AppendRandom(rng, out, size);
    return out;
}

constexpr size_t SmallFileCount = 300;
constexpr size_t SmallFileMax = 2000;
constexpr size_t LargeMixedSize = 20 * 1024 * 1024 + 1234;
constexpr size_t RandomSize = 3 * 1024 * 1024 + 17;
constexpr size_t TextSize = 5 * 1024 * 1024 + 3;
constexpr size_t RunSize = 700000;

// Makes 300 files of 0 to 2000 bytes from a fixed seed. Every seventh file sits at the top level,
// the others are spread over dir0 to dir4 with sub0 to sub3 below, and every third file holds
// random data. For i = 12 this gives dir2/sub2/file12.dat, filled with random bytes seeded with
// 12.
NamedFiles ManySmallFiles()
{
    SplitMix64 rng(300);
    NamedFiles files;
    for (size_t i = 0; i < SmallFileCount; ++i) {
        const size_t size = rng.below(SmallFileMax + 1);
        std::string folder;
        if (i % 7 != 0)
            folder = "dir" + std::to_string(i % 5) + "/sub" + std::to_string(i / 5 % 4) + "/";
        const Bytes bytes = i % 3 == 0 ? Random(size, i) : Mixed(size, i);
        files.emplace_back(folder + "file" + std::to_string(i) + ".dat", bytes);
    }
    return files;
}

// Runs far longer than any match, of one byte and of short patterns.
Bytes LongRuns()
{
    // Fills the first half with zeros, then repeats "ab" until 1000 bytes remain, then fills the
    // rest with 0xFF. That makes 350000 zeros, 349000 bytes of the pattern and 1000 bytes of 0xFF.
    Bytes out(RunSize / 2, 0);
    const std::string pattern = "ab";
    while (out.size() < RunSize - 1000)
        out.insert(out.end(), pattern.begin(), pattern.end());
    out.insert(out.end(), RunSize - out.size(), 0xFF);
    return out;
}

// A text-like input of the given size, from a fixed seed.
Bytes Text(size_t size)
{
    SplitMix64 rng(5);
    Bytes out;
    out.reserve(size);
    AppendText(rng, out, size);
    return out;
}

enum class Input { Empty, OneByte, ExactBlock, BlockPlusOne, ManySmall, LongRuns, Text, LargeMixed, Random };

// Ties each Input to the label used in test names and to a generator that is called anew for every
// test.
struct InputCase {
    Input input;
    const char* name;
    std::function<NamedFiles()> make;
    // Compressible over more than one block, so MSZIP blocks made with
    // history must use it.
    bool reachesBack;
};

// Built once, on first use, with one entry for every Input enumerator, which Find relies on.
const std::vector<InputCase>& Inputs()
{
    // ExactBlock and BlockPlusOne place a file's end exactly on a data block boundary or one byte
    // past it.
    static const std::vector<InputCase> inputs = {
        {Input::Empty, "Empty", [] { return NamedFiles{{"empty.bin", {}}}; }, false},
        {Input::OneByte, "OneByte", [] { return NamedFiles{{"one.bin", {'Q'}}}; }, false},
        {Input::ExactBlock, "ExactBlock", [] { return NamedFiles{{"block.bin", Mixed(cabtest::BlockSize, 1)}}; },
         false},
        {Input::BlockPlusOne, "BlockPlusOne",
         [] { return NamedFiles{{"block1.bin", Mixed(cabtest::BlockSize + 1, 2)}}; }, false},
        {Input::ManySmall, "ManySmall", ManySmallFiles, false},
        {Input::LongRuns, "LongRuns", [] { return NamedFiles{{"runs.bin", LongRuns()}}; }, true},
        {Input::Text, "Text", [] { return NamedFiles{{"text.txt", Text(TextSize)}}; }, true},
        {Input::LargeMixed, "LargeMixed", [] { return NamedFiles{{"mixed.bin", Mixed(LargeMixedSize, 20)}}; }, true},
        {Input::Random, "Random", [] { return NamedFiles{{"random.bin", Random(RandomSize, 7)}}; }, false},
    };
    return inputs;
}

// All the enumerators in table order, for use as parameter lists.
std::vector<Input> AllInputs()
{
    std::vector<Input> all;
    for (const InputCase& c : Inputs())
        all.push_back(c.input);
    return all;
}

// A linear search that always succeeds, because the table covers every Input, so the dereference
// never reaches end.
const InputCase& Find(Input input)
{
    const auto& inputs = Inputs();
    return *std::find_if(inputs.begin(), inputs.end(), [&](const InputCase& c) { return c.input == input; });
}

// gtest uses these PrintTo overloads to show parameters in test output.
void PrintTo(Input input, std::ostream* os)
{
    *os << Find(input).name;
}

void WriteTree(const fs::path& folder, const NamedFiles& files)
{
    for (const auto& [name, bytes] : files)
        WriteBytes((folder / name).string(), bytes);
}

// cabtest::ExtractAll returns 1 on success, and this names its other result.
constexpr int Failed = 0;

// The corpus is optional: unless QB_CORPUS names a folder with a cab subfolder, the corpus tests
// are skipped.
std::optional<fs::path> CorpusCabinets()
{
    const char* corpus = std::getenv("QB_CORPUS");
    if (corpus == nullptr || !fs::is_directory(fs::path(corpus) / "cab"))
        return std::nullopt;
    return fs::path(corpus) / "cab";
}

struct ExpectedFile {
    std::string name;
    uint32_t size;
    std::string md5; // empty: not published, compared with cabextract instead
};

struct CorpusCase {
    std::string cabinet;
    int error; // CabErrNone when every file extracts
    std::vector<ExpectedFile> files;
};

void PrintTo(const CorpusCase& c, std::ostream* os)
{
    *os << c.cabinet;
}

// Fifty copies of "Hello" make 250 characters, and "!.txt" brings the name to 255.
const std::string LongName = [] {
    std::string name;
    while (name.size() < 250)
        name += "Hello";
    return name + "!.txt";
}();

// Both files in every reserve cabinet are five bytes long. No digests are given for them, so their
// contents are only compared with cabextract and across the eight layouts.
constexpr uint32_t ReserveFileSize = 5;
const std::vector<ExpectedFile> ReserveFiles = {{"test1.txt", ReserveFileSize, ""},
                                                {"test2.txt", ReserveFileSize, ""}};

std::vector<CorpusCase> CorpusCases()
{
    // The two cabinets expected to fail with CabErrBadCompressionType still list files. Those
    // files sit in MSZIP folders and must come out intact, as checked against the given digests.
    std::vector<CorpusCase> cases = {
        {"normal_2files_1folder.cab", CabErrNone, {{"hello.c", 77, ""}, {"welcome.c", 74, ""}}},
        {"normal_255c_filename.cab", CabErrNone, {{LongName, 7, ""}}},
        {"normal_2files_2folders.cab",
         CabErrBadCompressionType,
         {{"mszip1.txt", 31, "59571918d5be925ad8aec9f5d7369cf5"}, {"mszip2.txt", 36, "cb18e329a9effc70aa07a7061844b584"}}},
        {"mszip_lzx_qtm.cab", CabErrBadCompressionType, {{"mszip.txt", 57, "940cba86658fbceb582faecd2b5975d1"}}},
    };
    // Header, folder and data reserves, each present (letter) or absent (dash).
    for (const char* reserve : {"---", "--D", "-F-", "-FD", "H--", "H-D", "HF-", "HFD"})
        cases.push_back({std::string("reserve_") + reserve + ".cab", CabErrNone, ReserveFiles});
    return cases;
}

class CabCrosscheckCorpus : public testing::TestWithParam<CorpusCase> {
protected:
    // Resets the shared in-memory file table so each test starts empty. GTEST_SKIP in SetUp also
    // skips the test body.
    void SetUp() override
    {
        cabtest::Files.Reset();
        const std::optional<fs::path> cabinets = CorpusCabinets();
        if (!cabinets)
            GTEST_SKIP() << "no corpus at $QB_CORPUS/cab";
        folder_ = *cabinets;
    }
    // Resetting again keeps one test's files and counters from carrying over into the next test.
    void TearDown() override { cabtest::Files.Reset(); }

    // Copies the cabinet into the in-memory inputs under its bare name, which is the name
    // ExtractAll is later given. An empty result means the file could not be read.
    void Load(const std::string& cabinet)
    {
        cabtest::Files.inputs[cabinet] = ReadBytes((folder_ / cabinet).string());
        ASSERT_FALSE(cabtest::Files.inputs[cabinet].empty()) << cabinet;
    }
    // The path on disk, for the command line and for cabextract, which both read real files.
    std::string Path(const std::string& cabinet) const { return (folder_ / cabinet).string(); }

    fs::path folder_;
};

TEST_P(CabCrosscheckCorpus, ExtractsPublishedContents)
{
    const CorpusCase& c = GetParam();
    Load(c.cabinet);
    CabError error{};
    const int result = cabtest::ExtractAll(c.cabinet, &error);
    // A cabinet that is expected to fail is still checked file by file afterwards, so the files it
    // did extract must be complete.
    EXPECT_EQ(result, c.error == CabErrNone ? 1 : Failed);
    if (c.error != CabErrNone) {
        EXPECT_EQ(error.code, c.error) << CabErrorName(error.code);
    }
    for (const ExpectedFile& f : c.files) {
        const auto it = cabtest::Files.outputs.find(f.name);
        ASSERT_NE(it, cabtest::Files.outputs.end()) << f.name;
        EXPECT_EQ(it->second.size(), f.size) << f.name;
        if (!f.md5.empty()) {
            EXPECT_EQ(Md5::Hex(it->second), f.md5) << f.name;
        }
    }
    // Whether extraction failed or not, the decoder must have closed every handle and freed every
    // allocation.
    EXPECT_EQ(cabtest::Files.openHandles, 0);
    EXPECT_EQ(cabtest::Files.liveAllocations, 0);
}

TEST_P(CabCrosscheckCorpus, CommandLineMatchesInMemoryExtraction)
{
    const CorpusCase& c = GetParam();
    Load(c.cabinet);
    CabError error{};
    // The in-memory extraction serves as the reference, and the command's files must match it byte
    // for byte.
    cabtest::ExtractAll(c.cabinet, &error);
    TempDir dir;
    const int exit = RunCab({"extract", Path(c.cabinet), "-d", dir / "out"});
    // The command must turn any decoder error into ExitFailure.
    EXPECT_EQ(exit, c.error == CabErrNone ? 0 : ExitFailure);
    for (const ExpectedFile& f : c.files) {
        const fs::path written = dir.path() / "out" / f.name;
        ASSERT_TRUE(fs::is_regular_file(written)) << f.name;
        EXPECT_TRUE(SameBytes(cabtest::Files.outputs[f.name], ReadBytes(written.string()))) << f.name;
    }
    // CRCs are checked only when every file extracts, because qbpack cab test fails on the other
    // cabinets.
    if (c.error == CabErrNone) {
        NamedFiles expected;
        for (const ExpectedFile& f : c.files)
            expected.emplace_back(f.name, cabtest::Files.outputs[f.name]);
        ExpectTestCrcs(Path(c.cabinet), dir.path(), expected);
    }
}

TEST_P(CabCrosscheckCorpus, AgreesWithCabextract)
{
    if (!OnPath("cabextract"))
        GTEST_SKIP() << "cabextract not on PATH";
    const CorpusCase& c = GetParam();
    Load(c.cabinet);
    CabError error{};
    cabtest::ExtractAll(c.cabinet, &error);
    TempDir dir;
    // cabextract's exit status and output are ignored. Only the files it wrote are compared, and
    // only the ones listed for the case.
    Shell("cabextract -q -d " + Quoted(dir / "out") + " " + Quoted(Path(c.cabinet)) + " >/dev/null 2>&1");
    for (const ExpectedFile& f : c.files) {
        const fs::path theirs = dir.path() / "out" / f.name;
        ASSERT_TRUE(fs::is_regular_file(theirs)) << "cabextract did not write " << f.name;
        EXPECT_TRUE(SameBytes(ReadBytes(theirs.string()), cabtest::Files.outputs[f.name])) << f.name;
    }
}

// Test names allow only letters, digits and underscores, so reserve_-FD.cab becomes reserve__FD.
std::string CorpusCaseName(const testing::TestParamInfo<CorpusCase>& info)
{
    std::string name = fs::path(info.param.cabinet).stem().string();
    for (char& ch : name)
        ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Corpus, CabCrosscheckCorpus, testing::ValuesIn(CorpusCases()), CorpusCaseName);

// A plain subclass, so TEST_F can reuse SetUp, TearDown and Load without parameters.
class CabCrosscheckCorpusSingle : public CabCrosscheckCorpus {};

TEST_F(CabCrosscheckCorpusSingle, AllReserveLayoutsGiveTheSameFiles)
{
    std::optional<std::map<std::string, Bytes>> first;
    for (const CorpusCase& c : CorpusCases()) {
        // rfind at position 0 works as a prefix test, so only the reserve cabinets are used.
        if (c.cabinet.rfind("reserve_", 0) != 0)
            continue;
        // Resetting for each cabinet means outputs holds only this cabinet's files.
        cabtest::Files.Reset();
        Load(c.cabinet);
        CabError error{};
        ASSERT_EQ(cabtest::ExtractAll(c.cabinet, &error), 1) << c.cabinet << ": " << CabErrorName(error.code);
        if (!first)
            first = cabtest::Files.outputs;
        else
            EXPECT_EQ(cabtest::Files.outputs, *first) << c.cabinet;
    }
    ASSERT_TRUE(first.has_value());
    // Guards against a pass in which both files come out identical, for example both empty.
    EXPECT_NE((*first)["test1.txt"], (*first)["test2.txt"]);
}

TEST_F(CabCrosscheckCorpusSingle, LongNameFillsTheNameField)
{
    constexpr size_t NameFieldLength = 255;
    EXPECT_EQ(LongName.size(), NameFieldLength);
    Load("normal_255c_filename.cab");
    // The recorder keeps every notification, and the copy-file notifications carry the stored name
    // in str1.
    cabtest::Recorder recorder;
    CabError error{};
    ASSERT_EQ(cabtest::ExtractAll("normal_255c_filename.cab", &error, &recorder), 1) << CabErrorName(error.code);
    std::vector<std::string> copied;
    for (const cabtest::Notification& n : recorder.seen) {
        if (n.type == CabNotifyCopyFile)
            copied.push_back(n.str1);
    }
    EXPECT_EQ(copied, std::vector<std::string>{LongName});
}

TEST_F(CabCrosscheckCorpusSingle, SkippingTheLzxFolderLeavesNoError)
{
    const std::string cabinet = "normal_2files_2folders.cab";
    Load(cabinet);
    cabtest::Recorder recorder;
    // Answering 0 to a copy-file notification skips that file. Names starting with "lzx" are
    // skipped, and everything else gets the standard answer.
    recorder.answer = [](int type, CabNotifyInfo* info) -> intptr_t {
        if (type == CabNotifyCopyFile && std::string(info->str1).rfind("lzx", 0) == 0)
            return 0;
        return cabtest::Recorder::Standard(type, info);
    };
    CabError error{};
    // With no LZX file requested, the run must succeed, unlike the full extraction of this cabinet
    // in the corpus cases.
    EXPECT_EQ(cabtest::ExtractAll(cabinet, &error, &recorder), 1) << CabErrorName(error.code);
    EXPECT_EQ(Md5::Hex(cabtest::Files.outputs["mszip1.txt"]), "59571918d5be925ad8aec9f5d7369cf5");
    EXPECT_EQ(Md5::Hex(cabtest::Files.outputs["mszip2.txt"]), "cb18e329a9effc70aa07a7061844b584");
    EXPECT_EQ(cabtest::Files.outputs.count("lzx1.txt"), 0u);
}

TEST_F(CabCrosscheckCorpusSingle, QuantumFolderExtractsWhenLzxIsSkipped)
{
    const std::string cabinet = "mszip_lzx_qtm.cab";
    Load(cabinet);
    cabtest::Recorder recorder;
    // Only lzx.txt is skipped, so the MSZIP and Quantum folders must both decode.
    recorder.answer = [](int type, CabNotifyInfo* info) -> intptr_t {
        if (type == CabNotifyCopyFile && std::string(info->str1) == "lzx.txt")
            return 0;
        return cabtest::Recorder::Standard(type, info);
    };
    CabError error{};
    const int result = cabtest::ExtractAll(cabinet, &error, &recorder);
    ASSERT_EQ(result, 1) << CabErrorName(error.code);
    EXPECT_EQ(Md5::Hex(cabtest::Files.outputs["mszip.txt"]), "940cba86658fbceb582faecd2b5975d1");
    EXPECT_EQ(Md5::Hex(cabtest::Files.outputs["qtm.txt"]), "98fcfa4962a0f169a3c7fdbcb445cf17");
    EXPECT_EQ(cabtest::Files.outputs.count("lzx.txt"), 0u);
}

TEST_F(CabCrosscheckCorpusSingle, BadSignatureIsNotACabinet)
{
    const std::string cabinet = "bad_signature.cab";
    Load(cabinet);
    CabError error{};
    // Checks detection first, through the low-level API with in-memory I/O; CabDecoderIsCabinet
    // returning 0 means the data is not a cabinet.
    CabDecoder* decoder = cabtest::CreateMemoryDecoder(&error);
    ASSERT_NE(decoder, nullptr);
    const intptr_t file = cabtest::MemoryInput(cabinet);
    CabinetInfo info{};
    EXPECT_EQ(CabDecoderIsCabinet(decoder, file, &info), 0);
    cabtest::MemoryClose(file);
    CabDecoderDestroy(decoder);

    EXPECT_EQ(cabtest::ExtractAll(cabinet, &error), Failed);
    EXPECT_EQ(error.code, CabErrNotCabinet) << CabErrorName(error.code);
    EXPECT_TRUE(cabtest::Files.outputs.empty());

    TempDir dir;
    EXPECT_EQ(RunCab({"extract", Path(cabinet), "-d", dir / "out"}), ExitFailure);
}

TEST(CabCrosscheckMd5, KnownDigests)
{
    // The inputs are empty, "abc" and the 80-digit string. The last one needs two chunks: 80 bytes
    // plus the 0x80 byte are padded to 120, and the 8 length bytes bring the total to 128.
    EXPECT_EQ(Md5::Hex({}), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(Md5::Hex({'a', 'b', 'c'}), "900150983cd24fb0d6963f7d28e17f72");
    const std::string longer = "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
    EXPECT_EQ(Md5::Hex(Bytes(longer.begin(), longer.end())), "57edf4a22be3c955ac49da2e2107b67a");
}

enum class GcabMethod { Stored, Mszip };

void PrintTo(GcabMethod method, std::ostream* os)
{
    *os << (method == GcabMethod::Mszip ? "gcab -z" : "gcab");
}

class CabCrosscheckGcab : public testing::TestWithParam<std::tuple<Input, GcabMethod>> {};

TEST_P(CabCrosscheckGcab, ExtractsTheOriginals)
{
    if (!OnPath("gcab"))
        GTEST_SKIP() << "gcab not on PATH";
    const auto [input, method] = GetParam();
    const NamedFiles files = Find(input).make();
    TempDir dir;
    const fs::path in = dir.path() / "in";
    WriteTree(in, files);
    const std::string cabinet = dir / "gcab.cab";
    // gcab runs inside the input folder and is given relative names, so the cabinet stores only
    // the relative paths. -z asks for MSZIP; without it, data is stored.
    std::string command = "cd " + Quoted(in.string()) + " && gcab -c " +
                          (method == GcabMethod::Mszip ? "-z " : "") + Quoted(cabinet);
    for (const auto& [name, bytes] : files)
        command += " " + Quoted(name);
    ASSERT_EQ(Shell(command + " >/dev/null"), 0) << command;

    EXPECT_EQ(RunCab({"extract", cabinet, "-d", dir / "out"}), 0);
    ExpectFolderHolds(dir.path() / "out", files, "qbpack cab extract");
    // gcab keeps the relative folder names, with backslashes.
    ExpectTestCrcs(cabinet, dir.path(), files);
}

INSTANTIATE_TEST_SUITE_P(Inputs, CabCrosscheckGcab,
                         testing::Combine(testing::ValuesIn(AllInputs()),
                                          testing::Values(GcabMethod::Stored, GcabMethod::Mszip)),
                         [](const auto& info) {
                             return std::string(Find(std::get<0>(info.param)).name) +
                                    (std::get<1>(info.param) == GcabMethod::Mszip ? "_Mszip" : "_Stored");
                         });

// Builds a one-folder MSZIP cabinet from the files under their backslash names. blocks receives
// the data blocks so the caller can inspect them, and level is passed on to MszipBlocks.
cabtest::Cabinet HistoryCabinet(const NamedFiles& files, int level, std::vector<cabtest::DataBlock>* blocks)
{
    NamedFiles stored;
    for (const auto& [name, bytes] : files)
        stored.emplace_back(StoredName(name), bytes);
    cabtest::FolderContent content = cabtest::PackFiles(stored);
    *blocks = cabtest::MszipBlocks(content.data, level);
    cabtest::Cabinet cabinet;
    cabinet.folders.push_back({cabtest::MethodMszip, *blocks});
    cabinet.files = std::move(content.files);
    return cabinet;
}

// A block that cannot be inflated alone proves the decoder's history is used.
bool DecodesAlone(const cabtest::DataBlock& block)
{
    // Each MSZIP block starts with a two-byte signature before the deflate data, so inflation
    // starts just after it.
    constexpr size_t MszipSignatureSize = 2;
    z_stream z{};
    // A negative window size makes zlib read raw deflate data, with no zlib header.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
        return false;
    Bytes out(cabtest::BlockSize);
    z.next_in = const_cast<Bytef*>(block.data.data() + MszipSignatureSize);
    z.avail_in = static_cast<uInt>(block.data.size() - MszipSignatureSize);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int status = inflate(&z, Z_FINISH);
    inflateEnd(&z);
    // Only a decode that runs to the end of the stream counts, and a match reaching back before
    // the start of the block cannot get there.
    return status == Z_STREAM_END;
}

constexpr std::array<int, 3> HistoryLevels = {1, 6, 9};

class CabCrosscheckHistory : public testing::TestWithParam<std::tuple<Input, int>> {};

TEST_P(CabCrosscheckHistory, ExtractsTheOriginals)
{
    const auto [input, level] = GetParam();
    const InputCase& c = Find(input);
    const NamedFiles files = c.make();
    std::vector<cabtest::DataBlock> blocks;
    const cabtest::Cabinet cabinet = HistoryCabinet(files, level, &blocks);
    // Only inputs marked reachesBack must prove this: at least one of their blocks must need
    // earlier blocks to decode.
    if (c.reachesBack) {
        EXPECT_FALSE(std::all_of(blocks.begin(), blocks.end(), DecodesAlone))
            << "no block refers back, so the history is not exercised";
    }

    TempDir dir;
    const std::string path = dir / "history.cab";
    WriteBytes(path, cabtest::Serialize(cabinet));
    EXPECT_EQ(RunCab({"extract", path, "-d", dir / "ours"}), 0);
    ExpectFolderHolds(dir.path() / "ours", files, "qbpack cab extract");
    ExpectTestCrcs(path, dir.path(), files);

    // If cabextract is missing, this test still passes without being skipped, unlike the Quantum
    // test.
    if (OnPath("cabextract")) {
        const std::string command = "cabextract -q -d " + Quoted(dir / "theirs") + " " + Quoted(path);
        EXPECT_EQ(Shell(command + " >/dev/null"), 0) << command;
        ExpectFolderHolds(dir.path() / "theirs", files, "cabextract");
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, CabCrosscheckHistory,
                         testing::Combine(testing::ValuesIn(AllInputs()), testing::ValuesIn(HistoryLevels)),
                         [](const auto& info) {
                             return std::string(Find(std::get<0>(info.param)).name) + "_Level" +
                                    std::to_string(std::get<1>(info.param));
                         });

struct QuantumCase {
    Input input;
    int windowBits;
};

void PrintTo(const QuantumCase& c, std::ostream* os)
{
    *os << Find(c.input).name << " at window " << c.windowBits;
}

// Every input at the smallest, a middle and the largest window; the large
// ones, which take long to compress, at fewer.
std::vector<QuantumCase> QuantumCases()
{
    std::vector<QuantumCase> cases;
    for (const InputCase& c : Inputs()) {
        // LargeMixed is tried only at window 21 and Text skips window 10; the other seven inputs
        // get all three windows, which makes 24 cases in all.
        if (c.input == Input::LargeMixed) {
            cases.push_back({c.input, 21});
            continue;
        }
        for (int bits : {10, 15, 21}) {
            if (c.input != Input::Text || bits != 10)
                cases.push_back({c.input, bits});
        }
    }
    return cases;
}

class CabCrosscheckQuantum : public testing::TestWithParam<QuantumCase> {};

TEST_P(CabCrosscheckQuantum, OursAndCabextractReadOurCabinets)
{
    const QuantumCase& q = GetParam();
    const NamedFiles files = Find(q.input).make();
    TempDir dir;
    const fs::path in = dir.path() / "in";
    WriteTree(in, files);
    const std::string cabinet = dir / "quantum.cab";
    // "quantum:" followed by a number selects Quantum with the window given in bits.
    ASSERT_EQ(RunCab({"create", "--quiet", "--method", "quantum:" + std::to_string(q.windowBits), "-o", cabinet,
                      in.string()}),
              0);

    EXPECT_EQ(RunCab({"extract", cabinet, "-d", dir / "ours"}), 0);
    ExpectFolderHolds(dir.path() / "ours", files, "qbpack cab extract");
    ExpectTestCrcs(cabinet, dir.path(), files);

    // The skip comes after the checks on our own extractor, so their results still count when
    // cabextract is missing.
    if (!OnPath("cabextract"))
        GTEST_SKIP() << "cabextract not on PATH";
    const std::string command = "cabextract -q -d " + Quoted(dir / "theirs") + " " + Quoted(cabinet);
    EXPECT_EQ(Shell(command + " >/dev/null"), 0) << command;
    ExpectFolderHolds(dir.path() / "theirs", files, "cabextract");
}

INSTANTIATE_TEST_SUITE_P(Inputs, CabCrosscheckQuantum, testing::ValuesIn(QuantumCases()), [](const auto& info) {
    return std::string(Find(info.param.input).name) + "_Window" + std::to_string(info.param.windowBits);
});

} // namespace
