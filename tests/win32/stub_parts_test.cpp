// The stub's path routines, free-space checks, clean-up and extraction
// helpers, called in-process under Wine; the system calls of the free-space
// checks and of delayed deletion go through seams.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cab/quantum_internal.h"
#include "cabtest/cab_builder.h"
#include "complete/cleanup.h"
#include "extract/disk_space.h"
#include "extract/extraction.h"
#include "extract/password.h"
#include "extract/spill_file.h"
#include "extract/spooling.h"
#include "startup/directory_table.h"
#include "startup/file_io.h"
#include "startup/memory.h"
#include "startup/package_format.h"
#include "startup/package_header.h"
#include "startup/package_reader.h"
#include "startup/paths.h"
#include "startup/run_driver.h"
#include "startup/run_state.h"
#include "startup/status_codes.h"
#include "test_support.h"

namespace {

// Pads the text with NULs to PathBufferSize, so that routines which grow a path in place have the
// room the stub's own path buffers give them.
std::string Buffer(const std::string& text)
{
    std::string b = text;
    b.resize(PathBufferSize, '\0');
    return b;
}

// Cuts the buffer at its first NUL, giving the string the routine left there.
std::string Text(const std::string& buffer)
{
    return std::string(buffer.c_str());
}

// Scans Q to Y for a letter whose bit in the GetLogicalDrives mask is clear (Q is bit 16); answers
// 0 when every one of them is in use.
char FreeDriveLetter()
{
    const DWORD used = GetLogicalDrives();
    for (char d = 'Q'; d <= 'Y'; ++d) {
        if (!(used & (1u << (d - 'A'))))
            return d;
    }
    return 0;
}

// Run buffers and a temporary folder of the test's own, as InitStub makes them.
class StubState : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The stub's routines read these globals, so every test starts from a zeroed RunState with
        // the five buffers allocated and empty.
        StubInstance = GetModuleHandleA(nullptr);
        RunState = RunStateRecord{};
        for (char* RunStateRecord::*b : {&RunStateRecord::ScratchBuffer, &RunStateRecord::TypedPassword,
                                         &RunStateRecord::SpoolDir, &RunStateRecord::ExtractDir,
                                         &RunStateRecord::ExtractRoot}) {
            RunState.*b = static_cast<char*>(AllocOrNull(ScratchBufferSize));
            (RunState.*b)[0] = '\0';
        }
        // The folder's path ends with a backslash; temp_ drops it, so the temporary-folder slot
        // holds it the way the spill-path check below expects, temp_ followed by "\\qbq".
        temp_ = folder_.path().substr(0, folder_.path().size() - 1);
        DirectoryTable[TempDirSlot] = static_cast<char*>(AllocOrNull(PathBufferSize));
        lstrcpyA(DirectoryTable[TempDirSlot], temp_.c_str());
    }
    void TearDown() override
    {
        // A limit of 0 lifts any allocation limit a test left set before the tables and buffers
        // are freed; RunState is then zeroed again so that no freed pointer stays behind.
        SetAllocationLimit(0);
        ReleaseDirectoryTable();
        ReleasePackageSettings();
        ReleaseCabinetTable();
        for (char* RunStateRecord::*b : {&RunStateRecord::ScratchBuffer, &RunStateRecord::TypedPassword,
                                         &RunStateRecord::SpoolDir, &RunStateRecord::ExtractDir,
                                         &RunStateRecord::ExtractRoot})
            FreeIfSet(RunState.*b);
        RunState = RunStateRecord{};
    }

    // The stub spools only out of its own file, so tests that extract a
    // package of qbpack's copy its first cabinet into a spool folder of
    // their own, as the spooling would. Answers the copy's path.
    std::string SpoolByHand(const std::string& package, const std::string& folderName)
    {
        const std::string spool = folder_ / folderName;
        CreateDirectoryA(spool.c_str(), nullptr);
        lstrcpyA(RunState.SpoolDir, (spool + "\\").c_str());
        const std::vector<uint8_t> whole = support::ReadFileBytes(package);
        const auto start = whole.begin() + CabinetTable.FirstCabinetOffset;
        char cabinet[PathBufferSize];
        SpooledCabinetPath(cabinet, 1);
        support::WriteFileBytes(cabinet, std::vector<uint8_t>(start, start + CabinetTable.CabinetSizes[0]));
        return cabinet;
    }

    support::TempFolder folder_;
    std::string temp_;
};

// ---- Paths ----

