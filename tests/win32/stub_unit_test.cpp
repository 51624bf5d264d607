// The stub's messages and primitives, called in-process.
#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "robot/robot.h"
#include "startup/file_io.h"
#include "startup/messages.h"
#include "startup/package_header.h"
#include "startup/package_reader.h"
#include "startup/run_driver.h"
#include "startup/run_state.h"
#include "test_support.h"

namespace {

// Copies text with its terminating NUL into a malloc block. The tests store such copies in
// PackageSettings fields, which TearDown then hands to ReleasePackageSettings.
char* Owned(const std::string& text)
{
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// Each message test starts with StubInstance set to the running test executable's module and with
// a default RunState. TearDown releases the package settings and resets RunState, so a title or
// language file set by one test is not seen by the next.
class Messages : public ::testing::Test {
protected:
    void SetUp() override
    {
        StubInstance = GetModuleHandleA(nullptr);
        RunState = RunStateRecord{};
    }
    void TearDown() override
    {
        ReleasePackageSettings();
        RunState = RunStateRecord{};
    }

    // Shows status `id` on a worker thread while the robot reads the box and
    // presses OK. None when no box appeared.
    std::optional<robot::MessageBoxInfo> ShowAndRead(int id)
    {
        // ShowStatusMessage does not return until its box is closed, so it runs on a separate
        // thread while this thread finds the box and presses OK. Only after the press is the
        // call's answer collected.
        auto shown = std::async(std::launch::async, [id] { return ShowStatusMessage(nullptr, id, 1, MB_ICONERROR); });
        // Waits up to 5000 ms for a dialog owned by this process. A null handle means no box
        // appeared, and in that case the call must already have answered 0.
        HWND box = robot::WaitForDialog(GetCurrentProcessId(), 5000);
        if (!box) {
            EXPECT_EQ(shown.get(), 0);
            return std::nullopt;
        }
        robot::MessageBoxInfo info = robot::ReadMessageBox(box);
        // Pressing OK is what ends the call on the worker thread, which should then answer IDOK.
        robot::PressButton(box, IDOK);
        EXPECT_EQ(shown.get(), IDOK);
        return info;
    }

    support::TempFolder folder_;
};

TEST_F(Messages, SilentModeShowsNothing)
{
    RunState.SilentMode = 1;
    // With SilentMode set, no robot presses anything, so the call must return 0 within five
    // seconds on its own. A box would keep the future waiting.
    auto shown = std::async(std::launch::async, [] { return ShowStatusMessage(nullptr, 14, 1, MB_ICONERROR); });
    ASSERT_EQ(shown.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "a box appeared in silent mode";
    EXPECT_EQ(shown.get(), 0);
}

TEST_F(Messages, TextAndCaptionComeFromTheStringTable)
{
    if (!robot::HaveDisplay())
        GTEST_SKIP() << "needs a display";
    auto info = ShowAndRead(14);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->text, "Bad or missing header information!");
    EXPECT_EQ(info->caption, "Quillbox Error");
}

TEST_F(Messages, TitleReplacesTheCaptionWhole)
{
    if (!robot::HaveDisplay())
        GTEST_SKIP() << "needs a display";
    // An 80-character title checks that the caption is Title in full, neither cut off nor combined
    // with the string-table caption.
    const std::string title(80, 'T');
    PackageSettings.Title = Owned(title);
    auto info = ShowAndRead(38);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->text, "Memory allocation failure!");
    EXPECT_EQ(info->caption, title);
}

TEST_F(Messages, LanguageFileWinsEvenWhereItHasNoKey)
{
    if (!robot::HaveDisplay())
        GTEST_SKIP() << "needs a display";
    // Once a language file is set, text comes only from that file. Id 14 uses the file's entry,
    // and the caption comes back empty. Id 38, which the file lacks, shows empty text rather than
    // the string table's text.
    const std::string ini = folder_ / "lang.ini";
    support::WriteTextFile(ini, "[Strings]\r\n14=Kopfdaten fehlen!\r\n");
    PackageSettings.LanguageFilePath = Owned(ini);

    auto fromFile = ShowAndRead(14);
    ASSERT_TRUE(fromFile);
    EXPECT_EQ(fromFile->text, "Kopfdaten fehlen!");
    EXPECT_EQ(fromFile->caption, "");

    auto missing = ShowAndRead(38);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->text, "");
}

