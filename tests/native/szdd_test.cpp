// The SZDD codec against a plain ring decoder written here from the format's
// rules, against mscompress and msexpand run as black boxes, and against
// hostile input. Every buffer handed to the codec is a heap block of exactly
// its size, so that the sanitizer sees any access past it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "native/shell.h"
#include "native/temp_dir.h"
#include "startup/szdd.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Ring positions are 12 bits wide, the low byte of a match plus the high nibble of its second
// byte, so 4096 slots and every index taken modulo this.
constexpr uint32_t RingSize = 4096;
// The first output byte lands in slot 4080, 16 slots before the ring wraps to slot 0.
constexpr uint32_t RingStart = RingSize - 16;
// A match's length nibble stores length minus 3, so nibble 0..15 gives lengths 3..18.
constexpr uint32_t MinMatch = 3;
constexpr uint32_t MaxMatch = 18;
// The expanded size sits little-endian in header bytes 10..13, as Header and SetStatedSize write
// it.
constexpr size_t SizeOffset = 10;
// Bytes 0..8 before this one are fixed, and RejectsWhatIsNotSzdd flips each of them, while this
// byte may hold any value.
constexpr size_t NameCharOffset = 9;

// mscompress writes wrong data bytes for inputs shorter than this (the
// header's size stays right), and one stray literal for an empty input.
constexpr size_t MscompressShortest = 16;

// A heap block of exactly the requested size with no slack, so any codec access one byte past
// either end leaves the allocation.
class Exact {
public:
    explicit Exact(size_t size) : size_(size), data_(new uint8_t[size]) {}
    explicit Exact(const Bytes& bytes) : Exact(bytes.size())
    {
        std::copy(bytes.begin(), bytes.end(), data_.get());
    }

    uint8_t* data() { return data_.get(); }
    // Narrowed to 32 bits because the codec takes 32-bit lengths; every size used here fits.
    uint32_t size() const { return static_cast<uint32_t>(size_); }
    Bytes bytes() const { return Bytes(data_.get(), data_.get() + size_); }

private:
    size_t size_;
    std::unique_ptr<uint8_t[]> data_;
};

// One encoder work area shared by every Compress call in the process, allocated on first use and
// kept until exit.
SzddEncoderWork* Work()
{
    static const std::unique_ptr<SzddEncoderWork> work(new SzddEncoderWork);
    return work.get();
}

// The output block is exactly SzddBound bytes, so a write beyond the bound is caught. The result
// is cut to the count returned, and that count is checked non-fatally to lie between the header
// size and the bound.
Bytes Compress(const Bytes& in, uint8_t lastNameChar = 0)
{
    Exact src(in);
    Exact out(SzddBound(src.size()));
    const uint32_t written = SzddCompress(src.data(), src.size(), out.data(), lastNameChar, Work());
    EXPECT_GE(written, SzddHeaderSize);
    EXPECT_LE(written, out.size());
    Bytes file = out.bytes();
    file.resize(written);
    return file;
}

// The output block is exactly outSize, so the decoder cannot write past the size it was given. Any
// failure report from SzddExpand becomes nullopt.
std::optional<Bytes> Expand(const Bytes& file, uint32_t outSize)
{
    Exact src(file);
    Exact out(outSize);
    if (!SzddExpand(src.data(), src.size(), out.data(), outSize))
        return std::nullopt;
    return out.bytes();
}

// The size comes from the codec's own header check, so nullopt means the header was rejected, not
// that the size is zero.
std::optional<uint32_t> StatedSize(const Bytes& file)
{
    Exact src(file);
    uint32_t expanded = 0;
    if (!SzddExpandedSize(src.data(), src.size(), &expanded))
        return std::nullopt;
    return expanded;
}

// Uses the header's size field as the output size, so a wrong field shows up as a failed expand
// and not as cut or padded output.
std::optional<Bytes> ExpandAsStated(const Bytes& file)
{
    const std::optional<uint32_t> size = StatedSize(file);
    if (!size)
        return std::nullopt;
    return Expand(file, *size);
}

// Builds the 14-byte header by hand: four letters, four fixed bytes, 'A', the name character, then
// the size. For example, 1000 = 0x3E8 ends as E8 03 00 00.
Bytes Header(uint32_t size, uint8_t lastNameChar = 0)
{
    Bytes h = {'S', 'Z', 'D', 'D', 0x88, 0xF0, 0x27, 0x33, 'A', lastNameChar, 0, 0, 0, 0};
    // Byte i holds bits 8i..8i+7 of the size.
    for (int i = 0; i < 4; ++i)
        h[SizeOffset + i] = static_cast<uint8_t>(size >> (8 * i));
    return h;
}