TEST(Paths, CheckDestinationClassifiesTypedFolders)
{
    support::TempFolder folder;
    const char freeDrive = FreeDriveLetter();
    ASSERT_NE(freeDrive, 0);
    const std::string missingDrive = std::string(1, freeDrive) + ":";
    // The expected codes: -1 for a drive that does not exist, 1 for a drive root, 2 for an
    // existing folder and -2 for a folder not there yet. Surrounding blanks are trimmed before the
    // check.
    EXPECT_EQ(CheckDestination(missingDrive.c_str()), -1);
    EXPECT_EQ(CheckDestination("C:"), 1);
    EXPECT_EQ(CheckDestination("  C:\\  "), 1);
    EXPECT_EQ(CheckDestination(folder.path().c_str()), 2);
    EXPECT_EQ(CheckDestination(("\t " + folder.path() + "new folder ").c_str()), -2);
}

TEST(Paths, MakeDirectoryTreeCreatesEveryMissingParent)
{
    support::TempFolder folder;
    const std::string deep = folder / "A\\B\\C";
    EXPECT_EQ(MakeDirectoryTree(deep.c_str()), 0);
    EXPECT_TRUE(IsDirectory(deep.c_str()));
    EXPECT_EQ(MakeDirectoryTree(deep.c_str()), 0) << "an existing folder";
    const std::string elsewhere = std::string(1, FreeDriveLetter()) + ":\\A\\B\\C";
    // A path on an unused drive cannot be created and gives 1; the letter comes from
    // FreeDriveLetter.
    EXPECT_EQ(MakeDirectoryTree(elsewhere.c_str()), 1);
}

TEST(Paths, RootsParentsAndSlashes)
{
    // A UNC root keeps server and share plus the separator after them; with no separator after the
    // share, or with only a server, the whole path is its own root. A forward slash after the
    // drive counts as a separator.
    const std::pair<const char*, const char*> roots[] = {
        {"\\\\srv\\pub\\x\\y", "\\\\srv\\pub\\"}, {"\\\\server\\share", "\\\\server\\share"},
        {"D:\\x", "D:\\"},                        {"C:/dir/file", "C:/"},
        {"plain", "plain"},                       {"\\\\server", "\\\\server"},
    };
    for (const auto& [path, root] : roots) {
        std::string out = Buffer("");
        PathRoot(path, out.data());
        EXPECT_EQ(Text(out), root) << path;
    }

    std::string parent = Buffer("");
    EXPECT_EQ(ParentPath(parent.data(), "C:\\a\\b"), 1);
    EXPECT_EQ(Text(parent), "C:\\a");
    // A path directly under a drive root, or one with no separator at all, has no parent and gives
    // 0.
    EXPECT_EQ(ParentPath(parent.data(), "C:\\a"), 0);
    EXPECT_EQ(ParentPath(parent.data(), "C:/a/b/c"), 1);
    EXPECT_EQ(Text(parent), "C:/a/b");
    EXPECT_EQ(ParentPath(parent.data(), "plain"), 0);

    for (const auto& [before, after] : std::vector<std::pair<std::string, std::string>>{
             {"a", "a\\"}, {"a\\", "a\\"}, {"", "\\"}}) {
        std::string b = Buffer(before);
        EXPECT_TRUE(AddTrailingSlash(b.data()));
        EXPECT_EQ(Text(b), after);
    }
    // A 259-character path is refused and left untouched.
    std::string full = Buffer(std::string(259, 'x'));
    EXPECT_FALSE(AddTrailingSlash(full.data())) << "no room left";
    EXPECT_EQ(Text(full).size(), 259u);

    // Only one trailing backslash is stripped.
    std::string s = Buffer("a\\\\");
    StripTrailingSlash(s.data());
    EXPECT_EQ(Text(s), "a\\");

    std::string spaced = Buffer("  \t x y \r\n");
    TrimLeadingSpace(spaced.data());
    TrimTrailingSpace(spaced.data());
    EXPECT_EQ(Text(spaced), "x y");
    // TrimLeadingSpace leaves a string of blanks unchanged, while TrimTrailingSpace empties it.
    std::string blank = Buffer("   ");
    TrimLeadingSpace(blank.data());
    EXPECT_EQ(Text(blank), "   ");
    TrimTrailingSpace(blank.data());
    EXPECT_EQ(Text(blank), "");
}

