// qbpack.exe, the packager built for Windows, run under Wine: it makes,
// verifies and extracts packages and cabinets as the native one does.
#include <gtest/gtest.h>

#include "test_support.h"

using support::Quote;

namespace {

// Runs the packager with the given arguments and answers its exit code; 0 is success and 1 a
// refused password.
DWORD Qbpack(const std::string& args)
{
    return support::RunProgram(Quote(support::PackPath()) + " " + args);
}

class QbpackOnWindows : public ::testing::Test {
protected:
    // Builds the input tree in/readme.txt and in/sub/big.txt. The 5000 repetitive lines come to
    // well over 100 KB, which both compresses well and is big enough to be split into several
    // cabinets.
    void SetUp() override
    {
        std::string text;
        for (int i = 0; i < 5000; ++i)
            text += "line " + std::to_string(i) + " of a text that packs well\r\n";
        CreateDirectoryA((folder_ / "in").c_str(), nullptr);
        CreateDirectoryA((folder_ / "in\\sub").c_str(), nullptr);
        support::WriteTextFile(folder_ / "in\\readme.txt", "hello from Windows");
        support::WriteTextFile(folder_ / "in\\sub\\big.txt", text);
    }

    // Compares the extracted files byte by byte with the inputs, so the subfolder must also come
    // back.
    void ExpectSameFiles(const std::string& out)
    {
        EXPECT_EQ(support::ReadFileBytes(out + "\\readme.txt"), support::ReadFileBytes(folder_ / "in\\readme.txt"));
        EXPECT_EQ(support::ReadFileBytes(out + "\\sub\\big.txt"), support::ReadFileBytes(folder_ / "in\\sub\\big.txt"));
    }

    support::TempFolder folder_;
};

TEST_F(QbpackOnWindows, BuildsVerifiesAndExtractsAPackage)
{
    const std::string pkg = folder_ / "p.exe";
    ASSERT_EQ(Qbpack("build --quiet --stub " + Quote(support::StubPath()) + " -o " + Quote(pkg) + " --password pw " +
                     Quote(folder_ / "in")),
              0u);
    EXPECT_EQ(Qbpack("verify --password pw " + Quote(pkg)), 0u);
    // A wrong password must fail with exit code 1 before the correct extraction is tried into
    // another folder.
    EXPECT_EQ(Qbpack("extract --password wrong -d " + Quote(folder_ / "bad") + " " + Quote(pkg)), 1u);
    ASSERT_EQ(Qbpack("extract --password pw -d " + Quote(folder_ / "out") + " " + Quote(pkg)), 0u);
    ExpectSameFiles(folder_ / "out");
}

TEST_F(QbpackOnWindows, MakesAndReadsASetOfCabinets)
{
    // With no compression and a 70000-byte limit the input cannot fit in one cabinet, so a second
    // one, set2.cab, has to be made next to set.cab.
    ASSERT_EQ(Qbpack("cab create --quiet --method none --max-cabinet-size 70000 -o " + Quote(folder_ / "set.cab") + " " +
                     Quote(folder_ / "in")),
              0u);
    EXPECT_TRUE(support::FileExists(folder_ / "set2.cab"));
    ASSERT_EQ(Qbpack("cab extract " + Quote(folder_ / "set.cab") + " -d " + Quote(folder_ / "out")), 0u);
    ExpectSameFiles(folder_ / "out");
}

}