// Rewrites only the size field of an existing file, which must already have a full header.
void SetStatedSize(Bytes& file, uint32_t size)
{
    for (int i = 0; i < 4; ++i)
        file[SizeOffset + i] = static_cast<uint8_t>(size >> (8 * i));
}

// The format read literally: a ring of spaces written from RingStart on,
// each match copied through the ring one byte at a time. `whole` is false
// when the data ends inside a match's two bytes.
struct RingResult {
    // Every byte decoded, in order, including the bytes from a final match that ran past a stated
    // size.
    Bytes out;
    bool whole = true;
};

// Reads from the end of the header until the bytes run out and never looks at the stated size.
// Each flag byte governs up to eight items, bit 0 first, and a set bit means a literal.
RingResult RingExpand(const Bytes& file)
{
    RingResult r;
    // Filled with spaces before the first item, so early matches can copy spaces the input never
    // held.
    uint8_t ring[RingSize];
    std::memset(ring, ' ', sizeof ring);
    uint32_t write = RingStart;
    // Each output byte goes both to the result and into the ring, so later matches can copy it.
    auto put = [&](uint8_t c) {
        r.out.push_back(c);
        ring[write] = c;
        write = (write + 1) % RingSize;
    };
    size_t at = SzddHeaderSize;
    while (at < file.size()) {
        const uint8_t flags = file[at++];
        // Stops when the data ends, even with flag bits left over, so a group cut after a whole
        // item still counts as whole.
        for (int bit = 0; bit < 8 && at < file.size(); ++bit) {
            if (flags & (1u << bit)) {
                put(file[at++]);
                continue;
            }
            // A match needs two bytes; a lone byte left at the end marks the stream as cut inside
            // a match.
            if (at + 1 >= file.size()) {
                r.whole = false;
                return r;
            }
            // For example, bytes 34 52 (hex) give position 0x534 and length 2 + 3 = 5.
            const uint32_t pos = file[at] | ((file[at + 1] & 0xF0u) << 4);
            const uint32_t length = (file[at + 1] & 0x0Fu) + MinMatch;
            at += 2;
            // Copying one byte at a time while put writes lets a match overlap its own output:
            // from slot write - 1 with length 18 it repeats the last byte 18 times.
            for (uint32_t k = 0; k < length; ++k)
                put(ring[(pos + k) % RingSize]);
        }
    }
    return r;
}

// Hand-made streams: literals and matches named by absolute ring position.
struct Item {
    bool literal;
    uint8_t byte;
    uint32_t pos;
    uint32_t length;
};

Item Lit(uint8_t byte)
{
    return {true, byte, 0, 0};
}

Item Copy(uint32_t pos, uint32_t length)
{
    return {false, 0, pos, length};
}

// Inverse of RingExpand's parsing: a zero flag byte is reserved for each group of eight items, and
// its bits are set as literals are appended.
Bytes Stream(const std::vector<Item>& items)
{
    Bytes data;
    for (size_t group = 0; group < items.size(); group += 8) {
        const size_t flagAt = data.size();
        data.push_back(0);
        for (size_t j = group; j < std::min(items.size(), group + 8); ++j) {
            const Item& it = items[j];
            if (it.literal) {
                data[flagAt] |= static_cast<uint8_t>(1u << (j - group));
                data.push_back(it.byte);
            } else {
                // Only the low 12 bits of pos survive. For example, RingStart + 19 = 4099 is
                // written as slot 3.
                data.push_back(static_cast<uint8_t>(it.pos));
                // The high nibble of the position goes into the top four bits and length minus 3
                // into the bottom four. Copy(4080, 18) gives bytes F0 FF.
                data.push_back(static_cast<uint8_t>(((it.pos >> 4) & 0xF0) | (it.length - MinMatch)));
            }
        }
    }
    return data;
}

// The stated size is passed separately, so tests can give a wrong size to well-formed data.
Bytes WithHeader(const Bytes& data, uint32_t stated)
{
    Bytes file = Header(stated);
    file.insert(file.end(), data.begin(), data.end());
    return file;
}

