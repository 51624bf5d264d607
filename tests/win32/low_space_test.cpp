// A package extracted onto a drive that is too small: the stub asks to free
// up space (Retry/Cancel, also in silent runs) and gives up with -10 after
// Cancel. The drive is a 1 MB tmpfs that low_space_test.sh maps to a Wine
// drive letter; without it the test is skipped.
#include <gtest/gtest.h>

#include "robot/robot.h"
#include "test_support.h"

namespace {

constexpr DWORD Refused = static_cast<DWORD>(-10);

TEST(LowSpace, RetryThenCancelAtTheFreeSpaceBox)
{
    char drive[8] = {};
    if (!GetEnvironmentVariableA("QB_LOWSPACE_DRIVE", drive, sizeof drive))
        GTEST_SKIP() << "run by low_space_test.sh, which mounts the small drive";
    if (!robot::HaveDisplay())
        GTEST_SKIP() << "needs a display";

    support::TempFolder folder;
    // 2 MB of zeros: a small package that unpacks to more than the drive holds.
    support::WriteFileBytes(folder / "big.bin", std::vector<uint8_t>(2u << 20, 0));
    const std::string pkg = folder / "p.exe";
    ASSERT_EQ(support::BuildPackage(pkg, {"--quiet", "--dest", std::string(drive) + "\\target", folder / "big.bin"}), 0u);

    int boxes = 0;
    const robot::RunResult r = robot::RunAnswering(support::Quote(pkg) + " /s", [&boxes](const robot::MessageBoxInfo&) {
        return ++boxes == 1 ? IDRETRY : IDCANCEL;
    });
    ASSERT_TRUE(r.exitCode);
    EXPECT_EQ(*r.exitCode, Refused);
    ASSERT_EQ(r.boxes.size(), 2u) << "Retry asks again";
    for (const robot::MessageBoxInfo& box : r.boxes) {
        EXPECT_NE(box.text.find("There is not enough space on drive " + std::string(drive) + "\\"), std::string::npos)
            << box.text;
        EXPECT_NE(box.text.find("Please free up 2.00 MB and click Retry"), std::string::npos) << box.text;
    }
    EXPECT_FALSE(support::FileExists(std::string(drive) + "\\target\\big.bin"));
}

}