TEST_F(Messages, ReadLangStringWithoutFileLeavesTheBuffer)
{
    char buffer[16] = "untouched";
    // With no LanguageFilePath, ReadLangString answers 0 and leaves the buffer as it was.
    EXPECT_EQ(ReadLangString("Strings", 1, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "untouched");

    const std::string ini = folder_ / "lang.ini";
    support::WriteTextFile(ini, "[Dialog1005]\r\n125=Entpacke %s...\r\n");
    PackageSettings.LanguageFilePath = Owned(ini);
    // The answer is the copied length without the NUL: "Entpacke %s..." is 14 characters, and the
    // %s stays as literal text. A key missing from the file answers 0 and empties the buffer.
    EXPECT_EQ(ReadLangString("Dialog1005", 125, buffer, sizeof buffer), 14);
    EXPECT_STREQ(buffer, "Entpacke %s...");
    EXPECT_EQ(ReadLangString("Dialog1005", 126, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "");
}

TEST(SystemErrorText, DropsTrailingWhiteSpace)
{
    // ERROR_FILE_NOT_FOUND gives SystemErrorText a known system message to format. Such messages
    // end in CR LF, which the check on the last character must not see.
    SetLastError(ERROR_FILE_NOT_FOUND);
    const std::string text = SystemErrorText();
    ASSERT_FALSE(text.empty());
    EXPECT_FALSE(std::isspace(static_cast<unsigned char>(text.back()))) << text;
}

TEST(FilePrimitives, DriveWithDoubledBackslashIsCorrected)
{
    support::TempFolder folder;
    const std::string file = folder / "data.bin";
    support::WriteTextFile(file, "abc");
    ASSERT_EQ(file[1], ':');
    // Inserts a second backslash after the drive, so "C:\Temp\x" becomes "C:\\Temp\x".
    // OpenFileByMode gets a writable copy because it must both open the file and rewrite the
    // caller's buffer back to the single-backslash form.
    std::string doubled = file.substr(0, 2) + "\\" + file.substr(2);
    std::vector<char> buffer(doubled.begin(), doubled.end());
    buffer.push_back('\0');

    const intptr_t handle = OpenFileByMode(buffer.data(), OpenRead, 0);
    ASSERT_NE(handle, InvalidFile);
    EXPECT_EQ(std::string(buffer.data()), file);
    char read[8] = {};
    EXPECT_EQ(ReadBytes(handle, read, sizeof read), 3);
    EXPECT_STREQ(read, "abc");
    // Origin 0 seeks from the start and origin 2 from the end. Seeking to 1 answers 1, and seeking
    // to 0 from the end answers the file size, 3.
    EXPECT_EQ(SeekFile(handle, 1, 0), 1);
    EXPECT_EQ(SeekFile(handle, 0, 2), 3);
    EXPECT_NE(CloseFile(handle), 0);
}

TEST(FilePrimitives, WriteThenReadBack)
{
    support::TempFolder folder;
    std::string path = folder / "out.bin";
    std::vector<char> buffer(path.begin(), path.end());
    buffer.push_back('\0');
    intptr_t handle = OpenFileByMode(buffer.data(), OpenCreateWrite, 0);
    ASSERT_NE(handle, InvalidFile);
    // WriteBytes answers the number of bytes written. The handle is closed before ReadFileBytes
    // reads the file back.
    EXPECT_EQ(WriteBytes(handle, "hello", 5), 5);
    CloseFile(handle);
    EXPECT_EQ(support::ReadFileBytes(path), (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
}

TEST(LocatePackage, FindsTheEndOfTheImage)
{
    support::TempFolder folder;
    const std::string stub = support::StubPath();
    // LocatePackage must answer the stub's own file size both for the bare stub and for a package
    // built from it, so the package data starts right after the stub image. An invalid handle
    // answers 0.
    const auto stubSize = support::ReadFileBytes(stub).size();
    const std::string pkg = folder / "p.exe";
    ASSERT_EQ(support::BuildPackage(pkg, {"--title", "x"}), 0u);

    for (const std::string& path : {stub, pkg}) {
        std::vector<char> buffer(path.begin(), path.end());
        buffer.push_back('\0');
        const intptr_t handle = OpenFileByMode(buffer.data(), OpenRead, 0);
        ASSERT_NE(handle, InvalidFile);
        EXPECT_EQ(LocatePackage(handle), stubSize) << path;
        CloseFile(handle);
    }
    EXPECT_EQ(LocatePackage(InvalidFile), 0u);
}

}
