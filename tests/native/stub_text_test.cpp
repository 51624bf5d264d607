// Portable text routines of the stub: folder tokens, the path guard for
// stored names, and message formatting.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "extract/output_path.h"
#include "startup/directory_table.h"
#include "startup/memory.h"
#include "startup/package_header.h"
#include "startup/text_format.h"

namespace {

// The copy comes from AllocOrNull rather than malloc, and ReleaseDirectoryTable in TearDown is
// what gives the strings back.
char* Owned(const char* text)
{
    char* copy = static_cast<char*>(AllocOrNull(static_cast<uint32_t>(std::strlen(text) + 1)));
    std::strcpy(copy, text);
    return copy;
}

class FolderTokens : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Only slots 1, 3 and 6 are filled; the %0 and %9 cases below show that an empty slot
        // expands to nothing.
        DirectoryTable[1] = Owned("C:\\Program Files");
        DirectoryTable[3] = Owned("C:\\WINDOWS");
        DirectoryTable[6] = Owned("C:\\TEMP");
    }
    void TearDown() override { ReleaseDirectoryTable(); }

    std::string Expand(const std::string& text)
    {
        char out[PathBufferSize];
        // Pre-filling the buffer with 'x' makes a missing terminator or leftover bytes show up in
        // the comparison.
        std::memset(out, 'x', sizeof out);
        // When the expansion does not fit, the result becomes the marker "<too long>" instead of
        // the buffer contents.
        const bool fits = ExpandFolderTokens(text.c_str(), out);
        return fits ? std::string(out) : "<too long>";
    }
};

TEST_F(FolderTokens, Table)
{
    // A token may end with or without a closing %, and a stray % is dropped. Runs of backslashes
    // collapse by pairs: four become two, and three become two (one pair plus the odd one).
    const std::pair<const char*, const char*> cases[] = {
        {"%1%\\App", "C:\\Program Files\\App"},
        {"%1\\App", "C:\\Program Files\\App"},
        {"%6%\\Setup", "C:\\TEMP\\Setup"},
        {"%0\\x", "\\x"},
        {"%9\\x", "\\x"},
        {"50%done", "50done"},
        {"end%", "end"},
        {"%1%%3%", "C:\\Program FilesC:\\WINDOWS"},
        {"%1%%", "C:\\Program Files"},
        {"C:\\\\\\\\Data", "C:\\\\Data"},
        {"a\\\\\\b", "a\\\\b"},
        {"%3%\\\\sys", "C:\\WINDOWS\\sys"},
        {"", ""},
    };
    for (const auto& [source, expected] : cases)
        EXPECT_EQ(Expand(source), expected) << source;
}

TEST_F(FolderTokens, ResultsOver259CharactersAreRefused)
{
    // 259 characters is the longest result accepted; 260 is refused.
    EXPECT_EQ(Expand(std::string(259, 'a')), std::string(259, 'a'));
    EXPECT_EQ(Expand(std::string(260, 'a')), "<too long>");
    // 16 + 1 + 243 = 260 characters once expanded.
    EXPECT_EQ(Expand("%1%\\" + std::string(243, 'b')), "<too long>");
    // Doubled backslashes collapse before the length counts.
    EXPECT_EQ(Expand(std::string(200, 'c') + std::string(100, '\\')), std::string(200, 'c') + std::string(50, '\\'));
}

struct NameCase {
    const char* name;
    bool keepTree;
    bool allowed;
};

