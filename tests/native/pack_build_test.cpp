// qbpack build: what it writes, read back with the stub's own parser, and
// how it refuses bad input.
#include <gtest/gtest.h>

#include "extract/crc32.h"
#include "native/fake_pe.h"
#include "native/temp_dir.h"
#include "qbpack/build_command.h"
#include "qbpack/errors.h"
#include "startup/byte_order.h"
#include "startup/package_format.h"
#include "startup/package_header.h"

namespace {

// 512 + 1024 is where the fake stub's only section ends. The package keeps the stub up to this
// point and puts the header length right after it.
constexpr uint32_t ImageSize = 1536;

int Entries(uint8_t)
{
    return 0;
}
int Payload(const uint8_t*, uint32_t)
{
    return 0;
}
// Copies the destination text unchanged, so the test sees exactly what the build stored.
int KeepRaw(const char* text, char* out)
{
    std::snprintf(out, PathBufferSize, "%s", text);
    return 0;
}
constexpr HeaderHandlers Handlers = {Payload, Payload, Payload, Entries, KeepRaw};

class PackBuild : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Bytes behind the sections (a signature, an old package) must not
        // end up in the package.
        std::vector<uint8_t> stub = FakePeImage({{512, 1024}}, ImageSize + 100);
        // Marks the first byte past the section. ParseBuilt reads the header length from this
        // offset, so the marker must have been dropped from the package.
        stub[ImageSize] = 0xEE;
        WriteBytes(dir_ / "stub.exe", stub);
    }
    void TearDown() override
    {
        ReleasePackageSettings();
        ReleaseCabinetTable();
    }

    int Build(std::vector<std::string> args)
    {
        // Every build gets the fake stub and out.exe in front of the case's own arguments.
        args.insert(args.begin(), {"--stub", dir_ / "stub.exe", "-o", dir_ / "out.exe"});
        return RunBuildCommand(args);
    }

    // Parses the built package's header with the stub's parser.
    int ParseBuilt()
    {
        package_ = ReadBytes(dir_ / "out.exe");
        // The package layout read here is the trimmed stub, then a four-byte little-endian header
        // length, then the scrambled header, then the cabinets.
        const uint32_t length = LoadLe32(&package_[ImageSize]);
        std::vector<uint8_t> header(package_.begin() + ImageSize + 4, package_.begin() + ImageSize + 4 + length);
        UnscrambleHeader(header.data(), length);
        // Set to -1 so that any show mode present after the parse comes from the header.
        PackageSettings.LaunchShowMode = -1;
        const int status = ParseHeader(header.data(), length, Handlers);
        cabinetsStart_ = ImageSize + 4 + length;
        return status;
    }

    // The error of a build that must fail.
    PackError Failure(std::vector<std::string> args)
    {
        try {
            Build(std::move(args));
        } catch (const PackError& e) {
            return e;
        }
        // This is reached only when Build returned normally. The empty error lets the caller's
        // checks carry on and report their own mismatches.
        ADD_FAILURE() << "the build did not fail";
        return PackError("");
    }

    TempDir dir_;
    std::vector<uint8_t> package_;
    size_t cabinetsStart_ = 0;
};

TEST_F(PackBuild, EverySettingReadsBack)
{
    WriteText(dir_ / "license.rtf", "{\\rtf1 terms}");
    const std::vector<uint8_t> cab1(1000, 0x11), cab2 = {1, 2, 3};
    WriteBytes(dir_ / "a.cab", cab1);
    WriteBytes(dir_ / "b.cab", cab2);
    // "--tag 4:Override" comes after --title and replaces it. "--tag-byte 200:7" writes an unknown
    // byte record that the parser has to skip.
    ASSERT_EQ(Build({"--title", "Acme", "--prompt", "Go?", "--license", dir_ / "license.rtf", "--run", "setup.exe",
                     "--args", "/quiet", "--dest", "%1%\\Acme", "--keep-tree", "--skip-welcome", "--show=max",
                     "--cab", dir_ / "a.cab", "--cab", dir_ / "b.cab", "--tag", "4:Override", "--tag-byte", "200:7"}),
              0);
    ASSERT_EQ(ParseBuilt(), 0);

    EXPECT_EQ(package_[ImageSize - 1], 0);
    EXPECT_STREQ(PackageSettings.Title, "Override");
    EXPECT_STREQ(PackageSettings.StartPrompt, "Go?");
    EXPECT_STREQ(PackageSettings.LicenseText, "{\\rtf1 terms}");
    EXPECT_STREQ(PackageSettings.Command, "setup.exe");
    EXPECT_STREQ(PackageSettings.CommandArgs, "/quiet");
    EXPECT_STREQ(PackageSettings.DestinationDir, "%1%\\Acme");
    ASSERT_NE(PackageSettings.FolderTreeCue, nullptr);
    EXPECT_EQ(PackageSettings.Options, KeepFolderTree | SkipWelcome);
    // --show=max reads back as 2.
    EXPECT_EQ(PackageSettings.LaunchShowMode, 2);

    ASSERT_EQ(CabinetTable.CabinetCount, 2);
    EXPECT_EQ(CabinetTable.CabinetSizes[0], cab1.size());
    EXPECT_EQ(CabinetTable.CabinetSizes[1], cab2.size());
    ASSERT_NE(CabinetTable.CabinetCrcs, nullptr);
    EXPECT_EQ(CabinetTable.CabinetCrcs[0], Crc32Of(cab1.data(), 1000));
    EXPECT_EQ(CabinetTable.CabinetCrcs[1], Crc32Of(cab2.data(), 3));
    // The cabinets follow the header back to back in command-line order, 1000 + 3 bytes in total.
    ASSERT_EQ(package_.size(), cabinetsStart_ + 1003);
    EXPECT_TRUE(std::equal(cab1.begin(), cab1.end(), package_.begin() + cabinetsStart_));
    EXPECT_TRUE(std::equal(cab2.begin(), cab2.end(), package_.begin() + cabinetsStart_ + 1000));
}