// Matches found by the encoder, as distances back from the output position.
std::vector<uint32_t> MatchDistances(const Bytes& file)
{
    std::vector<uint32_t> distances;
    uint32_t n = 0;
    size_t at = SzddHeaderSize;
    while (at < file.size()) {
        const uint8_t flags = file[at++];
        for (int bit = 0; bit < 8 && at < file.size(); ++bit) {
            if (flags & (1u << bit)) {
                ++at;
                ++n;
                continue;
            }
            const uint32_t pos = file[at] | ((file[at + 1] & 0xF0u) << 4);
            distances.push_back(((RingStart + n - pos - 1) % RingSize) + 1);
            n += (file[at + 1] & 0x0Fu) + MinMatch;
            at += 2;
        }
    }
    return distances;
}

// Inputs, made the same on every run. The engine's raw output is used, as
// the library's distributions may differ between implementations.
Bytes RandomBytes(size_t size, uint32_t seed)
{
    // Each byte is the low 8 bits of a raw 32-bit draw.
    std::mt19937 rng(seed);
    Bytes b(size);
    for (uint8_t& c : b)
        c = static_cast<uint8_t>(rng());
    return b;
}

// Pseudo-English made from the word list, wrapped before column 72 with CRLF line ends, with a
// capital letter after each full stop.
Bytes Text(size_t size, uint32_t seed)
{
    static const char* const words[] = {
        "the", "of", "and", "to", "a", "in", "is", "that", "for", "it", "as", "with", "was", "on", "be", "by",
        "this", "are", "or", "from", "at", "which", "an", "not", "have", "file", "setup", "install", "program",
        "directory", "windows", "system", "user", "license", "version", "software", "copy", "files", "will",
        "may", "any", "you", "your", "all", "other", "such", "under", "terms", "use", "data", "must", "when",
        "before", "after", "each", "package", "configuration", "registry", "service", "settings", "default",
        "folder", "temporary", "running", "computer", "restart", "warranty", "without", "provided",
        "including", "limited", "distribution", "permission", "notice", "following", "conditions", "source",
        "binary", "forms", "modification", "redistribution", "retain", "above", "copyright", "disclaimer",
        "documentation", "materials", "products", "derived", "specific", "prior", "written", "implied",
        "merchantability", "fitness", "particular", "purpose", "event", "shall", "liable", "damages",
        "however", "caused", "theory", "liability", "whether", "contract", "strict", "negligence", "arising",
        "way", "out", "even", "if", "advised", "possibility", "such", "damage", "library", "driver", "network"};
    constexpr size_t count = sizeof words / sizeof words[0];
    std::mt19937 rng(seed);
    std::string s;
    size_t column = 0;
    bool capital = true;
    while (s.size() < size) {
        // The product of two draws below count, divided by count, is again below count but favours
        // small indices, so the early words repeat most.
        const size_t index = static_cast<size_t>(rng() % count) * (rng() % count) / count;
        std::string word = words[index];
        if (capital)
            word[0] = static_cast<char>(word[0] - 'a' + 'A');
        capital = false;
        if (column + word.size() > 72) {
            s += "\r\n";
            column = 0;
        } else if (column > 0) {
            s += ' ';
            ++column;
        }
        s += word;
        column += word.size();
        // Of 40 marks, 0..2 end a sentence (0 also adds a blank line), 3..5 add a comma, and the
        // rest add nothing.
        const uint32_t mark = rng() % 40;
        if (mark < 3) {
            s += '.';
            capital = true;
            if (mark == 0) {
                s += "\r\n\r\n";
                column = 0;
            }
        } else if (mark < 6) {
            s += ',';
        }
    }
    // The loop overshoots by up to one word and its punctuation, so the text is cut to size,
    // possibly mid-word.
    s.resize(size);
    return Bytes(s.begin(), s.end());
}

// Runs of 1..5000 copies of one byte. The byte is 0 when the first draw is divisible by 4,
// otherwise the low byte of another draw. The last run is clipped so the size is exact.
Bytes Runs(size_t size, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes b;
    while (b.size() < size) {
        const uint8_t c = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng());
        const size_t length = 1 + rng() % 5000;
        b.insert(b.end(), std::min(length, size - b.size()), c);
    }
    return b;
}