TEST(StoredNameAllowed, Table)
{
    // Without keepTree, names such as "..\evil.txt" and "C:\x.txt" pass. A name is still refused
    // if its final part is "..", "." or empty, if it holds a colon, or if it holds any forward
    // slash. With keepTree, every component is checked: parent, current and empty components,
    // drive, root, server or colon forms are refused. There, a forward slash is accepted but
    // cannot hide a ".." component.
    const NameCase cases[] = {
        {"a.txt", false, true},          {"sub\\a.txt", false, true},      {"sub\\a.txt", true, true},
        {"..\\evil.txt", true, false},   {"a\\..\\..\\b", true, false},    {"C:\\x.txt", true, false},
        {"\\root.txt", true, false},     {"\\\\server\\share\\x", true, false},
        {"a/../../x", true, false},      {"sub\\.\\a", true, false},       {"a\\\\b", true, false},
        {"dir\\", true, false},          {"file:stream", true, false},     {"...", true, true},
        {"..\\evil.txt", false, true},   {"C:\\x.txt", false, true},       {"sub\\..", false, false},
        {"sub\\.", false, false},        {"sub\\", false, false},          {"sub\\a:b", false, false},
        {"x/../../y.txt", false, false}, {"", false, false},               {"a b.txt", false, true},
        {"sub/a.txt", false, false},     {"sub/a.txt", true, true},        {"x\\sub/a.txt", false, false},
    };
    for (const NameCase& c : cases)
        EXPECT_EQ(StoredNameAllowed(c.name, c.keepTree), c.allowed) << c.name << " keep-tree " << c.keepTree;
}

TEST(CollapseBackslashes, KeepsALeadingPair)
{
    // A leading pair survives so server paths keep their double backslash, and three leading
    // backslashes shrink to that pair.
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\a\\\\b\\\\\\c", "C:\\a\\b\\c"},
        {"\\\\server\\\\share\\x", "\\\\server\\share\\x"},
        {"\\\\\\server", "\\\\server"},
        {"plain", "plain"},
    };
    for (const auto& [source, expected] : cases) {
        char buffer[64];
        std::strcpy(buffer, source);
        // The source and destination are the same buffer, so the collapse must work in place.
        CollapseBackslashes(buffer, buffer);
        EXPECT_STREQ(buffer, expected) << source;
    }
}

TEST(FormatText, OnlyTheExpectedConversions)
{
    char out[128];
    // Each argument carries its own type, and that type decides how it prints.
    const FormatArg args[] = {TextArg("C:\\"), Fixed2Arg(1.5), TextArg("MB")};
    FormatText(out, sizeof out, "%s: free up %.2f %s", args, 3);
    EXPECT_STREQ(out, "C:\\: free up 1.50 MB");
    // Each conversion takes the next argument as that argument is.
    FormatText(out, sizeof out, "free up %.2f %s on %s", args, 3);
    EXPECT_STREQ(out, "free up C:\\ 1.50 on MB");

    // Two decimals are rounded: 0.005 gives 0.01, and 4095.999 carries over to 4096.00.
    const FormatArg amounts[] = {Fixed2Arg(1023), Fixed2Arg(0.005), Fixed2Arg(4095.999)};
    FormatText(out, sizeof out, "%.2f|%.2f|%.2f", amounts, 3);
    EXPECT_STREQ(out, "1023.00|0.01|4096.00");

    // Conversions a package's text could smuggle in stand as they are, and
    // missing arguments give nothing.
    const FormatArg one[] = {TextArg("x")};
    // Unsupported conversions are copied literally and %% gives one %. Once the single argument is
    // used up, the later %s and %d print nothing.
    FormatText(out, sizeof out, "%s %n %p %x %08d %% %s %d", one, 1);
    EXPECT_STREQ(out, "x %n %p %x %08d %  ");

    const FormatArg number[] = {NumberArg(-42)};
    FormatText(out, sizeof out, "[%d]", number, 1);
    EXPECT_STREQ(out, "[-42]");
}

TEST(FormatText, CutsToTheBuffer)
{
    char out[8];
    const FormatArg args[] = {TextArg("a long text")};
    // The 8-byte buffer takes 7 characters plus the terminator, and the return value counts those
    // 7.
    EXPECT_EQ(FormatText(out, sizeof out, "%s", args, 1), 7u);
    EXPECT_STREQ(out, "a long ");
}

}
