// The helpers of the end-to-end tests checked on their own: qbprobe.exe and
// the extension DLLs must report exactly what happened to them, or the tests
// built on them prove nothing.
#include <gtest/gtest.h>

#include "probe/probe_log.h"
#include "robot/robot.h"
#include "test_support.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

using support::Quote;

namespace {

// WaitMs bounds every wait on a probe. LongSleepMs keeps a holding probe running well beyond any
// wait, so that probe ends only when it is killed.
constexpr DWORD WaitMs = 30000;
constexpr DWORD LongSleepMs = 60000;
// Eight probes run at once, so their writes to the shared log overlap.
constexpr size_t ConcurrentProbes = 8;

std::string ProbePath()
{
    return support::BinFolder() + "qbprobe.exe";
}

// Lowers ASCII letters only, so paths can be compared without regard to case; every other byte
// passes through unchanged.
std::string Lowered(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

std::string CurrentFolder()
{
    // GetCurrentDirectoryA gives the folder without a trailing backslash except at a drive root,
    // the same form the probe records as its cwd.
    char path[MAX_PATH];
    const DWORD n = GetCurrentDirectoryA(MAX_PATH, path);
    return std::string(path, n);
}

// Each test gets its own temporary folder and points ProbeLogVariable at a log inside it. Every
// probe the test starts inherits the variable and appends its record there. TearDown removes the
// variable again.
class TestProgramsProbe : public ::testing::Test {
protected:
    void SetUp() override { SetEnvironmentVariableA(ProbeLogVariable, log_.c_str()); }
    void TearDown() override { SetEnvironmentVariableA(ProbeLogVariable, nullptr); }

    // For probes that are still running: waits up to WaitMs for `count` records, since a sleeping
    // probe has already logged its record.
    std::vector<ProbeRun> WaitForRecords(size_t count) { return WaitForProbeRecords(log_, count, WaitMs); }

    support::TempFolder folder_;
    std::string log_ = folder_ / "probe.log";
};

TEST_F(TestProgramsProbe, RecordsHowItWasStartedAndEndsWithTheAskedCode)
{
    // The line mixes a quoted argument, a slash option and unknown words around --exit 7. The
    // probe must log the line exactly as given and still end with 7.
    const std::string line = Quote(ProbePath()) + " first --exit 7 \"two words\" /a tail";
    EXPECT_EQ(support::RunProgram(line), 7u);
    const std::vector<ProbeRun> runs = ReadProbeLog(log_);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].cmdline, line);
    EXPECT_EQ(Lowered(runs[0].cwd), Lowered(CurrentFolder()));
    EXPECT_EQ(Lowered(runs[0].exe), Lowered(ProbePath()));
    EXPECT_NE(runs[0].pid, 0u);
    // A nonzero pid that differs from this process's pid shows the record came from the child.
    EXPECT_NE(runs[0].pid, GetCurrentProcessId());
    // RunProgram leaves STARTUPINFO zeroed, so STARTF_USESHOWWINDOW must be clear in the flags the
    // probe saw.
    EXPECT_EQ(runs[0].flags & STARTF_USESHOWWINDOW, 0u);
    EXPECT_TRUE(runs[0].holds.empty());
}

TEST_F(TestProgramsProbe, NegativeExitCodeIsTheUnsignedValue)
{
    // An exit code of -1 comes back as the DWORD 0xFFFFFFFF. RunProgram also answers that value
    // for a failed start or a timeout, so the log check tells the two cases apart.
    EXPECT_EQ(support::RunProgram(Quote(ProbePath()) + " --exit -1"), 0xFFFFFFFFu);
    EXPECT_EQ(ReadProbeLog(log_).size(), 1u) << "the probe did not run";
}

TEST_F(TestProgramsProbe, WithoutOptionsEndsWithZero)
{
    // Unknown options and an --exit with no value after it must leave the exit code at 0.
    EXPECT_EQ(support::RunProgram(Quote(ProbePath()) + " --unknown 12 /x --exit"), 0u);
    EXPECT_EQ(ReadProbeLog(log_).size(), 1u);
}

TEST_F(TestProgramsProbe, ReportsTheShowModeAndFolderItWasGiven)
{
    // Drops the temporary folder's trailing backslash, the form in which a process reports its
    // current folder.
    const std::string folder = folder_.path().substr(0, folder_.path().size() - 1);
    EXPECT_EQ(support::RunShown(Quote(ProbePath()), SW_SHOWMINNOACTIVE, folder, WaitMs), 0u);
    const std::vector<ProbeRun> runs = ReadProbeLog(log_);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].show, SW_SHOWMINNOACTIVE);
    // The flags must be exactly STARTF_USESHOWWINDOW, the only flag RunShown sets.
    EXPECT_EQ(runs[0].flags, static_cast<unsigned>(STARTF_USESHOWWINDOW));
    EXPECT_EQ(Lowered(runs[0].cwd), Lowered(folder));
}