// Each pattern of period 1 to 20 repeated, so that matches copy bytes they
// have just written.
Bytes Periods()
{
    // Periods 1..20, each repeated for 100 + period bytes: 2000 + 210 = 2210 bytes in all.
    std::mt19937 rng(7);
    Bytes b;
    for (size_t period = 1; period <= 20; ++period) {
        Bytes pattern(period);
        for (uint8_t& c : pattern)
            c = static_cast<uint8_t>(rng());
        for (size_t i = 0; i < 100 + period; ++i)
            b.push_back(pattern[i % period]);
    }
    return b;
}

// A random block repeated at `distance`: found while it is in reach.
Bytes RepeatedAt(size_t distance)
{
    // Seeded by the distance, so each distance gets its own block. There are three copies, 3 ×
    // distance bytes in all.
    const Bytes block = RandomBytes(distance, static_cast<uint32_t>(distance));
    Bytes b;
    for (int i = 0; i < 3; ++i)
        b.insert(b.end(), block.begin(), block.end());
    return b;
}

// Bytes that are never spaces, then spaces: near the start they match the
// ring's initial spaces, which the output reaches for a while.
Bytes SpacesAfter(size_t lead)
{
    // Any space in the lead becomes 'x'. After n output bytes, 4096 - n ring slots still hold
    // their first spaces: 96 after 4000 bytes, none after 4100.
    Bytes b = RandomBytes(lead, static_cast<uint32_t>(lead));
    for (uint8_t& c : b) {
        if (c == ' ')
            c = 'x';
    }
    b.insert(b.end(), 60, ' ');
    return b;
}

std::optional<Bytes> FileBytes(const std::string& path)
{
    // The error-code overload returns false for a missing path instead of throwing.
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return std::nullopt;
    return ReadBytes(path);
}

Bytes Concat(const Bytes& a, const Bytes& b)
{
    Bytes c = a;
    c.insert(c.end(), b.begin(), b.end());
    return c;
}

struct Input {
    std::string name;
    // Returns nullopt when the input cannot be made on this machine, and SetUp then skips the
    // test.
    std::function<std::optional<Bytes>()> make;
};

// Built once. The sizes 4080, 4096 and 4097 straddle RingStart and the ring size, the RepeatAt
// distances straddle the 4079 reach that ReachesBackAsFarAsMscompress expects, and the SpacesAfter
// leads straddle the point where the last initial spaces are overwritten.
const std::vector<Input>& Inputs()
{
    static const std::vector<Input> inputs = {
        {"Empty", [] { return Bytes{}; }},
        {"OneByte", [] { return Bytes{'x'}; }},
        {"TwoBytes", [] { return Bytes{'x', 'y'}; }},
        {"ShortText", [] { return Text(15, 1); }},
        {"SixteenBytes", [] { return Text(16, 1); }},
        {"OneSpace", [] { return Bytes{' '}; }},
        {"AllSpaces", [] { return Bytes(20000, ' '); }},
        {"LeadingSpaces", [] { return Concat(Bytes(300, ' '), Text(3000, 2)); }},
        {"Text4080", [] { return Text(4080, 3); }},
        {"Text4096", [] { return Text(4096, 3); }},
        {"Text4097", [] { return Text(4097, 3); }},
        {"Random4080", [] { return RandomBytes(4080, 4); }},
        {"Random4096", [] { return RandomBytes(4096, 4); }},
        {"Random4097", [] { return RandomBytes(4097, 4); }},
        {"Text", [] { return Text(200000, 5); }},
        {"BinLs", [] { return FileBytes("/bin/ls"); }},
        {"Random", [] { return RandomBytes(65536, 6); }},
        {"Zeros", [] { return Bytes(100000, 0); }},
        {"LongRuns", [] { return Runs(200000, 8); }},
        {"Periods", [] { return Periods(); }},
        {"RepeatAt4000", [] { return RepeatedAt(4000); }},
        {"RepeatAt4078", [] { return RepeatedAt(4078); }},
        {"RepeatAt4079", [] { return RepeatedAt(4079); }},
        {"RepeatAt4080", [] { return RepeatedAt(4080); }},
        {"RepeatAt4095", [] { return RepeatedAt(4095); }},
        {"RepeatAt4096", [] { return RepeatedAt(4096); }},
        {"RepeatAt4097", [] { return RepeatedAt(4097); }},
        {"SpacesAfter4000", [] { return SpacesAfter(4000); }},
        {"SpacesAfter4060", [] { return SpacesAfter(4060); }},
        {"SpacesAfter4062", [] { return SpacesAfter(4062); }},
        {"SpacesAfter4070", [] { return SpacesAfter(4070); }},
        {"SpacesAfter4079", [] { return SpacesAfter(4079); }},
        {"SpacesAfter4100", [] { return SpacesAfter(4100); }},
        {"TextThenRandom", [] { return Concat(Text(5000, 9), RandomBytes(5000, 9)); }},
    };
    return inputs;
}