// Under a double-byte code page a final 0x5C can be the second half of a
// character, which is not a separator.
TEST(Paths, DoubleByteTrailByteIsNoBackslash)
{
    // The case needs a double-byte system code page, which 932 is; under any other the two bytes
    // are separate characters and the test does not apply.
    if (GetACP() != 932)
        GTEST_SKIP() << "the system code page is " << GetACP() << ", not Shift-JIS";
    // The last two bytes form one character, so a backslash is still added after them, and the
    // parent is found at the real separator before them.
    std::string b = Buffer("C:\\dir\\\x83\x5C");
    ASSERT_TRUE(AddTrailingSlash(b.data()));
    EXPECT_EQ(Text(b), "C:\\dir\\\x83\x5C\\");
    std::string trailing = Buffer("\x83\x5C  ");
    TrimTrailingSpace(trailing.data());
    EXPECT_EQ(Text(trailing), "\x83\x5C");
    std::string parent = Buffer("");
    EXPECT_EQ(ParentPath(parent.data(), "C:\\a\\\x83\x5C"), 1);
    EXPECT_EQ(Text(parent), "C:\\a");
}

// ---- Free space ----

struct FakeDisk {
    bool exMissing = false;
    BOOL exResult = TRUE;
    DWORD exError = 0;
    uint64_t available = 0;
    BOOL legacyResult = TRUE;
    DWORD sectors = 8, bytes = 512, freeClusters = 100, totalClusters = 1000;
    bool connects = true;
    // Each fake call is recorded as "kind path" in call order, so tests can check which calls ran
    // and in what sequence.
    std::vector<std::string> calls;
};
// The fakes are plain function pointers with no context, so they share this one global, which each
// FreeSpace test resets.
FakeDisk Disk;

BOOL WINAPI FakeFreeEx(LPCSTR path, PULARGE_INTEGER available, PULARGE_INTEGER total, PULARGE_INTEGER free)
{
    Disk.calls.push_back(std::string("ex ") + path);
    available->QuadPart = Disk.available;
    // The fake reports a total of twice the available amount; only the available value is checked.
    total->QuadPart = Disk.available * 2;
    free->QuadPart = Disk.available;
    // Sets the last error even on success, so the code under test sees exError whenever it looks.
    SetLastError(Disk.exError);
    return Disk.exResult;
}

BOOL WINAPI FakeFree(LPCSTR path, LPDWORD sectors, LPDWORD bytes, LPDWORD freeClusters, LPDWORD totalClusters)
{
    Disk.calls.push_back(std::string("legacy ") + path);
    *sectors = Disk.sectors;
    *bytes = Disk.bytes;
    *freeClusters = Disk.freeClusters;
    *totalClusters = Disk.totalClusters;
    return Disk.legacyResult;
}

int FakeConnect(char* share, char* device, uint32_t)
{
    Disk.calls.push_back(std::string("connect ") + share);
    if (!Disk.connects)
        return 0;
    // A successful connection always maps the share to Z:, the drive the legacy query is then
    // expected to get.
    lstrcpyA(device, "Z:");
    return 1;
}

int FakeDisconnect(const char* device)
{
    Disk.calls.push_back(std::string("disconnect ") + device);
    return 1;
}

class FreeSpace : public StubState {
protected:
    void SetUp() override
    {
        StubState::SetUp();
        Disk = FakeDisk{};
        Install();
    }
    void TearDown() override
    {
        DiskSpaceCalls = DiskSpaceSystem{};
        StubState::TearDown();
    }
    // The table is copied when Install runs, so a test that changes exMissing must call Install
    // again; TearDown puts back the default table.
    void Install()
    {
        DiskSpaceCalls = {true, Disk.exMissing ? nullptr : FakeFreeEx, FakeFree, FakeConnect, FakeDisconnect};
    }
};

TEST_F(FreeSpace, SizeForDisplayPicksTheUnit)
{
    struct Case {
        uint32_t bytes;
        double value;
        const char* unit;
    };
    // 1023 stays in bytes, 1024 becomes 1 KB, and 1572864 is 1.5 × 1048576, so 1.5 MB.
    const Case cases[] = {{1023, 1023.0, "bytes"}, {1024, 1.0, "KB"}, {1048576, 1.0, "MB"}, {1572864, 1.5, "MB"}};
    for (const Case& c : cases) {
        char unit[16];
        EXPECT_DOUBLE_EQ(SizeForDisplay(c.bytes, unit, sizeof unit), c.value) << c.bytes;
        EXPECT_STREQ(unit, c.unit) << c.bytes;
    }
}

TEST_F(FreeSpace, ClusterBytesSaturates)
{
    // 8 × 512 × 1000 = 4096000 fits; 64 × 4096 × 0x100000 is 2^38 and saturates to 0xFFFFFFFF, as
    // does a product that overflows only at its last factor.
    EXPECT_EQ(ClusterBytes(8, 512, 1000), 4096000u);
    EXPECT_EQ(ClusterBytes(0, 512, 1000), 0u);
    EXPECT_EQ(ClusterBytes(64, 4096, 0x100000), 0xFFFFFFFFu);
    EXPECT_EQ(ClusterBytes(1, 1, 0xFFFFFFFFu), 0xFFFFFFFFu);
}