TEST_F(TestProgramsProbe, WithoutTheVariableLogsIntoItsCurrentFolder)
{
    // Removes the log variable for this test only. The probe then writes probe.log into its
    // working folder, which is the temporary folder passed to Start.
    SetEnvironmentVariableA(ProbeLogVariable, nullptr);
    robot::Process probe;
    ASSERT_TRUE(probe.Start(Quote(ProbePath()) + " --exit 3", folder_.path()));
    EXPECT_EQ(probe.WaitForExit(WaitMs), 3u);
    EXPECT_EQ(ReadProbeLog(folder_ / "probe.log").size(), 1u);
}

TEST_F(TestProgramsProbe, HoldKeepsAFileBusyUntilItEnds)
{
    const std::string busy = folder_ / "busy.txt";
    support::WriteTextFile(busy, "busy");
    robot::Process probe;
    ASSERT_TRUE(probe.Start(Quote(ProbePath()) + " --hold " + Quote(busy) + " --sleep " + std::to_string(LongSleepMs)));
    const std::vector<ProbeRun> runs = WaitForRecords(1);
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_EQ(runs[0].holds.size(), 1u);
    EXPECT_EQ(runs[0].holds[0].error, 0u);
    EXPECT_EQ(runs[0].holds[0].path, busy);

    // The probe holds busy.txt without sharing. So even an open that grants every share mode must
    // fail with ERROR_SHARING_VIOLATION, and the delete must fail too.
    HANDLE file = CreateFileA(busy.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(DeleteFileA(busy.c_str()));

    // Killing the probe and waiting for its exit releases its handle, after which an exclusive
    // open (share mode 0) must succeed.
    probe.Kill();
    ASSERT_TRUE(probe.WaitForExit(WaitMs));
    file = CreateFileA(busy.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
}

TEST_F(TestProgramsProbe, HoldOfAMissingFileIsReported)
{
    const std::string missing = folder_ / "missing.txt";
    // A hold on a missing file records ERROR_FILE_NOT_FOUND, must not create the file, and the
    // probe still ends with 0.
    EXPECT_EQ(support::RunProgram(Quote(ProbePath()) + " --hold " + Quote(missing)), 0u);
    const std::vector<ProbeRun> runs = ReadProbeLog(log_);
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_EQ(runs[0].holds.size(), 1u);
    EXPECT_EQ(runs[0].holds[0].error, static_cast<unsigned>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(support::FileExists(missing));
}

TEST_F(TestProgramsProbe, HoldSelfKeepsItsExeFromBeingDeleted)
{
    // A copy of the probe is run so it can be deleted afterwards. While the copy holds its own
    // exe, the delete must fail; once it has exited, the delete must succeed.
    const std::string copy = folder_ / "held.exe";
    ASSERT_TRUE(CopyFileA(ProbePath().c_str(), copy.c_str(), FALSE));
    robot::Process probe;
    ASSERT_TRUE(probe.Start(Quote(copy) + " --hold-self --sleep " + std::to_string(LongSleepMs)));
    const std::vector<ProbeRun> runs = WaitForRecords(1);
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_EQ(runs[0].holds.size(), 1u);
    EXPECT_EQ(runs[0].holds[0].error, 0u);
    EXPECT_EQ(Lowered(runs[0].holds[0].path), Lowered(copy));

    EXPECT_FALSE(DeleteFileA(copy.c_str()));
    EXPECT_TRUE(support::FileExists(copy));

    probe.Kill();
    ASSERT_TRUE(probe.WaitForExit(WaitMs));
    EXPECT_TRUE(DeleteFileA(copy.c_str())) << GetLastError();
}

TEST_F(TestProgramsProbe, ProbesRunningTogetherKeepTheirRecordsWhole)
{
    std::vector<robot::Process> probes(ConcurrentProbes);
    std::set<std::string> lines;
    // All probes are started before any is waited on, each with a distinct argument and an exit
    // code equal to its index. Afterwards there must be exactly eight records, each with a started
    // line and a distinct pid, so no record was merged or torn.
    for (size_t i = 0; i < ConcurrentProbes; ++i) {
        const std::string line = Quote(ProbePath()) + " run" + std::to_string(i) + " --exit " + std::to_string(i);
        lines.insert(line);
        ASSERT_TRUE(probes[i].Start(line));
    }
    for (size_t i = 0; i < ConcurrentProbes; ++i)
        EXPECT_EQ(probes[i].WaitForExit(WaitMs), static_cast<DWORD>(i));
    const std::vector<ProbeRun> runs = ReadProbeLog(log_);
    ASSERT_EQ(runs.size(), ConcurrentProbes);
    std::set<unsigned> pids;
    for (const ProbeRun& run : runs) {
        EXPECT_TRUE(lines.contains(run.cmdline)) << run.cmdline;
        EXPECT_EQ(Lowered(run.exe), Lowered(ProbePath()));
        pids.insert(run.pid);
    }
    EXPECT_EQ(pids.size(), ConcurrentProbes);
}

// The extension DLLs.

using NoArgument = int32_t (*)();

// The answer and stack cleanup of one call made through CallWithPointer.
struct CallResult {
    int32_t answer;
    uint32_t bytesRemoved; // by the callee: 4 for __stdcall, 0 for __cdecl
};

// Calls a one-pointer export and measures how the callee left the stack, so
// that each DLL is known to use the convention it is named after.
CallResult CallWithPointer(FARPROC function, const char* argument)
{
    int32_t answer = 0;
    uint32_t before = 0;
    uint32_t after = 0;
    // Saves esp in esi, pushes the argument and calls the export, then copies esp into edi and
    // restores esp from esi. This discards any argument a __cdecl callee left on the stack. esi
    // and edi are callee-saved in both 32-bit conventions, while eax carries the answer and ecx
    // and edx may be changed by the callee.
    asm volatile("movl %%esp, %%esi\n\t"
                 "pushl %[argument]\n\t"
                 "call *%[function]\n\t"
                 "movl %%esp, %%edi\n\t"
                 "movl %%esi, %%esp"
                 : "=a"(answer), "=&S"(before), "=&D"(after)
                 : [function] "r"(function), [argument] "r"(argument)
                 : "ecx", "edx", "memory", "cc");
    // `before - 4` is esp just after the push. For example, with before at 0x1000 the push leaves
    // 0xFFC. A __stdcall return leaves 0x1000, giving 4, while a __cdecl return leaves 0xFFC,
    // giving 0.
    return {answer, after - (before - sizeof argument)};
}

// One extension DLL and what it must show: whether UnpackFile uses __stdcall, and whether
// UnpackFile and PackageShutdown are exported at all.
struct Variant {
    const char* file;
    bool stdcall;
    bool unpack;
    bool shutdown;
};

// Lets gtest print a parameter by its file name in failure messages.
void PrintTo(const Variant& v, std::ostream* out)
{
    *out << v.file;
}

const Variant Variants[] = {
    {"qbext_stdcall.dll", true, true, true},
    {"qbext_cdecl.dll", false, true, true},
    {"qbext_noshutdown.dll", true, true, false},
    {"qbext_nounpack.dll", true, false, true},
};

// SetUp points the extension log at a per-test file. Each test sets its other variables before
// calling Load. TearDown frees a module that is still loaded and clears all three variables.
class TestProgramsExtension : public ::testing::TestWithParam<Variant> {
protected:
    void SetUp() override { SetEnvironmentVariableA(ExtensionLogVariable, log_.c_str()); }

    void TearDown() override
    {
        if (module_)
            FreeLibrary(module_);
        for (const char* name : {ExtensionLogVariable, StartupVariable, UnpackVariable})
            SetEnvironmentVariableA(name, nullptr);
    }

    void Load()
    {
        module_ = LoadLibraryA((support::BinFolder() + GetParam().file).c_str());
        ASSERT_NE(module_, nullptr) << GetParam().file << ": error " << GetLastError();
    }

    // PackageStartup is called as a plain no-argument function. UnpackFile goes through
    // CallWithPointer so that its stack cleanup is measured as well.
    int32_t Startup() { return reinterpret_cast<NoArgument>(GetProcAddress(module_, "PackageStartup"))(); }

    CallResult Unpack(const char* path)
    {
        return CallWithPointer(GetProcAddress(module_, "UnpackFile"), path);
    }

    // Nulls module_ so TearDown does not free the DLL a second time.
    void Unload()
    {
        FreeLibrary(module_);
        module_ = nullptr;
    }

    support::TempFolder folder_;
    std::string log_ = folder_ / "extension.log";
    HMODULE module_ = nullptr;
};

TEST_P(TestProgramsExtension, ExportsExactlyItsFunctionsUndecorated)
{
    Load();
    const Variant& v = GetParam();
    EXPECT_NE(GetProcAddress(module_, "PackageStartup"), nullptr);
    EXPECT_EQ(GetProcAddress(module_, "UnpackFile") != nullptr, v.unpack);
    EXPECT_EQ(GetProcAddress(module_, "PackageShutdown") != nullptr, v.shutdown);
    // Each name must be absent: the exports carry plain names, with neither the underscore prefix
    // nor the @ byte-count suffix of decorated names.
    for (const char* decorated : {"PackageStartup@0", "_PackageStartup@0", "UnpackFile@4", "_PackageStartup"})
        EXPECT_EQ(GetProcAddress(module_, decorated), nullptr) << decorated;
}

TEST_P(TestProgramsExtension, AnswersAsTheEnvironmentSaysAndLogsEachCall)
{
    const Variant& v = GetParam();
    SetEnvironmentVariableA(StartupVariable, "3");
    // Suffixes are matched without regard to case, and the first entry in list order wins.
    // "c:\a.bin" matches both a.bin and .bin but answers 7, "c:\b.bin" answers 8, and a path that
    // matches nothing, or the empty path, answers 1.
    SetEnvironmentVariableA(UnpackVariable, "skip.txt=0,STOP.TXT=-1,.dat=2,a.bin=7,.bin=8");
    Load();
    EXPECT_EQ(Startup(), 3);

    // The log must show attach with this pid, then startup, then one "unpack <path>" line per call
    // ("(null)" for a null pointer), then shutdown if exported, and detach on unload, in that
    // order.
    std::vector<std::string> expected = {"attach " + std::to_string(GetCurrentProcessId()), "startup"};
    if (v.unpack) {
        const struct {
            const char* path;
            int32_t answer;
        } cases[] = {
            {"C:\\out\\readme.txt", 1}, {"C:\\out\\SKIP.TXT", 0}, {"c:\\out\\x.stop.txt", -1},
            {"data.DAT", 2},            {"c:\\a.bin", 7},         {"c:\\b.bin", 8},
            {"", 1},
        };
        for (const auto& c : cases) {
            const CallResult r = Unpack(c.path);
            EXPECT_EQ(r.answer, c.answer) << c.path;
            // Every call also checks stack cleanup: 4 bytes for the __stdcall DLLs and 0 for
            // __cdecl.
            EXPECT_EQ(r.bytesRemoved, v.stdcall ? 4u : 0u) << c.path;
            expected.push_back(std::string("unpack ") + c.path);
        }
        const CallResult r = Unpack(nullptr);
        EXPECT_EQ(r.answer, 1);
        expected.push_back("unpack (null)");
    }
    if (v.shutdown) {
        EXPECT_EQ(reinterpret_cast<NoArgument>(GetProcAddress(module_, "PackageShutdown"))(), 0);
        expected.push_back("shutdown");
    }
    Unload();
    expected.push_back("detach");
    EXPECT_EQ(ReadLogLines(log_), expected);
}

TEST_P(TestProgramsExtension, DefaultsAnswerZeroAndExtract)
{
    Load();
    // Without the variables, PackageStartup answers 0 and UnpackFile answers 1, even for a null
    // path.
    EXPECT_EQ(Startup(), 0);
    if (GetParam().unpack) {
        EXPECT_EQ(Unpack("C:\\out\\file.txt").answer, 1);
        EXPECT_EQ(Unpack(nullptr).answer, 1);
    }
}

TEST_P(TestProgramsExtension, EmptySuffixMatchesEveryPath)
{
    if (!GetParam().unpack)
        GTEST_SKIP() << "no UnpackFile";
    // The empty suffix in "=0" matches every path, null included. So anything that keep.txt did
    // not match first answers 0.
    SetEnvironmentVariableA(UnpackVariable, "keep.txt=1,=0");
    Load();
    EXPECT_EQ(Unpack("C:\\keep.txt").answer, 1);
    EXPECT_EQ(Unpack("C:\\other.txt").answer, 0);
    EXPECT_EQ(Unpack(nullptr).answer, 0);
}

TEST_P(TestProgramsExtension, WithoutALogItStillAnswers)
{
    // Without the log variable, the DLL must still answer as configured and must create no log
    // file at log_.
    SetEnvironmentVariableA(ExtensionLogVariable, nullptr);
    SetEnvironmentVariableA(StartupVariable, "-2");
    Load();
    EXPECT_EQ(Startup(), -2);
    Unload();
    EXPECT_FALSE(support::FileExists(log_));
}

// Each test is named from the DLL's file name, taking the text between the first '_' and the
// following '.'. For example, "qbext_noshutdown.dll" gives "noshutdown".
INSTANTIATE_TEST_SUITE_P(Variants, TestProgramsExtension, ::testing::ValuesIn(Variants),
                         [](const ::testing::TestParamInfo<Variant>& info) {
                             std::string name = info.param.file;
                             name = name.substr(name.find('_') + 1);
                             return name.substr(0, name.find('.'));
                         });

}
