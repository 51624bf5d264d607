// The stub from the outside: packages made by qbpack.exe, run under Wine, with
// the robot reading and answering their message boxes.
#include <gtest/gtest.h>

#include "robot/robot.h"
#include "test_support.h"

using support::Quote;

namespace {

// Runs the bare stub and packages built by qbpack.exe under Wine, with the robot answering each
// message box and recording its caption, text and buttons next to the exit code. The fixture
// builds each package in a temporary folder. Patch then rewrites bytes just past the stub's own
// length, where the header length starts. Each test checks the exit code (13 for the bare stub, 14
// for a refused header, 0 otherwise) and the exact boxes shown. A table of command lines checks
// which switches select silent mode.
constexpr char ErrorCaption[] = "Quillbox Error";
constexpr char NoPackageText[] = "This program is used internally by Quillbox.  It should not be executed directly.";
constexpr char BadHeaderText[] = "Bad or missing header information!";

class StubSpine : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!robot::HaveDisplay())
            GTEST_SKIP() << "needs a display (run under Xvfb)";
        // The stub's size is the offset where the header begins in every package, because a
        // package starts with the stub bytes.
        stubSize_ = support::ReadFileBytes(support::StubPath()).size();
    }

    std::string Package(const std::vector<std::string>& args, const std::string& name = "package.exe")
    {
        const std::string path = folder_ / name;
        EXPECT_EQ(support::BuildPackage(path, args), 0u) << "qbpack build failed";
        return path;
    }

    // Edits the package file in place, given the offset of its header length.
    void Patch(const std::string& path, const std::function<void(std::vector<uint8_t>&, size_t)>& edit)
    {
        std::vector<uint8_t> bytes = support::ReadFileBytes(path);
        // Requires the 4-byte length plus at least one byte after it, since the magic test flips
        // the byte at start + 4.
        ASSERT_GT(bytes.size(), stubSize_ + 4);
        edit(bytes, stubSize_);
        support::WriteFileBytes(path, bytes);
    }

    robot::RunResult Run(const std::string& program, const std::string& args = "",
                         const std::function<int(const robot::MessageBoxInfo&)>& answer = robot::PressOk)
    {
        // The program path is quoted so paths with spaces survive. A space and the arguments are
        // added only when arguments are given.
        return robot::RunAnswering(Quote(program) + (args.empty() ? "" : " " + args), answer);
    }

    support::TempFolder folder_;
    size_t stubSize_ = 0;
};

TEST_F(StubSpine, BareStubEnds13WithItsMessage)
{
    const robot::RunResult r = Run(support::StubPath());
    ASSERT_TRUE(r.exitCode);
    EXPECT_EQ(*r.exitCode, 13u);
    ASSERT_EQ(r.boxes.size(), 1u);
    EXPECT_EQ(r.boxes[0].caption, ErrorCaption);
    EXPECT_EQ(r.boxes[0].text, NoPackageText);
}

TEST_F(StubSpine, BadMagicIsShownEvenInSilentMode)
{
    const std::string pkg = Package({"--title", "Never Shown"});
    // Flips the low bit of the first byte after the header length. The box still appears even
    // though "/s" is passed.
    Patch(pkg, [](std::vector<uint8_t>& b, size_t start) { b[start + 4] ^= 0x01; });
    const robot::RunResult r = Run(pkg, "/s");
    ASSERT_TRUE(r.exitCode);
    EXPECT_EQ(*r.exitCode, 14u);
    ASSERT_EQ(r.boxes.size(), 1u);
    EXPECT_EQ(r.boxes[0].caption, ErrorCaption);
    EXPECT_EQ(r.boxes[0].text, BadHeaderText);
}