// An unknown name throws, which fails the test instead of testing an empty input.
const Input& Find(const std::string& name)
{
    for (const Input& input : Inputs()) {
        if (input.name == name)
            return input;
    }
    throw std::runtime_error("no input " + name);
}

// Table order. The names become test-name suffixes, so each must stay a valid identifier.
std::vector<std::string> InputNames()
{
    std::vector<std::string> names;
    for (const Input& input : Inputs())
        names.push_back(input.name);
    return names;
}

// mscompress writes NAME_ beside NAME.
std::optional<Bytes> Mscompress(const Bytes& in)
{
    // mscompress runs inside the temporary folder via cd, so NAME_ is written there. A nonzero
    // exit or a missing output gives nullopt.
    TempDir dir;
    WriteBytes(dir / "data.bin", in);
    if (Shell("cd " + Quoted(dir.path().string()) + " && mscompress data.bin >/dev/null 2>&1") != 0)
        return std::nullopt;
    return FileBytes(dir / "data.bin_");
}

// msexpand reads standard input to standard output when given no names.
std::optional<Bytes> Msexpand(const Bytes& file)
{
    TempDir dir;
    WriteBytes(dir / "data.bi_", file);
    // Both paths are shell-quoted because the temporary path comes from the environment.
    const std::string command = "msexpand < " + Quoted(dir / "data.bi_") + " > " + Quoted(dir / "data.bin") + " 2>/dev/null";
    if (Shell(command) != 0)
        return std::nullopt;
    return FileBytes(dir / "data.bin");
}

class SzddInputs : public testing::TestWithParam<std::string> {
protected:
    // GTEST_SKIP inside SetUp skips the test body as well.
    void SetUp() override
    {
        std::optional<Bytes> made = Find(GetParam()).make();
        if (!made)
            GTEST_SKIP() << GetParam() << " is not on this machine";
        input_ = std::move(*made);
    }

    Bytes input_;
};

TEST_P(SzddInputs, RoundTrips)
{
    const Bytes file = Compress(input_);
    ASSERT_LE(file.size(), SzddBound(static_cast<uint32_t>(input_.size())));
    EXPECT_EQ(StatedSize(file), input_.size());
    const std::optional<Bytes> back = ExpandAsStated(file);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == input_);
}

TEST_P(SzddInputs, RingDecoderReadsOurs)
{
    const RingResult ring = RingExpand(Compress(input_));
    EXPECT_TRUE(ring.whole);
    EXPECT_TRUE(ring.out == input_);
}

// The codec must be told the exact decoded length: one byte more or one byte less both fail. The
// smaller size is only tried for a non-empty input, since size - 1 would wrap.
TEST_P(SzddInputs, ExpandsOnlyToTheExactSize)
{
    const Bytes file = Compress(input_);
    const uint32_t size = static_cast<uint32_t>(input_.size());
    EXPECT_FALSE(Expand(file, size + 1).has_value());
    if (size > 0) {
        EXPECT_FALSE(Expand(file, size - 1).has_value());
    }
}

TEST_P(SzddInputs, MsexpandReadsOurs)
{
    if (!OnPath("msexpand"))
        GTEST_SKIP() << "msexpand not on PATH";
    const std::optional<Bytes> theirs = Msexpand(Compress(input_));
    ASSERT_TRUE(theirs.has_value());
    EXPECT_TRUE(*theirs == input_);
}

