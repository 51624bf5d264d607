// The header parser over a table of headers, well-formed and not.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "qbpack/package_writer.h"
#include "startup/memory.h"
#include "startup/package_format.h"
#include "startup/package_header.h"
#include "startup/status_codes.h"

namespace {

// Payload handlers that record what they were given and answer what the
// case asks for.
struct HandlerLog {
    // Each handler has its own call counter. SetUp replaces the whole HandlerLog before every
    // case, so the counts cover one parse only.
    int extensionCalls = 0, languageCalls = 0, welcomeCalls = 0, entryCalls = 0;
    // These are the answers the fakes return. A case's setup sets one of them to make that handler
    // fail.
    int extensionAnswer = 0, welcomeAnswer = 0, entryAnswer = 0;
    std::string lastExtensionPayload;
    uint8_t lastEntryFlags = 0;
};
// The fake handlers and the check lambdas share this log. SetUp resets it before the case's own
// setup runs.
HandlerLog Log;

int FakeExtension(const uint8_t* p, uint32_t n)
{
    ++Log.extensionCalls;
    Log.lastExtensionPayload.assign(reinterpret_cast<const char*>(p), n);
    return Log.extensionAnswer;
}
// This fake only counts calls. Its answer of 99 never shows up as a status, which is how the tag
// 15 case shows that the parser ignores it.
int FakeLanguage(const uint8_t*, uint32_t)
{
    ++Log.languageCalls;
    return 99; // ignored by the parser
}
int FakeWelcome(const uint8_t*, uint32_t)
{
    ++Log.welcomeCalls;
    return Log.welcomeAnswer;
}
int FakeEntries(uint8_t flags)
{
    ++Log.entryCalls;
    Log.lastEntryFlags = flags;
    return Log.entryAnswer;
}
// Writes the text in brackets so the test sees the handler ran; refuses
// anything holding "LONG".
int FakeExpand(const char* text, char* out)
{
    if (std::string(text).find("LONG") != std::string::npos)
        return StatusBadHeader;
    // The output is bounded by PathBufferSize. For example, "%1%\App" becomes "[%1%\App]", so a
    // check can tell that expansion ran.
    std::snprintf(out, PathBufferSize, "[%s]", text);
    return 0;
}

// This is a positional initializer: the five fakes fill the members of HeaderHandlers in their
// declaration order.
constexpr HeaderHandlers Fakes = {FakeExtension, FakeLanguage, FakeWelcome, FakeEntries, FakeExpand};

// Builds a well-formed header through EncodeHeader from three parts: the cabinet sizes, a CRC
// table (nullopt leaves it out) and the records in the given order.
Bytes Header(std::vector<HeaderRecord> records, std::vector<uint32_t> sizes = {},
             std::optional<std::vector<uint32_t>> crcs = std::nullopt)
{
    return EncodeHeader({std::move(sizes), std::move(crcs), std::move(records)});
}

Bytes Raw(std::initializer_list<uint8_t> bytes)
{
    return Bytes(bytes);
}

Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A null field maps to "<absent>", so a missing text and an empty text compare as different.
std::string Text(const char* field)
{
    return field ? std::string(field) : std::string("<absent>");
}

// Describes one parse case: the header to build, the status ParseHeader must return, the checks
// run after the parse, and a setup run before it.
struct HeaderCase {
    const char* name;
    std::function<Bytes()> header;
    int status;
    std::function<void()> check;
    // The default does nothing, so most cases can leave this out.
    std::function<void()> setup = [] {};
};

// The Raw headers below follow this layout. It starts with the bytes Z, K, M and a one-byte
// cabinet count. Next come four little-endian bytes per cabinet size and one marker byte. When the
// marker is CrcMarker, four bytes per cabinet CRC follow. Then come the records. A text record is
// a tag, a two-byte little-endian length and the payload. A byte record is a tag and one value
// byte.
const HeaderCase Cases[] = {
    {"well-formed header with two cabinets and a CRC table",
     [] { return Header({TextRecord(TagTitle, "Acme")}, {100, 23}, std::vector<uint32_t>{0xAABBCCDD, 7}); }, 0,
     [] {
         EXPECT_EQ(CabinetTable.CabinetCount, 2);
         ASSERT_NE(CabinetTable.CabinetSizes, nullptr);
         EXPECT_EQ(CabinetTable.CabinetSizes[0], 100u);
         EXPECT_EQ(CabinetTable.CabinetSizes[1], 23u);
         // 100 + 23 is the sum of the size table.
         EXPECT_EQ(CabinetTable.TotalCabinetSize, 123u);
         ASSERT_NE(CabinetTable.CabinetCrcs, nullptr);
         EXPECT_EQ(CabinetTable.CabinetCrcs[0], 0xAABBCCDDu);
         EXPECT_EQ(CabinetTable.CabinetCrcs[1], 7u);
         EXPECT_EQ(Text(PackageSettings.Title), "Acme");
     }},
    {"bad magic handles no payload",
     [] {
         Bytes h = Header({TextRecord(TagExtensionDll, "dll"), TextRecord(TagTitle, "T")});
         // Overwrites the third magic byte, so the parse fails before any record is read.
         h[2] = 'X';
         return h;
     },
     StatusBadHeader,
     [] {
         EXPECT_EQ(Log.extensionCalls, 0);
         // The header does hold a title record, but it is never reached.
         EXPECT_EQ(PackageSettings.Title, nullptr);
     }},
    {"count 0 with marker 18: records start right after the marker",
     [] { return Raw({'Z', 'K', 'M', 0, CrcMarker, TagTitle, 2, 0, 'O', 'K'}); }, 0,
     [] {
         // A count of 0 means both tables are empty, and the parser leaves both pointers null.
         EXPECT_EQ(CabinetTable.CabinetCount, 0);
         EXPECT_EQ(CabinetTable.CabinetSizes, nullptr);
         EXPECT_EQ(CabinetTable.CabinetCrcs, nullptr);
         EXPECT_EQ(Text(PackageSettings.Title), "OK");
     }},
    {"a marker other than 18 is consumed and means no CRC table",
     [] { return Raw({'Z', 'K', 'M', 1, 5, 0, 0, 0, 1, TagTitle, 1, 0, 'T'}); }, 0,
     [] {
         // The bytes read as count 1, then size 5, then marker byte 1 (not CrcMarker, so no CRC
         // bytes follow), then a title record of length 1.
         EXPECT_EQ(CabinetTable.CabinetCount, 1);
         EXPECT_EQ(CabinetTable.CabinetSizes[0], 5u);
         EXPECT_EQ(CabinetTable.CabinetCrcs, nullptr);
         EXPECT_EQ(Text(PackageSettings.Title), "T");
     }},
    {"a zero-length text is present and empty",
     [] { return Header({TextRecord(TagStartPrompt, "")}); }, 0,
     [] {
         // A zero length still sets the field, present and empty. A tag that is absent leaves its
         // field null.
         ASSERT_NE(PackageSettings.StartPrompt, nullptr);
         EXPECT_STREQ(PackageSettings.StartPrompt, "");
         EXPECT_EQ(PackageSettings.LicenseText, nullptr);
     }},
    {"a NUL inside a payload ends the text",
     [] { return Header({{TagCommand, Bytes{'a', 0, 'b'}}}); }, 0,
     [] { EXPECT_EQ(Text(PackageSettings.Command), "a"); }},
    {"tag 148 = 2 sets the show mode",
     [] { return Header({ByteRecord(TagLaunchShowMode, 2)}); }, 0,
     [] { EXPECT_EQ(PackageSettings.LaunchShowMode, 2); }},
    {"tag 149 sets the options",
     [] { return Header({ByteRecord(TagOptions, 3)}); }, 0, [] { EXPECT_EQ(PackageSettings.Options, 3); }},
    {"unknown tags are skipped by their size in both forms",
     [] {
         // Tags 200, 150 and 151 go in as byte records, and 77, TagSkippedBlob and TagSkippedText
         // as text records. The final title parses only if each earlier record was skipped by its
         // right length.
         return Header({ByteRecord(200, 7), TextRecord(77, "abcde"), ByteRecord(150, 1), ByteRecord(151, 1),
                        TextRecord(TagSkippedBlob, "xx"), TextRecord(TagSkippedText, "yy"),
                        TextRecord(TagTitle, "after")});
     },
     0, [] { EXPECT_EQ(Text(PackageSettings.Title), "after"); }},
    {"a second tag 4 replaces the first",
     [] { return Header({TextRecord(TagTitle, "first"), TextRecord(TagTitle, "second")}); }, 0,
     [] { EXPECT_EQ(Text(PackageSettings.Title), "second"); }},
    {"every text tag lands in its field",
     [] {
         std::vector<HeaderRecord> r;
         // Tag 9 is left out here because it goes through the expansion handler, which a separate
         // case tests.
         for (uint8_t tag : {1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 13, 17})
             r.push_back(TextRecord(tag, "t" + std::to_string(tag)));
         return Header(r);
     },
     0,
     [] {
         const PackageSettingsRecord& s = PackageSettings;
         EXPECT_EQ(Text(s.StartPrompt), "t1");
         EXPECT_EQ(Text(s.LicenseText), "t2");
         EXPECT_EQ(Text(s.WelcomeCue3), "t3");
         EXPECT_EQ(Text(s.Title), "t4");
         EXPECT_EQ(Text(s.WelcomeCue5), "t5");
         EXPECT_EQ(Text(s.WelcomeCue6), "t6");
         EXPECT_EQ(Text(s.Command), "t7");
         EXPECT_EQ(Text(s.CommandArgs), "t8");
         EXPECT_EQ(Text(s.WelcomeCue10), "t10");
         EXPECT_EQ(Text(s.WelcomeCue11), "t11");
         EXPECT_EQ(Text(s.FolderTreeCue), "t13");
         EXPECT_EQ(Text(s.WelcomeCue17), "t17");
     }},
    {"tag 9 goes through the destination handler",
     [] { return Header({TextRecord(TagDestinationDir, "%1%\\App")}); }, 0,
     [] { EXPECT_EQ(Text(PackageSettings.DestinationDir), "[%1%\\App]"); }},
    {"a destination the handler refuses refuses the header",
     [] { return Header({TextRecord(TagDestinationDir, "LONG"), TextRecord(TagTitle, "not reached")}); },
     StatusBadHeader,
     [] {
         // Parsing stops at the refused destination. That field stays null, and the title that
         // follows is never read.
         EXPECT_EQ(PackageSettings.DestinationDir, nullptr);
         EXPECT_EQ(PackageSettings.Title, nullptr);
     }},
    {"payload records reach their handlers",
     [] {
         return Header({TextRecord(TagExtensionDll, "DLL"), TextRecord(TagLanguageFile, "INI"),
                        TextRecord(TagWelcomeText, "TXT"), ByteRecord(TagExtensionEntries, 5)});
     },
     0,
     [] {
         // The returned status is the answer of the last extension, welcome or entry handler that
         // ran. The language handler's answer is ignored, and a failing handler does not stop the
         // parse.
         EXPECT_EQ(Log.extensionCalls, 1);
         EXPECT_EQ(Log.lastExtensionPayload, "DLL");
         EXPECT_EQ(Log.languageCalls, 1);
         EXPECT_EQ(Log.welcomeCalls, 1);
         EXPECT_EQ(Log.entryCalls, 1);
         // The entry handler gets the byte value of its record, here 5, instead of a payload.
         EXPECT_EQ(Log.lastEntryFlags, 5);
     }},
    {"a failing tag 14 followed by a succeeding tag 16 gives 0",
     [] { return Header({TextRecord(TagExtensionDll, "x"), TextRecord(TagWelcomeText, "y")}); }, 0, [] {},
     [] { Log.extensionAnswer = StatusExtensionLoadFailed; }},
    {"a succeeding tag 16 followed by a failing tag 152 gives 48",
     [] { return Header({TextRecord(TagWelcomeText, "y"), ByteRecord(TagExtensionEntries, 2)}); },
     StatusExtensionEntryMissing, [] {}, [] { Log.entryAnswer = StatusExtensionEntryMissing; }},
    {"a failing payload does not stop the parse",
     [] { return Header({TextRecord(TagWelcomeText, "y"), TextRecord(TagTitle, "still read")}); }, StatusQuietEnd,
     [] { EXPECT_EQ(Text(PackageSettings.Title), "still read"); }, [] { Log.welcomeAnswer = StatusQuietEnd; }},
    {"tag 15's answer is ignored", [] { return Header({TextRecord(TagLanguageFile, "ini")}); }, 0,
     [] { EXPECT_EQ(Log.languageCalls, 1); }},

    {"header shorter than 4 bytes", [] { return Raw({'Z', 'K', 'M'}); }, StatusBadHeader, [] {}},
    {"empty header", [] { return Bytes{}; }, StatusBadHeader, [] {}},
    {"size table runs past the header", [] { return Raw({'Z', 'K', 'M', 2, 1, 0, 0, 0, 2, 0, 0}); },
     StatusBadHeader, [] {}},
    {"marker byte missing", [] { return Raw({'Z', 'K', 'M', 1, 1, 0, 0, 0}); }, StatusBadHeader, [] {}},
    {"CRC table runs past the header", [] { return Raw({'Z', 'K', 'M', 1, 1, 0, 0, 0, CrcMarker, 1, 2, 3}); },
     StatusBadHeader, [] {}},
    {"text record cut inside its length",
     [] { return Cat(Header({TextRecord(TagTitle, "T")}), Raw({TagCommand, 5})); }, StatusBadHeader,
     [] { EXPECT_EQ(Text(PackageSettings.Title), "T"); }},
    {"text record whose payload runs past the header",
     [] { return Cat(Header({}), Raw({TagTitle, 10, 0, 'a', 'b', 'c'})); }, StatusBadHeader,
     [] { EXPECT_EQ(PackageSettings.Title, nullptr); }},
    {"byte record without its value", [] { return Cat(Header({}), Raw({TagOptions})); }, StatusBadHeader, [] {}},
    {"payload record cut short never reaches its handler",
     [] {
         // Dropping the last byte leaves nine of the ten payload bytes, so the stored length runs
         // past the header.
         Bytes h = Header({TextRecord(TagExtensionDll, "0123456789")});
         h.resize(h.size() - 1);
         return h;
     },
     StatusBadHeader, [] { EXPECT_EQ(Log.extensionCalls, 0); }},
    {"a table that cannot be allocated gives 38", [] { return Header({}, {1, 2, 3}); }, StatusOutOfMemory, [] {},
     [] { SetAllocationLimit(12); }},
};

void PrintTo(const HeaderCase& c, std::ostream* os)
{
    *os << c.name;
}

class HeaderCaseTest : public ::testing::TestWithParam<HeaderCase> {
protected:
    // The steps run in this order. First, clear the log. Next, set LaunchShowMode to -1 so any
    // value after the parse comes from the header. Last, run the case's setup, so the answers it
    // sets are not wiped.
    void SetUp() override
    {
        Log = HandlerLog{};
        PackageSettings.LaunchShowMode = -1;
        GetParam().setup();
    }
    void TearDown() override
    {
        // Clears the limit the allocation case sets. The two releases free the fields and tables,
        // so the next case starts from the null pointers that several checks expect.
        SetAllocationLimit(0);
        ReleasePackageSettings();
        ReleaseCabinetTable();
    }
};

TEST_P(HeaderCaseTest, Parses)
{
    // An exact-size copy, so that the sanitizer sees any read past the end.
    const Bytes built = GetParam().header();
    std::vector<uint8_t> header(built.begin(), built.end());
    EXPECT_EQ(ParseHeader(header.data(), static_cast<uint32_t>(header.size()), Fakes), GetParam().status);
    GetParam().check();
}

// gtest parameter names may hold only letters, digits and underscores, and the index prefix keeps
// them unique. For example, case 1 becomes "1_bad_magic_handles_no_payload".
std::string CaseName(const ::testing::TestParamInfo<HeaderCase>& info)
{
    std::string name;
    for (const char* p = info.param.name; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return std::to_string(info.index) + "_" + name;
}

INSTANTIATE_TEST_SUITE_P(Headers, HeaderCaseTest, ::testing::ValuesIn(Cases), CaseName);

struct DigestCase {
    const char* text;
    uint32_t value;
};

// The expected values follow a base-16 text conversion. Leading blanks and a sign are skipped,
// then an optional 0x or 0X, then digits up to the first non-hex character ("12g4" gives 0x12). No
// digits gives 0. A value past 32 bits ("100000000") gives 0xFFFFFFFF, and so does "-1". Leading
// zeros ("00000000ff") do not count toward overflow.
const DigestCase DigestCases[] = {
    {"1a2B3c", 0x1A2B3C},       {"0xDEADbeef", 0xDEADBEEF}, {"0XdeadBEEF", 0xDEADBEEF},
    {"  \t7f", 0x7F},           {"+10", 0x10},              {"-1", 0xFFFFFFFF},
    {"zz", 0},                  {"", 0},                    {"0x", 0},
    {"12g4", 0x12},             {"123456789", 0xFFFFFFFF},  {"00000000ff", 0xFF},
    {"-123456789", 0xFFFFFFFF}, {"FFFFFFFF", 0xFFFFFFFF},   {"100000000", 0xFFFFFFFF},
};

TEST(PasswordDigestText, ParsesLikeBase16Conversion)
{
    for (const DigestCase& c : DigestCases)
        EXPECT_EQ(ParseDigestText(c.text), c.value) << "text '" << c.text << "'";
}

TEST(PasswordDigestText, TextWithoutDigitsStillAddsThePasswordPage)
{
    // "none" stops at its first character, which is not a hex digit, so the digest is 0 while the
    // text is still stored.
    const Bytes h = Header({TextRecord(TagPasswordDigest, "none")});
    ASSERT_EQ(ParseHeader(h.data(), static_cast<uint32_t>(h.size()), Fakes), 0);
    EXPECT_EQ(Text(PackageSettings.PasswordDigestText), "none");
    EXPECT_EQ(PackageSettings.PasswordDigest, 0u);
    // This test is outside the fixture, so it releases the parsed state itself.
    ReleasePackageSettings();
    ReleaseCabinetTable();
}

TEST(CompareBytes, AnswersZeroOrOne)
{
    // Only the first n bytes are compared, so "ab" matches "ab".
    EXPECT_EQ(CompareBytes("abc", "abd", 2), 0);
    // The answer is 1, not a signed difference, whichever side is greater.
    EXPECT_EQ(CompareBytes("abc", "abd", 3), 1);
    EXPECT_EQ(CompareBytes("xbc", "abc", 3), 1);
}

}