TEST_F(StubSpine, TitleBecomesTheCaptionOfABadHeader)
{
    // The last record is cut by one byte: the title before it is parsed, the
    // header is refused.
    const std::string pkg = Package({"--title", "Acme Setup", "--tag", "19:xyz"});
    Patch(pkg, [](std::vector<uint8_t>& b, size_t start) {
        // The header length is stored little-endian. For example, bytes 10 00 00 00 give 16, and
        // the loop below writes 15 back in the same order.
        uint32_t length = b[start] | b[start + 1] << 8 | b[start + 2] << 16 | b[start + 3] << 24;
        --length;
        for (int i = 0; i < 4; ++i)
            b[start + i] = static_cast<uint8_t>(length >> (8 * i));
    });
    const robot::RunResult r = Run(pkg);
    ASSERT_TRUE(r.exitCode);
    EXPECT_EQ(*r.exitCode, 14u);
    ASSERT_EQ(r.boxes.size(), 1u);
    EXPECT_EQ(r.boxes[0].caption, "Acme Setup");
    EXPECT_EQ(r.boxes[0].text, BadHeaderText);
}

TEST_F(StubSpine, HeaderLengthBeyondTheFileIs14)
{
    const std::string pkg = Package({"--title", "T"});
    // Setting the top byte makes the length at least 0x7F000000, far beyond any package qbpack
    // builds here.
    Patch(pkg, [](std::vector<uint8_t>& b, size_t start) { b[start + 3] = 0x7F; });
    const robot::RunResult r = Run(pkg, "/s");
    ASSERT_TRUE(r.exitCode);
    EXPECT_EQ(*r.exitCode, 14u);
    ASSERT_EQ(r.boxes.size(), 1u);
    EXPECT_EQ(r.boxes[0].text, BadHeaderText);
}

TEST_F(StubSpine, PackageWithNothingToDoEndsWithZero)
{
    const std::string pkg = Package({"--title", "Empty"});
    const robot::RunResult r = Run(pkg, "/s");
    ASSERT_TRUE(r.exitCode);
    EXPECT_EQ(*r.exitCode, 0u);
    EXPECT_TRUE(r.boxes.empty());
}

TEST_F(StubSpine, StartPromptAskedWithProductNameAsCaption)
{
    const std::string pkg = Package({"--prompt", "Install the demo?"});
    // Answering yes or no both end with 0 and one two-button box, because this package has nothing
    // else to do.
    for (int answer : {IDYES, IDNO}) {
        const robot::RunResult r = Run(pkg, "", [answer](const robot::MessageBoxInfo&) { return answer; });
        ASSERT_TRUE(r.exitCode);
        EXPECT_EQ(*r.exitCode, 0u);
        ASSERT_EQ(r.boxes.size(), 1u);
        EXPECT_EQ(r.boxes[0].caption, "Quillbox");
        EXPECT_EQ(r.boxes[0].text, "Install the demo?");
        EXPECT_EQ(r.boxes[0].buttons.size(), 2u);
    }
}

TEST_F(StubSpine, StartPromptTakesTheTitleAsCaption)
{
    const std::string pkg = Package({"--title", "Acme", "--prompt", "Go?"});
    const robot::RunResult r = Run(pkg, "", [](const robot::MessageBoxInfo&) { return IDNO; });
    ASSERT_EQ(r.boxes.size(), 1u);
    EXPECT_EQ(r.boxes[0].caption, "Acme");
}

// The start prompt is asked only outside silent mode, which shows whether
// the switches selected it.
struct SwitchCase {
    const char* args;
    bool silent;
};

// As the table shows, "/s" or "-S" selects silent mode even inside a word like "x/sy". A leading
// "/a" argument keeps the prompt even when "/s" follows it.
const SwitchCase SwitchCases[] = {
    {"/s", true}, {"-S", true}, {"x/sy", true}, {"/a /s", false}, {"/a -s", false}, {"/afoo bar", false}, {"", false},
};

TEST_F(StubSpine, SwitchesSelectSilentMode)
{
    const std::string pkg = Package({"--prompt", "Continue?"});
    for (const SwitchCase& c : SwitchCases) {
        const robot::RunResult r = Run(pkg, c.args, [](const robot::MessageBoxInfo&) { return IDNO; });
        ASSERT_TRUE(r.exitCode) << c.args;
        EXPECT_EQ(*r.exitCode, 0u) << c.args;
        EXPECT_EQ(r.boxes.size(), c.silent ? 0u : 1u) << "arguments '" << c.args << "'";
    }
}

}