// The size field is always checked. Content is compared only from 16 bytes up, and otherwise the
// three decoders must agree on whatever mscompress wrote.
TEST_P(SzddInputs, WeReadMscompress)
{
    if (!OnPath("mscompress"))
        GTEST_SKIP() << "mscompress not on PATH";
    const std::optional<Bytes> file = Mscompress(input_);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(StatedSize(*file), input_.size());
    if (input_.size() >= MscompressShortest) {
        const std::optional<Bytes> ours = ExpandAsStated(*file);
        ASSERT_TRUE(ours.has_value());
        EXPECT_TRUE(*ours == input_);
    }
    // Whatever mscompress wrote, both decoders read it alike.
    const RingResult ring = RingExpand(*file);
    ASSERT_TRUE(ring.whole);
    // Sized by what the ring decoder produced, not by the header, because short mscompress files
    // state the right size over wrong data.
    const std::optional<Bytes> ours = Expand(*file, static_cast<uint32_t>(ring.out.size()));
    ASSERT_TRUE(ours.has_value());
    EXPECT_TRUE(*ours == ring.out);
    if (OnPath("msexpand")) {
        const std::optional<Bytes> theirs = Msexpand(*file);
        ASSERT_TRUE(theirs.has_value());
        EXPECT_TRUE(*theirs == ring.out);
    }
}