TEST_F(FreeSpace, HasFreeSpaceComparesWithTheNeed)
{
    Disk.available = 100;
    // Free space equal to the need is enough; one byte more is not.
    EXPECT_TRUE(HasFreeSpace("C:\\", 100));
    EXPECT_FALSE(HasFreeSpace("C:\\", 101));
    Disk.available = 5ull << 30;
    EXPECT_TRUE(HasFreeSpace("C:\\", 0xFFFFFFFFu)) << "more than 4 GB covers any need";
    Disk.exResult = FALSE;
    Disk.exError = ERROR_NOT_READY;
    // A query that fails with an error other than "not implemented" does not fall back, so the
    // last call is still the extended one.
    EXPECT_FALSE(HasFreeSpace("C:\\", 0)) << "a failed query is never enough";
    ASSERT_FALSE(Disk.calls.empty());
    EXPECT_EQ(Disk.calls.back(), "ex C:\\");
}

TEST_F(FreeSpace, WithoutTheExtendedCallClustersAreCounted)
{
    Disk.exMissing = true;
    Disk.sectors = 64;
    Disk.bytes = 4096;
    Disk.freeClusters = 0x100000; // 256 GB: more than 32 bits hold
    Install();
    uint64_t available = 0, total = 0, free = 0;
    ASSERT_TRUE(QueryFreeSpace("D:\\data\\", &available, &total, &free));
    // The legacy product, 2^38 bytes, is saturated to 32 bits.
    EXPECT_EQ(available, 0xFFFFFFFFu);
    EXPECT_EQ(Disk.calls, std::vector<std::string>{"legacy D:\\"});

    // A system that has the call but does not implement it falls back too.
    Disk = FakeDisk{};
    Disk.exResult = FALSE;
    Disk.exError = ERROR_CALL_NOT_IMPLEMENTED;
    Install();
    ASSERT_TRUE(QueryFreeSpace("C:\\", &available, &total, &free));
    // Falls back after ERROR_CALL_NOT_IMPLEMENTED: 8 sectors × 512 bytes × 100 free clusters =
    // 409600.
    EXPECT_EQ(available, 8u * 512 * 100);
    EXPECT_EQ(Disk.calls, (std::vector<std::string>{"ex C:\\", "legacy C:\\"}));
}

TEST_F(FreeSpace, ANetworkRootIsConnectedForTheQueryOnly)
{
    Disk.exMissing = true;
    Disk.legacyResult = FALSE;
    Install();
    uint64_t available = 0, total = 0, free = 0;
    EXPECT_FALSE(QueryFreeSpace("\\\\srv\\share\\", &available, &total, &free));
    // The legacy call is given the mapped drive, never the UNC path, and the connection is dropped
    // even though the query failed.
    EXPECT_EQ(Disk.calls, (std::vector<std::string>{"connect \\\\srv\\share\\", "legacy Z:\\", "disconnect Z:"}));

    Disk.calls.clear();
    Disk.connects = false;
    EXPECT_FALSE(QueryFreeSpace("\\\\srv\\share\\", &available, &total, &free));
    // When the share cannot be connected, nothing is queried and there is nothing to disconnect.
    EXPECT_EQ(Disk.calls, std::vector<std::string>{"connect \\\\srv\\share\\"});
}

TEST_F(FreeSpace, ANetworkRootGoesStraightToTheExtendedCall)
{
    Disk.available = 1000;
    uint64_t available = 0, total = 0, free = 0;
    ASSERT_TRUE(QueryFreeSpace("\\\\srv\\share\\", &available, &total, &free));
    EXPECT_EQ(available, 1000u);
    // The extended call takes the UNC root as it is, so no connection is made.
    EXPECT_EQ(Disk.calls, std::vector<std::string>{"ex \\\\srv\\share\\"});
}

// ---- Clean-up ----

TEST(CleanUpParts, TheTempMark)
{
    // The mark is "qlb" in lower case anywhere in the path: upper case or a gap between the
    // letters does not count.
    EXPECT_TRUE(HasTempMark("C:\\temp\\qlb12~tmp\\"));
    EXPECT_TRUE(HasTempMark("qqlb"));
    EXPECT_FALSE(HasTempMark("C:\\temp\\QLB12~TMP\\"));
    EXPECT_FALSE(HasTempMark("ql"));
    EXPECT_FALSE(HasTempMark("q lb"));
}