TEST_F(PackBuild, NoCrcLeavesTheTableOut)
{
    WriteBytes(dir_ / "a.cab", {9, 9});
    ASSERT_EQ(Build({"--no-crc", "--cab", dir_ / "a.cab"}), 0);
    ASSERT_EQ(ParseBuilt(), 0);
    EXPECT_EQ(CabinetTable.CabinetCount, 1);
    EXPECT_EQ(CabinetTable.CabinetCrcs, nullptr);
}

TEST_F(PackBuild, MinimalPackageIsTheImageAndAHeader)
{
    ASSERT_EQ(Build({}), 0);
    ASSERT_EQ(ParseBuilt(), 0);
    EXPECT_EQ(CabinetTable.CabinetCount, 0);
    // With no cabinets, the file ends right after the header.
    EXPECT_EQ(package_.size(), cabinetsStart_);
}

struct BadInput {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    const char* message; // a part of the message
};

TEST_F(PackBuild, RefusesBadInput)
{
    WriteText(dir_ / "notpe.exe", "just text");
    WriteText(dir_ / "small.cab", "x");
    std::vector<std::string> tooManyCabs;
    // There are 256 --cab options, one over the limit of 255.
    for (int i = 0; i < 256; ++i) {
        tooManyCabs.push_back("--cab");
        tooManyCabs.push_back(dir_ / "small.cab");
    }
    // 65536 bytes is one byte over the 65535 limit for a text.
    const std::string longText(65536, 'x');
    WriteText(dir_ / "long.txt", longText);

    const BadInput cases[] = {
        {"missing cabinet", {"--cab", dir_ / "none.cab"}, ExitFailure, "none.cab"},
        {"missing licence", {"--license", dir_ / "none.txt"}, ExitFailure, "none.txt"},
        {"missing stub", {"--stub", dir_ / "none.exe"}, ExitFailure, "none.exe"},
        {"missing input", {dir_ / "nothing-here"}, ExitFailure, "nothing-here"},
        {"title over 65535 bytes", {"--title", longText}, ExitFailure, "over the limit of 65535"},
        {"licence over 65535 bytes", {"--license", dir_ / "long.txt"}, ExitFailure, "long.txt"},
        {"256 cabinets", tooManyCabs, ExitFailure, "over the limit of 255"},
        {"unknown option", {"--colour", "red"}, ExitUsage, "--colour"},
        {"option without value", {"--title"}, ExitUsage, "--title needs a value"},
        {"bad show mode", {"--show", "huge"}, ExitUsage, "--show"},
        {"text tag out of range", {"--tag", "200:x"}, ExitUsage, "--tag"},
        {"byte tag out of range", {"--tag-byte", "5:1"}, ExitUsage, "--tag-byte"},
        {"byte value out of range", {"--tag-byte", "200:256"}, ExitUsage, "value"},
        {"tag without colon", {"--tag", "4"}, ExitUsage, "N:VALUE"},
    };
    for (const BadInput& c : cases) {
        const PackError e = Failure(c.args);
        EXPECT_EQ(e.exitCode(), c.exitCode) << c.name;
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        // A refused build must leave no output file behind.
        EXPECT_FALSE(std::filesystem::exists(dir_ / "out.exe")) << c.name;
    }

    // These two cases call RunBuildCommand directly, because Build would supply a valid stub and
    // an output path.
    try {
        RunBuildCommand({"--stub", dir_ / "notpe.exe", "-o", dir_ / "out.exe"});
        ADD_FAILURE() << "a text file was taken for a stub";
    } catch (const PackError& e) {
        EXPECT_EQ(e.exitCode(), ExitFailure);
        EXPECT_NE(std::string(e.what()).find("not a PE image"), std::string::npos) << e.what();
    }
    try {
        // With no -o given, the build must fail with ExitUsage.
        RunBuildCommand({"--stub", dir_ / "stub.exe"});
        ADD_FAILURE() << "the output was missing";
    } catch (const PackError& e) {
        EXPECT_EQ(e.exitCode(), ExitUsage) << e.what();
    }
}

}