// Each test is named after its input's name.
INSTANTIATE_TEST_SUITE_P(Table, SzddInputs, testing::ValuesIn(InputNames()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

TEST(SzddCompress, WritesTheHeader)
{
    const Bytes file = Compress(Text(1000, 1), 'x');
    ASSERT_GE(file.size(), SzddHeaderSize);
    const Bytes expected = Header(1000, 'x');
    // The whole header must equal the hand-built one, with size 1000 and name character 'x'.
    EXPECT_TRUE(Bytes(file.begin(), file.begin() + SzddHeaderSize) == expected);
    EXPECT_EQ(file[NameCharOffset], 'x');
}

TEST(SzddCompress, EmptyIsTheHeaderAlone)
{
    // An empty input gives no flag byte at all, only the header.
    const Bytes file = Compress({});
    EXPECT_TRUE(file == Header(0));
    EXPECT_TRUE(Expand(file, 0).has_value());
}

TEST(SzddCompress, Bound)
{
    // These values agree with header + n + ceil(n / 8), all literals plus one flag byte per eight:
    // 9 bytes need 9 + 2.
    EXPECT_EQ(SzddBound(0), SzddHeaderSize);
    EXPECT_EQ(SzddBound(1), SzddHeaderSize + 2);
    EXPECT_EQ(SzddBound(8), SzddHeaderSize + 9);
    EXPECT_EQ(SzddBound(9), SzddHeaderSize + 11);
    // A bound that no longer fits in 32 bits is reported as 0, and compressing that size returns 0
    // without reading the null source.
    EXPECT_EQ(SzddBound(0xFFFFFFFFu), 0u);
    uint8_t out[1] = {};
    EXPECT_EQ(SzddCompress(nullptr, 0xFFFFFFFFu, out, 0, Work()), 0u);
}

TEST(SzddCompress, IncompressibleDataMeetsTheBound)
{
    for (uint32_t size : {1u, 7u, 8u, 9u, 100u, 4096u, 65536u}) {
        // Each size's random input is seeded by that size, so failures repeat.
        const Bytes in = RandomBytes(size, size);
        const Bytes file = Compress(in);
        EXPECT_LE(file.size(), SzddBound(size)) << size;
        EXPECT_EQ(ExpandAsStated(file), in) << size;
    }
}

TEST(SzddCompress, SpacesMatchTheInitialRing)
{
    const Bytes in(20000, ' ');
    const Bytes file = Compress(in);
    // Every item a longest match, the first one included.
    const size_t matches = (in.size() + MaxMatch - 1) / MaxMatch;
    EXPECT_LE(file.size(), SzddHeaderSize + 2 * matches + (matches + 7) / 8);
    EXPECT_EQ(file[SzddHeaderSize] & 1, 0) << "the first item is a match";
}

TEST(SzddCompress, ReachesBackAsFarAsMscompress)
{
    // Each block repeats at exactly that distance, so a match at that distance must appear, and
    // the file must stay under two of the three copies.
    for (size_t distance : {4000u, 4078u, 4079u}) {
        const Bytes file = Compress(RepeatedAt(distance));
        const std::vector<uint32_t> d = MatchDistances(file);
        EXPECT_NE(std::count(d.begin(), d.end(), distance), 0) << distance;
        EXPECT_LT(file.size(), 2 * distance) << distance;
    }
    // Beyond 4079 the block is out of reach, and no match may claim a longer distance.
    for (size_t distance : {4080u, 4096u}) {
        for (uint32_t d : MatchDistances(Compress(RepeatedAt(distance))))
            EXPECT_LE(d, 4079u) << distance;
    }
}

// 1 MiB of text from a fixed seed, so the measured ratios below stay comparable.
Bytes LargeText()
{
    return Text(1 << 20, 11);
}

TEST(SzddCompress, CompressesTextAtLeastAsWellAsMscompress)
{
    const Bytes text = LargeText();
    const Bytes ours = Compress(text);
    EXPECT_EQ(ExpandAsStated(ours), text);
    // Measured: ours 35.9%, mscompress 37.2% of this text.
    EXPECT_LT(ours.size(), text.size() * 365 / 1000);
    if (!OnPath("mscompress"))
        GTEST_SKIP() << "mscompress not on PATH; compared with a fixed ratio only";
    const std::optional<Bytes> theirs = Mscompress(text);
    ASSERT_TRUE(theirs.has_value());
    EXPECT_LE(ours.size(), theirs->size());
    std::printf("1 MB text: ours %zu bytes, mscompress %zu bytes\n", ours.size(), theirs->size());
}

TEST(SzddExpandedSize, RejectsWhatIsNotSzdd)
{
    const Bytes good = Compress(Text(500, 2));
    EXPECT_EQ(StatedSize(good), 500u);
    uint32_t size = 0;
    EXPECT_FALSE(SzddExpandedSize(nullptr, 0, &size));
    // Every prefix shorter than a header fails both the size query and the expand.
    for (size_t cut = 0; cut < SzddHeaderSize; ++cut) {
        const Bytes head(good.begin(), good.begin() + cut);
        EXPECT_FALSE(StatedSize(head).has_value()) << cut;
        EXPECT_FALSE(Expand(head, 500).has_value()) << cut;
    }
    EXPECT_TRUE(StatedSize(Bytes(good.begin(), good.begin() + SzddHeaderSize)).has_value());
    // Flipping the low bit of any fixed byte 0..8 must be rejected.
    for (size_t at = 0; at <= NameCharOffset - 1; ++at) {
        Bytes bad = good;
        bad[at] ^= 0x01;
        EXPECT_FALSE(StatedSize(bad).has_value()) << at;
        EXPECT_FALSE(Expand(bad, 500).has_value()) << at;
    }
    Bytes otherName = good;
    otherName[NameCharOffset] = 'Q';
    EXPECT_EQ(StatedSize(otherName), 500u);
    const Bytes text(500, 'a');
    // Plain text fails because its first bytes are not the fixed ones.
    EXPECT_FALSE(StatedSize(text).has_value());
}

TEST(SzddExpand, HandMadeStreamsReadAsTheRingDoes)
{
    // 4096 literals overwrite every slot once, so afterwards the write slot is back at RingStart
    // and the ring holds only noise.
    const Bytes noise = RandomBytes(RingSize, 21);
    std::vector<Item> fullTurn;
    for (uint8_t c : noise)
        fullTurn.push_back(Lit(c));
    std::vector<Item> reachEveryWay = fullTurn;
    // The ring's far end: at the write position itself (4096 back), beside
    // it, and across the ring's wrap.
    for (uint32_t pos : {RingStart, RingStart + 1, RingSize - 5, 0u, 4000u, RingStart - 1})
        reachEveryWay.push_back(Copy(pos, MaxMatch));
    const std::vector<std::vector<Item>> streams = {
        // The initial spaces, also those ahead of the write position, which
        // the copy itself overwrites.
        {Copy(RingStart + 2, 10), Copy(RingSize - 1, MaxMatch), Copy(0, MaxMatch), Lit('A'), Copy(RingStart + 5, 18)},
        // A copy of the byte just written, and of a longer period.
        {Lit('a'), Copy(RingStart, MaxMatch), Lit('b'), Lit('c'), Copy(RingStart + 19, 17)},
        {Copy(100, 3), Copy(RingSize - 16, MaxMatch), Copy(RingSize - 1, 4)},
        fullTurn,
        reachEveryWay,
    };
    for (size_t s = 0; s < streams.size(); ++s) {
        const Bytes data = Stream(streams[s]);
        // The header's size is first set to 0 only to learn the decoded length, then the file is
        // rebuilt with that length.
        const RingResult ring = RingExpand(WithHeader(data, 0));
        ASSERT_TRUE(ring.whole);
        const Bytes file = WithHeader(data, static_cast<uint32_t>(ring.out.size()));
        EXPECT_EQ(ExpandAsStated(file), ring.out) << "stream " << s;
        if (OnPath("msexpand")) {
            EXPECT_EQ(Msexpand(file), ring.out) << "stream " << s;
        }
    }
}

TEST(SzddExpand, TruncatedDataFails)
{
    const Bytes in = Text(3000, 12);
    const Bytes file = Compress(in);
    // Every cut fails at the full size, including cuts that leave whole items.
    for (size_t cut = 0; cut < file.size(); ++cut) {
        const Bytes part(file.begin(), file.begin() + cut);
        EXPECT_FALSE(Expand(part, static_cast<uint32_t>(in.size())).has_value()) << cut;
        if (cut < SzddHeaderSize)
            continue;
        // What remains is whole items up to the cut, or ends inside a match.
        const RingResult ring = RingExpand(part);
        // Asked for exactly what the ring decoder produced, the codec must succeed just when the
        // cut lands between items.
        const std::optional<Bytes> ours = Expand(part, static_cast<uint32_t>(ring.out.size()));
        EXPECT_EQ(ours.has_value(), ring.whole) << cut;
        if (ours) {
            EXPECT_TRUE(*ours == ring.out) << cut;
        }
    }
}

TEST(SzddExpand, StatedSizeMustMatchTheData)
{
    const Bytes in = Text(10000, 13);
    Bytes file = Compress(in);
    const uint32_t size = static_cast<uint32_t>(in.size());
    // Too large, too small, half and zero all fail; only the true size decodes.
    for (uint32_t stated : {size + 1, size + 100000, size - 1, size / 2, 0u}) {
        SetStatedSize(file, stated);
        EXPECT_FALSE(ExpandAsStated(file).has_value()) << stated;
    }
    SetStatedSize(file, size);
    EXPECT_EQ(ExpandAsStated(file), in);
}

TEST(SzddExpand, TrailingBytesAreMoreItems)
{
    const Bytes in = Text(2000, 14);
    const Bytes file = Compress(in);
    int failures = 0;
    // The extra bytes are read as further items under the last flag byte's remaining bits or as a
    // new flag group. Expand succeeds only when they are whole and add no output.
    for (uint32_t extra = 1; extra <= 3; ++extra) {
        Bytes longer = file;
        for (uint32_t i = 0; i < extra; ++i)
            longer.push_back(static_cast<uint8_t>(0x5A + i));
        const RingResult ring = RingExpand(longer);
        const bool expected = ring.whole && ring.out.size() == in.size();
        const std::optional<Bytes> ours = ExpandAsStated(longer);
        EXPECT_EQ(ours.has_value(), expected) << extra;
        failures += !ours.has_value();
    }
    // At least one of the three lengths must be refused, so trailing bytes are not simply ignored.
    EXPECT_GT(failures, 0);
}

TEST(SzddExpand, RandomDataAfterAValidHeader)
{
    std::mt19937 rng(15);
    for (int round = 0; round < 3000; ++round) {
        // 0..399 random bytes after a valid header, 3000 times with a fixed seed.
        const size_t length = rng() % 400;
        Bytes data(length);
        for (uint8_t& c : data)
            c = static_cast<uint8_t>(rng());
        const RingResult ring = RingExpand(WithHeader(data, 0));
        const uint32_t produced = static_cast<uint32_t>(ring.out.size());
        // When produced is 0, the value 0 is simply tried more than once.
        const uint32_t choices[] = {produced, produced + 1, produced > 0 ? produced - 1 : 0, static_cast<uint32_t>(rng() % 8000), 0};
        for (uint32_t stated : choices) {
            const Bytes file = WithHeader(data, stated);
            const std::optional<Bytes> ours = ExpandAsStated(file);
            // Success requires both a stream not cut inside a match and a stated size equal to the
            // decoded length.
            const bool expected = ring.whole && stated == produced;
            ASSERT_EQ(ours.has_value(), expected) << "round " << round << " stated " << stated;
            if (ours) {
                ASSERT_TRUE(*ours == ring.out) << "round " << round;
            }
        }
    }
}

TEST(SzddExpand, NothingAfterTheHeader)
{
    const Bytes file = Header(0);
    // A header with nothing after it decodes to zero bytes only.
    EXPECT_TRUE(Expand(file, 0).has_value());
    EXPECT_FALSE(Expand(file, 1).has_value());
    Bytes stated = Header(5);
    EXPECT_FALSE(ExpandAsStated(stated).has_value());
}

}