TEST(CleanUpParts, DeleteTreeNeedsTheMarkAndSparesDotFoldersAndReadOnlyFiles)
{
    support::TempFolder folder;
    const std::string unmarked = folder / "plain\\";
    CreateDirectoryA(unmarked.c_str(), nullptr);
    support::WriteTextFile(unmarked + "keep.txt", "x");
    // A folder without the mark is left alone and nothing is counted.
    EXPECT_EQ(DeleteTree(unmarked.c_str()), 0);
    EXPECT_TRUE(support::FileExists(unmarked + "keep.txt"));

    const std::string marked = folder / "qlb1~tmp\\";
    for (const char* sub : {"", "a", "a\\b", ".dot"})
        CreateDirectoryA((marked + sub).c_str(), nullptr);
    support::WriteTextFile(marked + "a\\b\\deep.txt", "x");
    support::WriteTextFile(marked + "top.txt", "x");
    support::WriteTextFile(marked + ".dot\\kept.txt", "x");
    EXPECT_GT(DeleteTree(marked.c_str()), 0);
    EXPECT_FALSE(support::FileExists(marked + "a"));
    EXPECT_FALSE(support::FileExists(marked + "top.txt"));
    EXPECT_TRUE(support::FileExists(marked + ".dot\\kept.txt")) << "a folder starting with a dot stays";

    const std::string readOnly = folder / "qlb2~tmp\\";
    CreateDirectoryA(readOnly.c_str(), nullptr);
    support::WriteTextFile(readOnly + "ro.txt", "x");
    SetFileAttributesA((readOnly + "ro.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(DeleteTree(readOnly.c_str()), 2) << "the file and its folder";
    EXPECT_TRUE(support::FileExists(readOnly + "ro.txt"));
}

// Stands in for MoveFileExA so that DeleteAtReboot has to fall back to wininit.ini.
BOOL WINAPI MoveFileExRefused(LPCSTR, LPCSTR, DWORD)
{
    return FALSE;
}

// Without MoveFileExA, a deletion at the next start goes into wininit.ini,
// whose [rename] section is rewritten whole; a section larger than the first
// buffer must lose no entry.
TEST(CleanUpParts, WininitKeepsEveryEntryOfALongSection)
{
    char windows[MAX_PATH];
    GetWindowsDirectoryA(windows, MAX_PATH);
    const std::string ini = std::string(windows) + "\\wininit.ini";
    // The test writes and deletes the real wininit.ini in the Windows folder, so a leftover file
    // would make its line count meaningless.
    ASSERT_FALSE(support::FileExists(ini)) << "another test left " << ini;

    std::string section = "[rename]\r\n";
    constexpr int Entries = 1500;
    for (int i = 0; i < Entries; ++i)
        section += "NUL=C:\\OLDFILES\\ENTRY" + std::to_string(10000 + i) + ".TMP\r\n";
    // The section is larger than a first buffer of about 32 KB, so reading it whole takes a bigger
    // buffer.
    ASSERT_GT(section.size(), 32000u);
    support::WriteTextFile(ini, section);

    support::TempFolder folder;
    const std::string victim = folder / "victim.txt";
    support::WriteTextFile(victim, "x");
    MoveFileExCall = MoveFileExRefused;
    EXPECT_EQ(DeleteAtReboot(victim.c_str()), 0);
    // The real call is put back before any assertion, so a failure here cannot leave later tests
    // with the refusing fake.
    MoveFileExCall = MoveFileExA;

    std::vector<char> read(1 << 20);
    const DWORD n = GetPrivateProfileSectionA("rename", read.data(), static_cast<DWORD>(read.size()), "wininit.ini");
    // The file is deleted right after the read and before the checks, so it does not outlive a
    // failing test.
    DeleteFileA(ini.c_str());
    std::vector<std::string> lines;
    for (const char* p = read.data(); p < read.data() + n && *p; p += std::strlen(p) + 1)
        lines.push_back(p);
    ASSERT_EQ(lines.size(), Entries + 1u);
    EXPECT_EQ(lines[0], "NUL=C:\\OLDFILES\\ENTRY10000.TMP");
    EXPECT_EQ(lines[Entries - 1], "NUL=C:\\OLDFILES\\ENTRY" + std::to_string(10000 + Entries - 1) + ".TMP");
    char shortPath[MAX_PATH];
    GetShortPathNameA(victim.c_str(), shortPath, MAX_PATH);
    // The new entry is appended after the 1500 old ones and names the file by its short path.
    EXPECT_EQ(lines.back(), std::string("NUL=") + shortPath);
}

// ---- Extraction helpers ----

TEST_F(StubState, ComposeOutputPathKeepsOrDropsFolders)
{
    const std::string dir = folder_.path();
    char out[PathBufferSize];
    // By default only the file name is kept and no folder is made.
    ASSERT_NE(ComposeOutputPath(out, dir.c_str(), "sub\\deep\\a.txt"), nullptr);
    EXPECT_EQ(std::string(out), dir + "a.txt");
    EXPECT_FALSE(IsDirectory((dir + "sub").c_str()));

    PackageSettings.FolderTreeCue = static_cast<char*>(AllocOrNull(1));
    PackageSettings.FolderTreeCue[0] = '\0';
    // An empty cue with KeepFolderTree keeps the stored folders and creates them under the
    // destination.
    PackageSettings.Options = KeepFolderTree;
    ASSERT_NE(ComposeOutputPath(out, dir.c_str(), "sub\\deep\\a.txt"), nullptr);
    EXPECT_EQ(std::string(out), dir + "sub\\deep\\a.txt");
    EXPECT_TRUE(IsDirectory((dir + "sub\\deep").c_str())) << "the folders are made first";
    // A path that climbs out of the destination is refused, as is one that would come to 300
    // characters.
    EXPECT_EQ(ComposeOutputPath(out, dir.c_str(), "..\\escape.txt"), nullptr);
    EXPECT_EQ(ComposeOutputPath(out, dir.c_str(), std::string(300 - dir.size(), 'n').c_str()), nullptr);
}

TEST_F(StubState, NotificationsThatEndTheCopy)
{
    lstrcpyA(RunState.SpoolDir, (folder_.path()).c_str());
    std::vector<char> str1(257, '\0'), str3(257, '\0');
    CabNotifyInfo info{};
    info.str1 = str1.data();
    info.str3 = str3.data();
    // Cabinet 2's spooled name is written into str3, under SpoolDir.
    info.cabinetIndex = 2;
    EXPECT_EQ(CabinetNotify(CabNotifyNextCabinet, &info), 0);
    EXPECT_EQ(std::string(str3.data()), folder_.path() + "qlbx2.pkg");
    info.errorCode = CabErrCabinetNotFound;
    // Once the next cabinet has been reported missing, the notification gives up instead of
    // offering the same path again.
    EXPECT_EQ(CabinetNotify(CabNotifyNextCabinet, &info), -1) << "a failed attempt is not repeated";

    EXPECT_EQ(CabinetNotify(CabNotifyCabinetInfo, &info), 100);
    // A file continued from an earlier cabinet ends the copy and leaves StatusContinuedFile as the
    // reason.
    EXPECT_EQ(CabinetNotify(CabNotifyPartialFile, &info), -1);
    EXPECT_EQ(RunState.ExtractError, StatusContinuedFile);
}

TEST_F(StubState, SpoolBufferWithoutMemoryIs38)
{
    CabinetTable.CabinetCount = 0;
    // The limit lets no allocation of SpoolChunk or more succeed, so the spool buffer cannot be
    // had; by then the spool folder is already made.
    SetAllocationLimit(SpoolChunk);
    EXPECT_EQ(SpoolCabinets(nullptr), StatusOutOfMemory);
    SetAllocationLimit(0);
    EXPECT_TRUE(IsDirectory(RunState.SpoolDir));
    EXPECT_NE(std::string(RunState.SpoolDir).find("qlb"), std::string::npos);
    // The folder holds a trailing backslash, which is cut before RemoveDirectoryA.
    RemoveDirectoryA(std::string(RunState.SpoolDir).substr(0, lstrlenA(RunState.SpoolDir) - 1).c_str());
}

TEST_F(StubState, AWrongPasswordStopsBeforeSpooling)
{
    PackageSettings.PasswordDigestText = static_cast<char*>(AllocOrNull(9));
    lstrcpyA(PackageSettings.PasswordDigestText, "12345678");
    // The digest of "right" never matches "wrong", so the check fails before any folder is made
    // for spooling.
    PackageSettings.PasswordDigest = ComputePasswordDigest("right");
    lstrcpyA(RunState.TypedPassword, "wrong");
    EXPECT_EQ(ExtractPackage(nullptr), StatusBadPassword);
    EXPECT_EQ(RunState.RunStatus, StatusBadPassword);
    EXPECT_STREQ(RunState.SpoolDir, "") << "nothing was spooled";
}

// Packages that qbpack scrambled, read with what the user typed. A wrong or
// empty password stops before anything is spooled; with the right one the
// stub unscrambles qbpack's cabinet and extracts it. The stub spools only
// out of its own file, so the test spools the cabinet itself.
TEST_F(StubState, OnlyTheRightPasswordExtracts)
{
    struct Case {
        const char* name;
        std::string password;
        std::string typed;
        int status;
    };
    // The cases cover a one-character password, a five-character one and bytes above 127; both the
    // wrong and the empty entry are refused.
    const Case cases[] = {
        {"right", "open sesame", "open sesame", 0},
        {"one character", "k", "k", 0},
        {"five characters", "abcde", "abcde", 0},
        {"code-page bytes", "gr\xFC\xDF", "gr\xFC\xDF", 0},
        {"wrong", "open sesame", "open sesamE", StatusBadPassword},
        {"empty", "open sesame", "", StatusBadPassword},
    };
    const std::string input = folder_ / "in";
    CreateDirectoryA(input.c_str(), nullptr);
    std::string content;
    // Deterministic content, so that each case's extracted file can be compared byte for byte.
    for (int i = 0; i < 3000; ++i)
        content += std::to_string(i * 7919 % 1000);
    support::WriteTextFile(input + "\\data.txt", content);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string package = folder_ / "pw.exe";
        const std::string passwordFile = folder_ / "pw.txt";
        support::WriteTextFile(passwordFile, c.password + "\n");
        ASSERT_EQ(support::BuildPackage(package, {"--quiet", "--password-file", passwordFile, input}), 0u);
        std::vector<char> path(package.begin(), package.end());
        path.push_back('\0');
        ASSERT_EQ(ReadPackage(path.data()), 0);
        ASSERT_EQ(CabinetTable.CabinetCount, 1);
        lstrcpyA(RunState.TypedPassword, c.typed.c_str());

        if (c.status != 0) {
            RunState.SpoolDir[0] = '\0';
            EXPECT_EQ(ExtractPackage(nullptr), c.status);
            EXPECT_STREQ(RunState.SpoolDir, "") << "nothing was spooled";
        } else {
            // The typed password's digest must equal the one read from the package before
            // unscrambling is tried.
            EXPECT_EQ(ComputePasswordDigest(RunState.TypedPassword), PackageSettings.PasswordDigest);
            const std::string cabinet = SpoolByHand(package, std::string("spool-") + c.name);
            EXPECT_EQ(UnscrambleCabinetFile(cabinet.c_str(), RunState.TypedPassword), 1);
            EXPECT_EQ(ExtractCabinets(nullptr), 0);
            EXPECT_EQ(support::ReadFileBytes(std::string(RunState.ExtractDir) + "data.txt"),
                      std::vector<uint8_t>(content.begin(), content.end()));
        }
        // Each case reads a new package, so the settings and cabinet table from the last one are
        // freed and the status reset first.
        ReleasePackageSettings();
        ReleaseCabinetTable();
        RunState.RunStatus = 0;
    }
}

// A Quantum window that cannot be had in memory goes to a scratch file in
// the temporary folder, which is gone once the extraction is over.
TEST_F(StubState, AQuantumWindowWithoutMemorySpillsToATemporaryFile)
{
    const std::string input = folder_ / "in";
    CreateDirectoryA(input.c_str(), nullptr);
    std::string content;
    // At least 600000 bytes, so the decoder really uses its window.
    for (int i = 0; content.size() < 600000; ++i)
        content += "line " + std::to_string(i * 7919 % 5003) + " of the quantum spill test\r\n";
    support::WriteTextFile(input + "\\data.txt", content);
    const std::string package = folder_ / "q.exe";
    // quantum:21 asks for the 2 MB window that the 1 MB limit below cannot supply.
    ASSERT_EQ(support::BuildPackage(package, {"--quiet", "--method", "quantum:21", input}), 0u);
    std::vector<char> path(package.begin(), package.end());
    path.push_back('\0');
    ASSERT_EQ(ReadPackage(path.data()), 0);
    SpoolByHand(package, "spool");

    // The window is 2 MB; everything else the decoder needs is far less.
    SetAllocationLimit(1u << 20);
    EXPECT_EQ(ExtractCabinets(nullptr), 0);
    SetAllocationLimit(0);
    EXPECT_EQ(support::ReadFileBytes(std::string(RunState.ExtractDir) + "data.txt"),
              std::vector<uint8_t>(content.begin(), content.end()));

    ASSERT_NE(SpillFilePath, nullptr) << "no scratch file was asked for";
    const std::string spill = SpillFilePath;
    // The scratch file lies directly in the stub's temporary folder and its name starts with
    // "qbq".
    EXPECT_EQ(spill.rfind(temp_ + "\\qbq", 0), 0u) << spill;
    EXPECT_FALSE(support::FileExists(spill)) << "the scratch file outlived the decoder";

    // Again with a cache of four pages, so that pages go through the file
    // by the stub's own file routines.
    struct FewPages {
        // Refuses any block of 1 MB or more, and every cache node after the fourth. The counter is
        // static, so it counts for as long as the process runs.
        static void* Alloc(uint32_t size)
        {
            static int nodes = 0;
            if (size >= (1u << 20) || (size == sizeof(QuantumCacheNode) && ++nodes > 4))
                return nullptr;
            return AllocOrNull(size);
        }
    };
    lstrcpyA(RunState.ExtractDir, (folder_ / "few").c_str());
    CreateDirectoryA(RunState.ExtractDir, nullptr);
    lstrcatA(RunState.ExtractDir, "\\");
    CabError error{};
    // The decoder is built by hand with the stub's own file routines, so that spilled pages go
    // through them.
    CabDecoder* decoder = CabDecoderCreate(FewPages::Alloc, FreeIfSet, OpenDecoderFile, ReadBytes, WriteBytes,
                                           CloseFile, SeekFile, 0, &error);
    ASSERT_NE(decoder, nullptr);
    char name[16];
    SpooledCabinetName(name, 1);
    // The copy answers 1 on success; on failure the message names the decoder's error.
    EXPECT_EQ(CabDecoderCopy(decoder, name, RunState.SpoolDir, 0, CabinetNotify, nullptr, nullptr), 1)
        << CabErrorName(error.code);
    CabDecoderDestroy(decoder);
    EXPECT_EQ(support::ReadFileBytes(std::string(RunState.ExtractDir) + "data.txt"),
              std::vector<uint8_t>(content.begin(), content.end()));
    EXPECT_FALSE(support::FileExists(SpillFilePath));
    // DeleteSpillFile leaves SpillFilePath empty once the file is gone.
    DeleteSpillFile();
    EXPECT_STREQ(SpillFilePath, "");
}

TEST_F(StubState, UnscrambleCabinetFileInPlace)
{
    const cabtest::Bytes original = cabtest::SimpleCabinet({{"a.txt", {'h', 'i'}}}, cabtest::MethodNone);
    cabtest::Bytes scrambled = original;
    // Scrambling with "pw" and unscrambling in place with the same password must give back the
    // original bytes exactly.
    ScrambleBuffer(scrambled.data(), static_cast<uint32_t>(scrambled.size()), "pw");
    const std::string path = folder_ / "qlbx1.pkg";
    support::WriteFileBytes(path, scrambled);
    EXPECT_EQ(UnscrambleCabinetFile(path.c_str(), "pw"), 1);
    EXPECT_EQ(support::ReadFileBytes(path), original);

    const std::string empty = folder_ / "empty.pkg";
    support::WriteFileBytes(empty, {});
    // A missing file gives 0, like an empty one.
    EXPECT_EQ(UnscrambleCabinetFile(empty.c_str(), "pw"), 0) << "an empty file cannot be mapped";
    EXPECT_EQ(UnscrambleCabinetFile((folder_ / "missing.pkg").c_str(), "pw"), 0);
}

TEST_F(StubState, CabinetUnpackedSizeStaysInTheFile)
{
    const cabtest::Bytes cab = cabtest::SimpleCabinet(
        {{"a", cabtest::Bytes(100, 1)}, {"b", cabtest::Bytes(200, 2)}, {"c", cabtest::Bytes(300, 3)}},
        cabtest::MethodNone);
    struct Case {
        const char* name;
        cabtest::Bytes bytes;
        int status;
        // With cFiles forced to 0xFFFF the entries past the real three are read from whatever
        // bytes follow, so only the status is checked.
        bool sizeKnown; // garbage entries sum to whatever they hold
        uint32_t size;
    };
    cabtest::Bytes manyEntries = cab;
    manyEntries[28] = 0xFF; // cFiles 0xFFFF, far more entries than the file holds
    manyEntries[29] = 0xFF;
    cabtest::Bytes farList = cab;
    farList[16] = farList[17] = farList[18] = 0x7F; // coffFiles beyond the end
    const Case cases[] = {
        {"whole", cab, 0, true, 600},
        {"more entries than the file holds", manyEntries, 0, false, 0},
        {"file list beyond the end", farList, 0, true, 0},
        {"not a cabinet", cabtest::Bytes(100, 'x'), 0, true, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        const std::string path = folder_ / "c.pkg";
        support::WriteFileBytes(path, c.bytes);
        // Starting at 99 shows that the function wrote the status and did not just leave it.
        int status = 99;
        const uint32_t size = CabinetUnpackedSize(path.c_str(), &status);
        EXPECT_EQ(status, c.status) << c.name;
        if (c.sizeKnown) {
            EXPECT_EQ(size, c.size) << c.name;
        }
    }
    int status = 0;
    CabinetUnpackedSize((folder_ / "missing.pkg").c_str(), &status);
    // A missing file sets the status to -10.
    EXPECT_EQ(status, -10);
}

}
