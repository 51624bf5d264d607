// The silent run end to end: packages made by qbpack.exe are run with /s
// under Wine, and what they leave behind (files, folders, logs of the probe
// command and of the extension DLLs, message boxes, exit codes) is compared
// with what the run should do.
#include <gtest/gtest.h>

#include "cabtest/cab_builder.h"
#include "probe/probe_log.h"
#include "robot/robot.h"
#include "test_support.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

using support::Quote;

namespace {


// Every run that spools pauses ~7 s before its clean-up.
constexpr DWORD RunTimeoutMs = 60000;
// Step of the polling loop in the session-end test; with CleanUpWaitMs at 20000 that is at most
// 400 checks.
constexpr DWORD PollMs = 50;

// Compared for exact equality with the caption and text of each box a run shows, so a change in
// wording fails every ExitCase that lists it.
constexpr char ErrorCaption[] = "Quillbox Error";
constexpr char LaunchFailedCaption[] = "Unable to Execute!";
constexpr char BadHeaderText[] = "Bad or missing header information!";
constexpr char ExtensionInitText[] = "Unable to initialize the extension DLL.";
// Caption of the stub's hidden top-level window, which the session-end test finds among the stub's
// windows and posts WM_QUERYENDSESSION to.
constexpr char WatcherCaption[] = "should not see me";
// Looked for, lowercased, in the part of the probe's working folder after the temporary folder,
// when the package names no destination.
constexpr char WorkFolderMark[] = "qlb";
constexpr char ProbeName[] = "qbprobe.exe";
// Mask of the stored attribute bits that are expected to survive extraction; ExpectedAttributes
// applies it to each stored value.
constexpr DWORD KeptAttributes = 0x27;

// Key and value holding the renames and deletions to be done at the next start; their paths carry
// the NT prefix below, so it is added to a path before comparing.
constexpr char SessionManagerKey[] = "System\\CurrentControlSet\\Control\\Session Manager";
constexpr wchar_t PendingValue[] = L"PendingFileRenameOperations";
constexpr char NtPathPrefix[] = "\\??\\";

// Exit codes the stub is expected to end with; each ExitCase, ExtensionCase and GuardCase names
// one, and 0 stands for success.
constexpr DWORD StatusQuietEnd = 0xFFFFFFFF;
constexpr DWORD StatusCorrupt = 2;
constexpr DWORD StatusLaunchFailed = 12;
constexpr DWORD StatusBadHeader = 14;
constexpr DWORD StatusBadPassword = 35;
constexpr DWORD StatusRefusedName = 44;
constexpr DWORD StatusEntryMissing = 48;
constexpr DWORD StatusUnpackAborted = 311;

// Lowers ASCII A to Z only and leaves every other byte alone, so path comparisons do not depend on
// the locale; "C:\Temp" becomes "c:\temp".
std::string Lowered(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

bool StartsWithIgnoringCase(const std::string& text, const std::string& prefix)
{
    // rfind at position 0 tests only the start, so "C:\TEMP\x" starts with "c:\temp\"; an empty
    // prefix always matches.
    return Lowered(text).rfind(Lowered(prefix), 0) == 0;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to)
{
    // The search resumes after the inserted text, so a replacement that itself contains `from` is
    // not replaced again; "@out@\a" with "@out@" replaced by "C:\d" gives "C:\d\a".
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string NoSlash(const std::string& folder)
{
    // Drops one trailing backslash: "F\out\" gives "F\out"; an empty string stays empty.
    return !folder.empty() && folder.back() == '\\' ? folder.substr(0, folder.size() - 1) : folder;
}

std::string Join(const std::vector<std::string>& items)
{
    // Formats a list for failure messages: {"a", "b"} gives "[a, b]" and an empty list gives "[]".
    std::string text;
    for (const std::string& item : items)
        text += (text.empty() ? "" : ", ") + item;
    return "[" + text + "]";
}

std::string ReadText(const std::string& path)
{
    const std::vector<uint8_t> bytes = support::ReadFileBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

std::optional<std::string> Environment(const char* name)
{
    std::vector<char> value(32768);
    // Unset and empty variables both give n == 0 and read as absent; n at or above the buffer size
    // is how the call reports a value too long for it, which also reads as absent.
    const DWORD n = GetEnvironmentVariableA(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0 || n >= value.size())
        return std::nullopt;
    return std::string(value.data(), n);
}

// Everything below a folder (given with a trailing backslash), relative to
// it, folders marked by a trailing backslash, sorted so that lists compare.
std::vector<std::string> Tree(const std::string& folder, const std::string& prefix = "")
{
    std::vector<std::string> names;
    WIN32_FIND_DATAA entry;
    // A missing or unreadable folder yields an empty list, which the TempEntries checks read as
    // nothing left behind.
    HANDLE find = FindFirstFileA((folder + "*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE)
        return names;
    do {
        const std::string name = entry.cFileName;
        if (name == "." || name == "..")
            continue;
        // A folder is listed with its trailing backslash, then its contents with the folder's name
        // as their prefix, so "sub\deep\leaf.txt" comes with "sub\" and "sub\deep\".
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            names.push_back(prefix + name + "\\");
            for (const std::string& inner : Tree(folder + name + "\\", prefix + name + "\\"))
                names.push_back(inner);
        } else {
            names.push_back(prefix + name);
        }
    } while (FindNextFileA(find, &entry));
    FindClose(find);
    // Sorting at every level, nested entries included, makes the order independent of the order
    // the find returns, so whole lists compare with EXPECT_EQ, as the TreeCases listings do.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> FindEverywhere(const std::string& folder, const std::string& name)
{
    std::vector<std::string> found;
    // Only the last path component is matched, case-insensitively, with a folder's trailing
    // backslash stripped first; a match below folder F at "jail\inner\x.txt" is returned as F
    // followed by that entry.
    for (const std::string& entry : Tree(folder)) {
        const std::string plain = NoSlash(entry);
        const size_t slash = plain.find_last_of('\\');
        if (Lowered(plain.substr(slash == std::string::npos ? 0 : slash + 1)) == Lowered(name))
            found.push_back(folder + entry);
    }
    return found;
}

bool ProcessRunning(DWORD id)
{
    // Opened for SYNCHRONIZE only; a failed open counts as not running, and a zero-length wait
    // that times out means the process has not exited yet.
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id);
    if (!process)
        return false;
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
}

// Wine keeps the archive bit on every file; Windows keeps what was set, and
// reports a file with none of the bits as normal.
bool UnderWine()
{
    // Under Wine, ntdll exports wine_get_version; ntdll on Windows has no such export.
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

DWORD ExpectedAttributes(uint16_t stored)
{
    // Worked: stored 0x61 keeps 0x61 & 0x27 = 0x21; stored 0x80 keeps 0, which on Windows is
    // expected as FILE_ATTRIBUTE_NORMAL, while under Wine the archive bit makes it nonzero.
    DWORD kept = stored & KeptAttributes;
    if (UnderWine())
        kept |= FILE_ATTRIBUTE_ARCHIVE;
    return kept ? kept : FILE_ATTRIBUTE_NORMAL;
}

constexpr uint16_t DosDate(int year, int month, int day)
{
    // Packs a FAT date: years since 1980 from bit 9 up, month in bits 5 to 8, day in bits 0 to 4;
    // DosDate(1995, 3, 14) = 15 << 9 | 3 << 5 | 14 = 7790.
    return static_cast<uint16_t>((year - 1980) << 9 | month << 5 | day);
}

constexpr uint16_t DosTime(int hour, int minute, int second)
{
    // Hour from bit 11 up, minute in bits 5 to 10, seconds halved in bits 0 to 4, so odd seconds
    // are lost; DosTime(9, 26, 52) = 18432 | 832 | 26 = 19290.
    return static_cast<uint16_t>(hour << 11 | minute << 5 | second / 2);
}

uint64_t Ticks(const FILETIME& time)
{
    // Joins both halves into one 64-bit count of 100 ns ticks, so FILETIMEs compare with EXPECT_EQ
    // and print as a number.
    return static_cast<uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}

cabtest::Bytes Bytes(const std::string& text)
{
    return cabtest::Bytes(text.begin(), text.end());
}

// The pending renames at the next start: pairs of a source and a target,
// the target empty for a deletion. The list holds empty strings, so it is
// read by its size rather than up to its first empty string.
std::vector<std::wstring> PendingEntries(HKEY key)
{
    std::vector<std::wstring> entries;
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, PendingValue, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_MULTI_SZ)
        return entries;
    // The first query only sizes the buffer; one extra zeroed character gives a terminator even
    // when the stored data lacks one.
    std::vector<wchar_t> data(size / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(key, PendingValue, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) !=
        ERROR_SUCCESS)
        return entries;
    const size_t count = size / sizeof(wchar_t);
    // Splits at every zero and keeps empty strings; a single deletion stored as source, zero,
    // zero, zero yields the source, an empty target and a final empty string that the check below
    // drops.
    for (size_t at = 0; at < count;) {
        size_t end = at;
        while (end < count && data[end])
            ++end;
        entries.emplace_back(data.data() + at, end - at);
        at = end + 1;
    }
    // The list's own terminator reads as one empty string more.
    if (entries.size() % 2 == 1 && entries.back().empty())
        entries.pop_back();
    return entries;
}

std::wstring Wide(const std::string& text)
{
    std::vector<wchar_t> wide(text.size() + 1, L'\0');
    // One wide character per input byte plus the terminator is always enough room; the returned
    // string ends at the first zero.
    MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide.data(), static_cast<int>(wide.size()));
    return wide.data();
}

std::wstring LoweredWide(std::wstring text)
{
    // CharLowerW lowers in place and covers non-ASCII letters too, unlike Lowered.
    CharLowerW(text.data());
    return text;
}

// True only when some pair has `path`, prefixed and compared case-insensitively, as its source and
// an empty target, which marks a deletion at the next start; a key that cannot be opened reads as
// false.
bool PendingDeletion(const std::string& path)
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, SessionManagerKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return false;
    const std::vector<std::wstring> entries = PendingEntries(key);
    RegCloseKey(key);
    const std::wstring wanted = LoweredWide(Wide(NtPathPrefix + path));
    for (size_t i = 0; i + 1 < entries.size(); i += 2) {
        if (LoweredWide(entries[i]) == wanted && entries[i + 1].empty())
            return true;
    }
    return false;
}

// Drops the pairs whose source lies below `folder`, so that the test leaves
// the prefix's list as it found it.
void ForgetPendingRenamesBelow(const std::string& folder)
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, SessionManagerKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key) != ERROR_SUCCESS)
        return;
    const std::vector<std::wstring> entries = PendingEntries(key);
    const std::wstring prefix = LoweredWide(Wide(NtPathPrefix + folder));
    std::wstring kept;
    bool dropped = false;
    for (size_t i = 0; i < entries.size(); i += 2) {
        // Sources starting with the prefixed folder are dropped together with their targets; given
        // a folder ending in a backslash, as temp_ does, a sibling whose name merely begins the
        // same way is kept.
        if (LoweredWide(entries[i]).rfind(prefix, 0) == 0) {
            dropped = true;
            continue;
        }
        kept += entries[i] + L'\0';
        // An odd trailing source is written back with an empty target, so the rewritten list stays
        // in pairs.
        kept += (i + 1 < entries.size() ? entries[i + 1] : std::wstring()) + L'\0';
    }
    // Nothing is written when nothing was dropped; a list emptied by the drop removes the value
    // instead of leaving an empty one.
    if (dropped && kept.empty()) {
        RegDeleteValueW(key, PendingValue);
    } else if (dropped) {
        // The extra zero ends the multi-string, and the size passed counts every character
        // including it.
        kept += L'\0';
        RegSetValueExW(key, PendingValue, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(kept.data()),
                       static_cast<DWORD>(kept.size() * sizeof(wchar_t)));
    }
    RegCloseKey(key);
}

// A file type of its own, opened by the probe, for as long as a test needs
// it. It is the user's; where HKEY_CLASSES_ROOT shows only the machine's
// classes (Wine does), it is the machine's.
class DocumentType {
public:
    // Registers under the user's classes first and keeps that if HKEY_CLASSES_ROOT then shows the
    // extension; otherwise it deletes what it wrote and registers the same keys under the
    // machine's classes, where root_ then stays so the destructor deletes from there.
    DocumentType(const std::string& extension, const std::string& progId, const std::string& command)
        : extension_(extension), progId_(progId)
    {
        Register(command);
        HKEY visible;
        if (RegOpenKeyExA(HKEY_CLASSES_ROOT, extension_.c_str(), 0, KEY_QUERY_VALUE, &visible) == ERROR_SUCCESS) {
            RegCloseKey(visible);
            return;
        }
        Unregister();
        root_ = HKEY_LOCAL_MACHINE;
        Register(command);
    }
    ~DocumentType() { Unregister(); }
    // The destructor deletes the keys, so a copy would delete them a second time; copying is
    // therefore removed.
    DocumentType(const DocumentType&) = delete;
    DocumentType& operator=(const DocumentType&) = delete;

private:
    static std::string ClassKey(const std::string& name) { return "Software\\Classes\\" + name; }

    // Creates the key if needed and writes its default value, the size counting the terminating
    // zero; a key that cannot be created is skipped without notice.
    void Set(const std::string& path, const std::string& value) const
    {
        HKEY key;
        if (RegCreateKeyExA(root_, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
            return;
        RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>(value.size() + 1));
        RegCloseKey(key);
    }

    // The extension's default value names the ProgID, and the ProgID's open command is what the
    // shell runs for a document of this type, %1 in it standing for the document's path.
    void Register(const std::string& command) const
    {
        Set(ClassKey(extension_), progId_);
        Set(ClassKey(progId_) + "\\shell\\open\\command", command);
    }

    void Unregister() const
    {
        // Each call removes the key with all its subkeys from whichever root the registration
        // ended up in.
        RegDeleteTreeA(root_, ClassKey(extension_).c_str());
        RegDeleteTreeA(root_, ClassKey(progId_).c_str());
    }

    std::string extension_, progId_;
    HKEY root_ = HKEY_CURRENT_USER;
};

struct Box {
    std::string caption, text;
};

std::string Describe(const std::vector<robot::MessageBoxInfo>& boxes)
{
    std::string text;
    // One line per box, each after a newline, for failure messages; no boxes gives an empty
    // string.
    for (const robot::MessageBoxInfo& box : boxes)
        text += "\n  box \"" + box.caption + "\": \"" + box.text + "\"";
    return text;
}

// Each test has a folder of its own with the stub's temporary folder inside
// it, so that it sees only its own work folders, and tests run side by side.

class StubRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The robot looks for boxes and windows, so without a display the whole fixture is skipped
        // before anything is saved or changed.
        if (!robot::HaveDisplay())
            GTEST_SKIP() << "needs a display (run under Xvfb)";
        // Every variable's old value is saved before any is changed, so TearDown can put it back;
        // an unset one is saved as nothing and removed again.
        for (const char* name :
             {"TEMP", "TMP", ProbeLogVariable, ExtensionLogVariable, StartupVariable, UnpackVariable})
            saved_.emplace_back(name, Environment(name));
        // temp_ and input_ are made here but out_ is not, so each run has to create the
        // destination itself.
        CreateDirectoryA(NoSlash(temp_).c_str(), nullptr);
        CreateDirectoryA(NoSlash(input_).c_str(), nullptr);
        // TEMP and TMP point into the test's own folder, so this run's work folders and unpacked
        // DLLs, and no other test's, show up in TempEntries.
        SetEnvironmentVariableA("TEMP", NoSlash(temp_).c_str());
        SetEnvironmentVariableA("TMP", NoSlash(temp_).c_str());
        SetEnvironmentVariableA(ProbeLogVariable, probeLog_.c_str());
        SetEnvironmentVariableA(ExtensionLogVariable, extensionLog_.c_str());
        // Cleared so the extension DLLs take their defaults unless a test sets an answer after
        // building.
        SetEnvironmentVariableA(StartupVariable, nullptr);
        SetEnvironmentVariableA(UnpackVariable, nullptr);
    }

    void TearDown() override
    {
        // After a skip in SetUp nothing was saved, so nothing is restored.
        for (const auto& [name, value] : saved_)
            SetEnvironmentVariableA(name.c_str(), value ? value->c_str() : nullptr);
    }

    // "@bin@" is the folder of the programs, "@out@" the destination (no
    // trailing backslash), "@folder@" the test's folder.
    std::string Fill(const std::string& text) const
    {
        std::string filled = ReplaceAll(text, "@bin@", support::BinFolder());
        filled = ReplaceAll(filled, "@out@", Destination());
        return ReplaceAll(filled, "@folder@", folder_.path());
    }

    std::string Destination() const { return NoSlash(out_); }
    std::string Input() const { return NoSlash(input_); }

    void AddInput(const std::string& name, const std::string& text)
    {
        // Creates each parent from the outermost in, since CreateDirectoryA makes only the last
        // component: "sub\deep\leaf.txt" makes in\sub, then in\sub\deep; a folder that already
        // exists makes the call fail, which is ignored.
        for (size_t slash = name.find('\\'); slash != std::string::npos; slash = name.find('\\', slash + 1))
            CreateDirectoryA((input_ + name.substr(0, slash)).c_str(), nullptr);
        support::WriteTextFile(input_ + name, text);
    }

    void AddProbeInput()
    {
        // An ASSERT in a void helper returns only from the helper, so callers wrap this one in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(CopyFileA((support::BinFolder() + ProbeName).c_str(), (input_ + ProbeName).c_str(), FALSE));
    }

    // Makes package_; false (with the failure noted) when qbpack refuses.
    [[nodiscard]] bool Build(std::vector<std::string> args)
    {
        // --quiet goes first, ahead of the case's options and the input folder.
        args.insert(args.begin(), "--quiet");
        const DWORD code = support::BuildPackage(package_, args);
        // EXPECT rather than ASSERT records the failure and still returns, leaving the caller's
        // ASSERT_TRUE to stop the test.
        EXPECT_EQ(code, 0u) << "qbpack build failed; its message is above";
        return code == 0;
    }

    // A cabinet of the test's own making, attached as it is.
    std::string WriteCabinet(const cabtest::Bytes& cabinet)
    {
        // The same file name is used on every call, so a test that writes a second cabinet
        // replaces the first.
        const std::string path = folder_ / "crafted.cab";
        support::WriteFileBytes(path, cabinet);
        return path;
    }

    robot::RunResult Run(const std::string& switches)
    {
        // Presses OK on any box and gives up after RunTimeoutMs; an empty exitCode in the result
        // then means the package had not ended.
        return robot::RunAnswering(Quote(package_) + " " + switches, robot::PressOk, RunTimeoutMs);
    }

    std::vector<std::string> TempEntries() const { return Tree(temp_); }

    // folder_ is declared first because the paths below are built from it in declaration order;
    // moved after them, it would be used before it exists.
    support::TempFolder folder_;
    const std::string package_ = folder_ / "package.exe";
    const std::string temp_ = folder_ / "temp\\";
    const std::string input_ = folder_ / "in\\";
    const std::string out_ = folder_ / "out\\";
    const std::string probeLog_ = folder_ / "probe.log";
    const std::string extensionLog_ = folder_ / "extension.log";

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

template <typename Case>
class StubRunTable : public StubRun, public ::testing::WithParamInterface<Case> {};

// Test names come from each case's name, so within a table the names must be unique and valid as
// identifiers.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

// How the built package is spoiled after qbpack wrote it: left alone, its final byte inverted, or
// its last three bytes cut off.
enum class Damage { None, FlipLastByte, CutTail };

// options go to qbpack after Fill, switches to the package; boxes are expected in this order, and
// extracted tells whether a.txt must be in the destination afterwards.
struct ExitCase {
    const char* name;
    std::vector<std::string> options;
    const char* switches;
    Damage damage;
    DWORD exitCode;
    std::vector<Box> boxes;
    bool extracted;
};

// Lets gtest print a case by its name in failure output instead of as raw bytes.
void PrintTo(const ExitCase& c, std::ostream* os)
{
    *os << c.name;
}

// CommandMissing is the one failing case that still extracts, and its box shows the /a words
// before the package's own arguments; a password package run with /s ends without a box.
const ExitCase ExitCases[] = {
    {"Success", {}, "/s", Damage::None, 0, {}, true},
    {"NoCrcTableStillExtracts", {"--no-crc"}, "/s", Damage::None, 0, {}, true},
    {"QuantumExtracts", {"--method", "quantum:15"}, "/s", Damage::None, 0, {}, true},
    {"CorruptByteInAQuantumCabinet", {"--method", "quantum"}, "/s", Damage::FlipLastByte, StatusCorrupt, {}, false},
    {"CorruptByteInTheCabinet", {}, "/s", Damage::FlipLastByte, StatusCorrupt, {}, false},
    {"TruncatedPackage", {}, "/s", Damage::CutTail, StatusCorrupt, {}, false},
    {"TruncatedPackageWithoutCrcTable", {"--no-crc"}, "/s", Damage::CutTail, StatusCorrupt, {}, false},
    {"PasswordInASilentRun", {"--password", "open sesame"}, "/s", Damage::None, StatusBadPassword, {}, false},
    {"DestinationTooLong",
     {"--tag", "9:C:\\" + std::string(300, 'd')},
     "/s",
     Damage::None,
     StatusBadHeader,
     {{ErrorCaption, BadHeaderText}},
     false},
    // Short as written; only the temporary folder makes it too long.
    {"DestinationTooLongOnceExpanded",
     {"--tag", "9:%6%\\" + std::string(240, 'd')},
     "/s",
     Damage::None,
     StatusBadHeader,
     {{ErrorCaption, BadHeaderText}},
     false},
    {"CommandMissing",
     {"--run", "qbmissing.exe", "--args", "pkg-args"},
     "/s /a from-a",
     Damage::None,
     StatusLaunchFailed,
     {{LaunchFailedCaption, "\"qbmissing.exe\" from-a pkg-args"}},
     true},
    {"ExtensionWithoutUnpackFile",
     {"--extension", "@bin@qbext_nounpack.dll", "--extension-exports", "unpack"},
     "/s",
     Damage::None,
     StatusEntryMissing,
     {{ErrorCaption, ExtensionInitText}},
     false},
    {"ExtensionWithoutPackageShutdown",
     {"--extension", "@bin@qbext_noshutdown.dll", "--extension-exports", "startup,shutdown"},
     "/s",
     Damage::None,
     StatusEntryMissing,
     {{ErrorCaption, ExtensionInitText}},
     false},
};

using StubExit = StubRunTable<ExitCase>;

TEST_P(StubExit, EndsWithItsStatusAndOnlyItsBoxes)
{
    const ExitCase& c = GetParam();
    AddInput("a.txt", "alpha");
    std::vector<std::string> args = {"--method", "none", "--dest", Destination()};
    for (const std::string& option : c.options)
        args.push_back(Fill(option));
    args.push_back(Input());
    ASSERT_TRUE(Build(args));
    // FlipLastByte inverts all eight bits of the final byte with ^ 0xFF; CutTail leaves the
    // package three bytes short.
    if (c.damage != Damage::None) {
        // The last bytes of the package are the end of its only cabinet.
        std::vector<uint8_t> bytes = support::ReadFileBytes(package_);
        // Guards the resize below from running past the start of an unexpectedly small package.
        ASSERT_GT(bytes.size(), 16u);
        if (c.damage == Damage::FlipLastByte)
            bytes.back() ^= 0xFF;
        else
            bytes.resize(bytes.size() - 3);
        support::WriteFileBytes(package_, bytes);
    }

    const robot::RunResult r = Run(c.switches);

    // ASSERT stops before an empty exit code could be dereferenced.
    ASSERT_TRUE(r.exitCode) << "the package did not end in time";
    EXPECT_EQ(*r.exitCode, c.exitCode);
    // The counts must match before the boxes are indexed; the full list is printed when they do
    // not.
    ASSERT_EQ(r.boxes.size(), c.boxes.size()) << Describe(r.boxes);
    for (size_t i = 0; i < c.boxes.size(); ++i) {
        EXPECT_EQ(r.boxes[i].caption, c.boxes[i].caption);
        EXPECT_EQ(r.boxes[i].text, c.boxes[i].text);
    }
    EXPECT_EQ(support::FileExists(out_ + "a.txt"), c.extracted);
    if (c.extracted) {
        EXPECT_EQ(ReadText(out_ + "a.txt"), "alpha");
    }
    // Neither a work folder nor an unpacked extension DLL stays behind.
    EXPECT_TRUE(TempEntries().empty()) << Join(TempEntries());
}

INSTANTIATE_TEST_SUITE_P(Cases, StubExit, ::testing::ValuesIn(ExitCases), CaseName<ExitCase>);

// stays tells whether the files, and the folder, remain after the run; tempAfter is the expected
// Tree listing of the temporary folder.
struct PlaceCase {
    const char* name;
    const char* dest; // none: the work folder
    bool stays;
    std::vector<std::string> tempAfter;
};

void PrintTo(const PlaceCase& c, std::ostream* os)
{
    *os << c.name;
}

// Only the %6% case places the files inside the temporary folder and so leaves entries there; the
// nested case puts them below the test folder, where placed\deeper must be made on the way.
const PlaceCase PlaceCases[] = {
    {"WorkFolder", nullptr, false, {}},
    {"TemporaryFolderToken", "%6%\\placed", true, {"placed\\", "placed\\data.txt", "placed\\qbprobe.exe"}},
    {"NestedFolderMadeOnTheWay", "@folder@placed\\deeper", true, {}},
};

using StubPlace = StubRunTable<PlaceCase>;

TEST_P(StubPlace, CommandRunsWhereTheFilesWent)
{
    const PlaceCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(AddProbeInput());
    AddInput("data.txt", "data");
    // No --args, so the probe's whole command line is expected to be its quoted path alone.
    std::vector<std::string> args = {"--run", ProbeName, Input()};
    if (c.dest) {
        args.push_back("--dest");
        args.push_back(Fill(c.dest));
    }
    ASSERT_TRUE(Build(args));

    const robot::RunResult r = Run("/s");

    ASSERT_TRUE(r.exitCode) << "the package did not end in time";
    EXPECT_EQ(*r.exitCode, 0u);
    EXPECT_TRUE(r.boxes.empty()) << Describe(r.boxes);
    const std::vector<ProbeRun> runs = ReadProbeLog(probeLog_);
    ASSERT_EQ(runs.size(), 1u) << "the command did not run once";
    std::string folder;
    if (c.dest) {
        // %6% is expected to become the temporary folder without its backslash: with temp_
        // "F\temp\" and dest "%6%\placed" the folder is "F\temp\placed".
        folder = ReplaceAll(Fill(c.dest), "%6%", NoSlash(temp_));
        EXPECT_EQ(Lowered(runs[0].cwd), Lowered(folder));
    } else {
        // With no destination the probe's working folder is the work folder; it must lie inside
        // temp_ and carry the mark somewhere after it.
        folder = runs[0].cwd;
        ASSERT_TRUE(StartsWithIgnoringCase(folder, temp_)) << folder;
        EXPECT_TRUE(Contains(Lowered(folder.substr(temp_.size())), WorkFolderMark)) << folder;
    }
    EXPECT_EQ(Lowered(runs[0].exe), Lowered(folder + "\\" + ProbeName));
    EXPECT_EQ(Lowered(runs[0].cmdline), Lowered(Quote(folder + "\\" + ProbeName)));
    // A work folder is removed with its files once the command ends; a named destination keeps
    // both.
    EXPECT_EQ(support::FileExists(folder + "\\data.txt"), c.stays);
    EXPECT_EQ(support::FileExists(folder), c.stays);
    EXPECT_EQ(TempEntries(), c.tempAfter);
}

INSTANTIATE_TEST_SUITE_P(Cases, StubPlace, ::testing::ValuesIn(PlaceCases), CaseName<PlaceCase>);

struct TreeCase {
    const char* name;
    bool keepTree;
    std::vector<std::pair<std::string, std::string>> expected; // path below the destination, content
    std::vector<std::string> listing;
};

void PrintTo(const TreeCase& c, std::ostream* os)
{
    *os << c.name;
}

// Listings are Tree's sorted form: with the tree kept the folders appear with their backslash,
// while flat the three files sit side by side in the destination.
const TreeCase TreeCases[] = {
    {"KeepTree",
     true,
     {{"top.txt", "top"}, {"sub\\mid.txt", "mid"}, {"sub\\deep\\leaf.txt", "leaf"}},
     {"sub\\", "sub\\deep\\", "sub\\deep\\leaf.txt", "sub\\mid.txt", "top.txt"}},
    {"Flat",
     false,
     {{"top.txt", "top"}, {"mid.txt", "mid"}, {"leaf.txt", "leaf"}},
     {"leaf.txt", "mid.txt", "top.txt"}},
};

using StubTree = StubRunTable<TreeCase>;

TEST_P(StubTree, FolderNamesFollowTheSetting)
{
    const TreeCase& c = GetParam();
    AddInput("top.txt", "top");
    AddInput("sub\\mid.txt", "mid");
    AddInput("sub\\deep\\leaf.txt", "leaf");
    std::vector<std::string> args = {"--dest", Destination(), Input()};
    if (c.keepTree)
        args.push_back("--keep-tree");
    ASSERT_TRUE(Build(args));

    const robot::RunResult r = Run("/s");

    ASSERT_TRUE(r.exitCode) << "the package did not end in time";
    EXPECT_EQ(*r.exitCode, 0u);
    EXPECT_TRUE(r.boxes.empty()) << Describe(r.boxes);
    EXPECT_EQ(Tree(out_), c.listing);
    for (const auto& [path, text] : c.expected)
        EXPECT_EQ(ReadText(out_ + path), text) << path;
}

INSTANTIATE_TEST_SUITE_P(Cases, StubTree, ::testing::ValuesIn(TreeCases), CaseName<TreeCase>);

// Date, time and attributes are written into the cabinet entry exactly as given, in place of
// whatever PackFiles put there.
struct StoredFile {
    const char* name;
    uint16_t date, time, attributes;
};

// Attribute values mix bits inside and outside KeptAttributes, 0x80 having none of them and 0x00
// nothing at all; the dates include 1980, a leap day and 2037.
const StoredFile StoredFiles[] = {
    {"archive-exec-readonly.txt", DosDate(1995, 3, 14), DosTime(9, 26, 52), 0x61},
    {"hidden-system.txt", DosDate(2001, 6, 15), DosTime(13, 45, 30), 0x06},
    {"utf-name-flag.txt", DosDate(2037, 12, 31), DosTime(23, 59, 58), 0x80},
    {"all-kept.txt", DosDate(1980, 1, 2), DosTime(0, 0, 0), 0x27},
    {"none.txt", DosDate(2024, 2, 29), DosTime(12, 0, 2), 0x00},
};

TEST_F(StubRun, FilesTakeTheStoredLocalTimeAsUtcAndTheKeptAttributes)
{
    std::vector<std::pair<std::string, cabtest::Bytes>> files;
    for (const StoredFile& f : StoredFiles)
        files.emplace_back(f.name, Bytes(std::string("content of ") + f.name));
    cabtest::FolderContent content = cabtest::PackFiles(files);
    // Entries are paired with StoredFiles by index, which holds only while PackFiles keeps the
    // order it was given.
    for (size_t i = 0; i < content.files.size(); ++i) {
        content.files[i].date = StoredFiles[i].date;
        content.files[i].time = StoredFiles[i].time;
        content.files[i].attributes = StoredFiles[i].attributes;
    }
    cabtest::Cabinet cabinet;
    // One uncompressed folder holds all the data; the serialised cabinet is attached with --cab
    // and no input folder is packed.
    cabinet.folders.push_back({cabtest::MethodNone, cabtest::MakeBlocks(content.data, cabtest::MethodNone)});
    cabinet.files = content.files;
    ASSERT_TRUE(Build({"--dest", Destination(), "--cab", WriteCabinet(cabtest::Serialize(cabinet))}));

    const robot::RunResult r = Run("/s");

    ASSERT_TRUE(r.exitCode) << "the package did not end in time";
    EXPECT_EQ(*r.exitCode, 0u);
    EXPECT_TRUE(r.boxes.empty()) << Describe(r.boxes);
    for (const StoredFile& f : StoredFiles) {
        const std::string path = out_ + f.name;
        EXPECT_EQ(ReadText(path), std::string("content of ") + f.name);
        FILETIME local{}, utc{};
        // The expected time treats the stored value as local time and converts it to UTC with the
        // machine's current zone; both the write and the creation time must equal it.
        ASSERT_TRUE(DosDateTimeToFileTime(f.date, f.time, &local));
        ASSERT_TRUE(LocalFileTimeToFileTime(&local, &utc));
        WIN32_FILE_ATTRIBUTE_DATA data{};
        ASSERT_TRUE(GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) << f.name;
        EXPECT_EQ(Ticks(data.ftLastWriteTime), Ticks(utc)) << f.name;
        EXPECT_EQ(Ticks(data.ftCreationTime), Ticks(utc)) << f.name;
        EXPECT_EQ(data.dwFileAttributes, ExpectedAttributes(f.attributes))
            << f.name << " stored with 0x" << std::hex << f.attributes;
    }
}

TEST_F(StubRun, SilentRunOverwritesReadOnlyFiles)
{
    AddInput("a.txt", "new a");
    AddInput("b.txt", "new b");
    ASSERT_TRUE(Build({"--dest", Destination(), Input()}));
    // Here the destination exists beforehand, holding older copies that are read-only, one also
    // hidden.
    CreateDirectoryA(Destination().c_str(), nullptr);
    support::WriteTextFile(out_ + "a.txt", "old a, read-only");
    support::WriteTextFile(out_ + "b.txt", "old b, read-only and hidden");
    ASSERT_TRUE(SetFileAttributesA((out_ + "a.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(SetFileAttributesA((out_ + "b.txt").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));

    const robot::RunResult r = Run("/s");

    ASSERT_TRUE(r.exitCode) << "the package did not end in time";
    EXPECT_EQ(*r.exitCode, 0u);
    EXPECT_TRUE(r.boxes.empty()) << "silent mode asked before overwriting" << Describe(r.boxes);
    EXPECT_EQ(ReadText(out_ + "a.txt"), "new a");
    EXPECT_EQ(ReadText(out_ + "b.txt"), "new b");
    // Only the read-only bit is checked afterwards; the new contents already show the overwrite
    // happened.
    EXPECT_EQ(GetFileAttributesA((out_ + "a.txt").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_EQ(GetFileAttributesA((out_ + "b.txt").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
}

// startupAnswer and unpackRules reach the DLL through StartupVariable and UnpackVariable; calls is
// the DLL's log after its first line.
struct ExtensionCase {
    const char* name;
    const char* dll;
    const char* startupAnswer; // none: the DLL's default, 0
    const char* unpackRules;
    DWORD exitCode;
    std::vector<std::string> extracted; // of a.txt, b.txt and c.txt
    std::vector<std::string> calls;     // after the attach line; @out@ is the destination
};

void PrintTo(const ExtensionCase& c, std::ostream* os)
{
    *os << c.name;
}

// b.txt=0 skips b.txt and the run goes on to c.txt, b.txt=-1 stops it after b.txt with
// StatusUnpackAborted, and a startup answer of 1 ends it quietly before any unpack; shutdown is
// logged once, before detach, in every case.
const ExtensionCase ExtensionCases[] = {
    {"StdcallExtractsAndSkips",
     "qbext_stdcall.dll",
     nullptr,
     "b.txt=0",
     0,
     {"a.txt", "c.txt"},
     {"startup", "unpack @out@\\a.txt", "unpack @out@\\b.txt", "unpack @out@\\c.txt", "shutdown", "detach"}},
    {"CdeclExtractsAndSkips",
     "qbext_cdecl.dll",
     nullptr,
     "b.txt=0",
     0,
     {"a.txt", "c.txt"},
     {"startup", "unpack @out@\\a.txt", "unpack @out@\\b.txt", "unpack @out@\\c.txt", "shutdown", "detach"}},
    {"StdcallAborts",
     "qbext_stdcall.dll",
     nullptr,
     "b.txt=-1",
     StatusUnpackAborted,
     {"a.txt"},
     {"startup", "unpack @out@\\a.txt", "unpack @out@\\b.txt", "shutdown", "detach"}},
    {"CdeclAborts",
     "qbext_cdecl.dll",
     nullptr,
     "b.txt=-1",
     StatusUnpackAborted,
     {"a.txt"},
     {"startup", "unpack @out@\\a.txt", "unpack @out@\\b.txt", "shutdown", "detach"}},
    {"StdcallStartupRefuses", "qbext_stdcall.dll", "1", "", StatusQuietEnd, {}, {"startup", "shutdown", "detach"}},
    {"CdeclStartupRefuses", "qbext_cdecl.dll", "1", "", StatusQuietEnd, {}, {"startup", "shutdown", "detach"}},
};

using StubExtension = StubRunTable<ExtensionCase>;

TEST_P(StubExtension, AnswersSteerTheRunAndShutdownComesOnce)
{
    const ExtensionCase& c = GetParam();
    AddInput("a.txt", "a");
    AddInput("b.txt", "b");
    AddInput("c.txt", "c");
    // All three exports are declared, so every case loads the DLL, which is taken from BinFolder.
    ASSERT_TRUE(Build({"--dest", Destination(), "--extension", support::BinFolder() + c.dll, "--extension-exports",
                       "startup,unpack,shutdown", Input()}));
    // Set only after Build, so qbpack never runs with them and only the package's run sees them.
    if (c.startupAnswer)
        SetEnvironmentVariableA(StartupVariable, c.startupAnswer);
    SetEnvironmentVariableA(UnpackVariable, c.unpackRules);

    const robot::RunResult r = Run("/s");

    ASSERT_TRUE(r.exitCode) << "the package did not end in time";
    EXPECT_EQ(*r.exitCode, c.exitCode);
    EXPECT_TRUE(r.boxes.empty()) << Describe(r.boxes);
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
        const bool wanted = std::find(c.extracted.begin(), c.extracted.end(), name) != c.extracted.end();
        EXPECT_EQ(support::FileExists(out_ + name), wanted) << name;
    }
    std::vector<std::string> calls = ReadLogLines(extensionLog_);
    // The first line is checked only for its "attach " start, since the rest of it varies; the
    // remaining lines must match exactly, with @out@ filled in.
    ASSERT_FALSE(calls.empty()) << "the extension was not loaded";
    EXPECT_EQ(calls[0].rfind("attach ", 0), 0u) << calls[0];
    calls.erase(calls.begin());
    std::vector<std::string> expected;
    for (const std::string& line : c.calls)
        expected.push_back(Fill(line));
    EXPECT_EQ(calls, expected);
    EXPECT_TRUE(TempEntries().empty()) << Join(TempEntries());
}

INSTANTIATE_TEST_SUITE_P(Cases, StubExtension, ::testing::ValuesIn(ExtensionCases), CaseName<ExtensionCase>);

// A run command containing this extension gets a DocumentType registered for the length of the
// test.
constexpr char DocumentExtension[] = ".qbrundoc";

// line, when not empty, must equal the probe's command line; contains and lacks test parts of it
// instead, for a line the shell builds; exe is the program that must have run.
struct CommandCase {
    const char* name;
    bool packProbe;
    std::vector<std::pair<std::string, std::string>> files;
    const char* run;
    std::string args;
    const char* switches;
    std::string line;     // the probe's whole command line, when known
    std::string contains; // else a part of it
    std::string lacks;
    const char* exe;
};

void PrintTo(const CommandCase& c, std::ostream* os)
{
    *os << c.name;
}

std::string LongArguments()
{
    // Counts up "word0 word1 ..." until at least 1000 characters, then keeps 999 and adds "!",
    // giving exactly 1000 characters whose last one shows whether the line arrived whole.
    std::string text;
    for (int i = 0; text.size() < 1000; ++i)
        text += "word" + std::to_string(i) + " ";
    return text.substr(0, 999) + "!";
}

// The batch file starts the probe from its own folder (%~dp0) and passes on all its arguments
// (%*), so the probe sees the line a direct run would; a document opens through the shell's
// registered command, so only its path is checked and the /a words must not reach it.
const CommandCase CommandCases[] = {
    {"Program",
     true,
     {},
     "qbprobe.exe",
     "pkg-args",
     "/s /a from-a",
     "\"@out@\\qbprobe.exe\" from-a pkg-args",
     "",
     "",
     "@out@\\qbprobe.exe"},
    {"BatchFile",
     true,
     {{"run.bat", "@\"%~dp0qbprobe.exe\" %*\r\n"}},
     "run.bat",
     "pkg-args",
     "/s /a from-a",
     "\"@out@\\qbprobe.exe\" from-a pkg-args",
     "",
     "",
     "@out@\\qbprobe.exe"},
    {"LongArgumentsArriveWhole",
     true,
     {},
     "qbprobe.exe",
     LongArguments(),
     "/s",
     "\"@out@\\qbprobe.exe\" " + LongArguments(),
     "",
     "",
     "@out@\\qbprobe.exe"},
    {"ProgramOutsideThePackageRunsAsWritten",
     false,
     {{"data.txt", "data"}},
     "@bin@qbprobe.exe",
     "pkg-args",
     "/s /a from-a",
     "\"@bin@qbprobe.exe\" from-a pkg-args",
     "",
     "",
     "@bin@qbprobe.exe"},
    {"DocumentOpensWithItsProgram",
     false,
     {{"readme.qbrundoc", "a document"}},
     "readme.qbrundoc",
     "pkg-args",
     "/s /a from-a",
     "",
     "@out@\\readme.qbrundoc",
     "from-a",
     "@bin@qbprobe.exe"},
};

using StubCommand = StubRunTable<CommandCase>;

TEST_P(StubCommand, RunsInTheFolderWithItsArguments)
{
    const CommandCase& c = GetParam();
    if (c.packProbe) {
        ASSERT_NO_FATAL_FAILURE(AddProbeInput());
    }
    for (const auto& [name, text] : c.files)
        AddInput(name, text);
    // Held in an optional for the whole test, so the registration lasts through the run and is
    // removed by the destructor when the test ends, after a failed ASSERT as well.
    std::optional<DocumentType> document;
    if (Contains(c.run, DocumentExtension))
        document.emplace(DocumentExtension, "Quillbox.RunTestDocument",
                         Quote(support::BinFolder() + ProbeName) + " \"%1\"");
    ASSERT_TRUE(Build({"--dest", Destination(), "--run", Fill(c.run), "--args", c.args, Input()}));

    const robot::RunResult r = Run(c.switches);

    ASSERT_TRUE(r.exitCode) << "the package did not end in time";
    EXPECT_EQ(*r.exitCode, 0u);
    EXPECT_TRUE(r.boxes.empty()) << Describe(r.boxes);
    const std::vector<ProbeRun> runs = ReadProbeLog(probeLog_);
    ASSERT_EQ(runs.size(), 1u) << "the command did not run once";
    if (!c.line.empty()) {
        EXPECT_EQ(runs[0].cmdline, Fill(c.line));
    }
    if (!c.contains.empty()) {
        EXPECT_TRUE(Contains(Lowered(runs[0].cmdline), Lowered(Fill(c.contains)))) << runs[0].cmdline;
    }
    if (!c.lacks.empty()) {
        // lacks is compared case-sensitively and without Fill.
        EXPECT_FALSE(Contains(runs[0].cmdline, c.lacks)) << runs[0].cmdline;
    }
    EXPECT_EQ(Lowered(runs[0].exe), Lowered(Fill(c.exe)));
    // Every case, the outside program and the document included, must run with the destination as
    // its working folder.
    EXPECT_EQ(Lowered(runs[0].cwd), Lowered(Destination()));
}

INSTANTIATE_TEST_SUITE_P(Cases, StubCommand, ::testing::ValuesIn(CommandCases), CaseName<CommandCase>);

// accepted lists every show value the probe may report; the case passes if any one matches.
struct ShowCase {
    const char* name;
    const char* show; // none: the package chooses nothing
    WORD stubShow;    // how the stub itself is started
    std::vector<WORD> accepted;
};

void PrintTo(const ShowCase& c, std::ostream* os)
{
    *os << c.name;
}

// The stub is started minimised without activation where that tells an
// inherited mode from the chosen ones.
const ShowCase ShowCases[] = {
    {"Normal", "normal", SW_SHOWMINNOACTIVE, {SW_SHOW}},
    {"Minimized", "min", SW_SHOWMINNOACTIVE, {SW_MINIMIZE}},
    {"Maximized", "max", SW_SHOWMINNOACTIVE, {SW_MAXIMIZE}},
    {"Inherited", "inherit", SW_SHOWMINNOACTIVE, {SW_SHOWMINNOACTIVE}},
    // Started as a double click starts it: a package that chooses nothing
    // shows its command as the stub was asked to, or normally; neither
    // minimised nor hidden.
    {"NotChosenShowsTheCommand", nullptr, SW_SHOWNORMAL, {SW_SHOWNORMAL, SW_SHOW}},
};

using StubShowMode = StubRunTable<ShowCase>;

TEST_P(StubShowMode, CommandGetsTheChosenWindowMode)
{
    const ShowCase& c = GetParam();
    std::vector<std::string> args = {"--run", support::BinFolder() + ProbeName};
    if (c.show) {
        args.push_back("--show");
        args.push_back(c.show);
    }
    ASSERT_TRUE(Build(args));

    // Unlike Run, this starts the stub with c.stubShow and returns only the exit code.
    const std::optional<DWORD> code = support::RunShown(Quote(package_) + " /s", c.stubShow, "", RunTimeoutMs);

    ASSERT_TRUE(code) << "the package did not end in time";
    EXPECT_EQ(*code, 0u);
    const std::vector<ProbeRun> runs = ReadProbeLog(probeLog_);
    ASSERT_EQ(runs.size(), 1u) << "the command did not run once";
    // The probe must have been started with STARTF_USESHOWWINDOW and no other start flag, so that
    // its show value means something.
    EXPECT_EQ(runs[0].flags, static_cast<unsigned>(STARTF_USESHOWWINDOW));
    const bool accepted = std::find(c.accepted.begin(), c.accepted.end(), runs[0].show) != c.accepted.end();
    EXPECT_TRUE(accepted) << "the command was started with show mode " << runs[0].show;
}

INSTANTIATE_TEST_SUITE_P(Cases, StubShowMode, ::testing::ValuesIn(ShowCases), CaseName<ShowCase>);

// Long enough for the clean-up's pause to end while the probe still runs.
constexpr char HeldProbeArgs[] = "--hold-self --sleep 25000";
// Below the probe's 25000 ms sleep, so the probe is still running when this wait ends.
constexpr DWORD CleanUpWaitMs = 20000;

TEST_F(StubRun, SessionEndCleansUpAtOnceAndLeavesBusyFilesToTheNextStart)
{
    ASSERT_NO_FATAL_FAILURE(AddProbeInput());
    AddInput("data.txt", "data");
    ASSERT_TRUE(Build({"--run", ProbeName, "--args", HeldProbeArgs, Input()}));

    robot::Process stub;
    // Started without waiting, so the test can act while the probe holds its own executable open.
    ASSERT_TRUE(stub.Start(Quote(package_) + " /s"));
    const std::vector<ProbeRun> runs = WaitForProbeRecords(probeLog_, 1, RunTimeoutMs);
    ASSERT_EQ(runs.size(), 1u) << "the command did not start";
    ASSERT_EQ(runs[0].holds.size(), 1u);
    ASSERT_EQ(runs[0].holds[0].error, 0u) << "the probe could not keep itself busy";
    // The probe's working folder is the work folder; the backslash is added so file names can be
    // appended.
    const std::string work = runs[0].cwd + "\\";
    ASSERT_TRUE(StartsWithIgnoringCase(work, temp_)) << work;
    ASSERT_TRUE(support::FileExists(work + "data.txt"));
    // A local guard whose destructor removes the registry entries added below temp_, whether the
    // test ends normally or through a failed ASSERT.
    struct Forget {
        std::string folder;
        ~Forget() { ForgetPendingRenamesBelow(folder); }
    } forget{temp_};

    HWND watcher = nullptr;
    // The stub's window is found by caption among its top-level windows; if several match, the
    // last one wins.
    for (HWND window : robot::AllTopLevelWindows(stub.id())) {
        if (robot::WindowText(window) == WatcherCaption)
            watcher = window;
    }
    ASSERT_NE(watcher, nullptr) << "no window of the stub is waiting for the end of the session";
    EXPECT_FALSE(IsWindowVisible(watcher));
    // Posted rather than sent, so the test does not block waiting for the stub's answer.
    ASSERT_TRUE(PostMessageA(watcher, WM_QUERYENDSESSION, 0, 0));

    // Polls every 50 ms for up to 20000 ms until data.txt is gone.
    for (DWORD waited = 0; waited < CleanUpWaitMs && support::FileExists(work + "data.txt"); waited += PollMs)
        Sleep(PollMs);
    EXPECT_FALSE(support::FileExists(work + "data.txt")) << "the clean-up did not run";
    // The probe still running shows the clean-up did not wait for it; its executable, still in
    // use, must remain and be registered for deletion at the next start.
    EXPECT_TRUE(ProcessRunning(runs[0].pid)) << "the command ended too soon to tell";
    EXPECT_TRUE(support::FileExists(runs[0].exe)) << "a file in use was deleted";
    EXPECT_TRUE(PendingDeletion(runs[0].exe)) << runs[0].exe << " is not registered for deletion";

    // The stub itself still waits for its command and must end with 0, the probe gone and the
    // temporary folder empty.
    const std::optional<DWORD> code = stub.WaitForExit(RunTimeoutMs);
    ASSERT_TRUE(code) << "the package did not end in time";
    EXPECT_EQ(*code, 0u);
    EXPECT_FALSE(ProcessRunning(runs[0].pid));
    EXPECT_TRUE(TempEntries().empty()) << Join(TempEntries());
}

// stored is the name written into the cabinet, keepTree selects --keep-tree, and an exitCode of 0
// means the entry is accepted.
struct GuardCase {
    const char* name;
    const char* stored; // @name@ is a file name of the run's own
    bool keepTree;
    DWORD exitCode;
};

void PrintTo(const GuardCase& c, std::ostream* os)
{
    *os << c.name;
}

const GuardCase GuardCases[] = {
    {"TreeParent", "..\\@name@", true, StatusRefusedName},
    {"TreeParentInTheMiddle", "sub\\..\\..\\..\\@name@", true, StatusRefusedName},
    {"TreeDrive", "C:\\@name@", true, StatusRefusedName},
    {"TreeLeadingBackslash", "\\@name@", true, StatusRefusedName},
    {"TreeServerShare", "\\\\server\\share\\@name@", true, StatusRefusedName},
    {"TreeSlashParent", "sub/../../../@name@", true, StatusRefusedName},
    {"TreeStream", "sub\\@name@:stream", true, StatusRefusedName},
    {"FlatParentIsDropped", "..\\..\\@name@", false, 0},
    {"FlatParentAsName", "sub\\..", false, StatusRefusedName},
    {"FlatEmptyName", "sub\\", false, StatusRefusedName},
    {"FlatDriveRelative", "C:@name@", false, StatusRefusedName},
    {"FlatSlashParent", "sub/../../@name@", false, StatusRefusedName},
    {"FlatSlash", "sub/@name@", false, StatusRefusedName},
};

using StubGuard = StubRunTable<GuardCase>;

TEST_P(StubGuard, NothingLandsOutsideTheDestination)
{
    const GuardCase& c = GetParam();
    // The process id makes the name unlikely to exist already, so finding it anywhere means this
    // run wrote it.
    const std::string unique = "qbguard-" + std::to_string(GetCurrentProcessId()) + ".txt";
    const std::string stored = ReplaceAll(c.stored, "@name@", unique);
    // The destination lies two levels below the test folder, so a name that climbs out of it still
    // lands inside folder_, where FindEverywhere sees it; "sub\..\..\..\" resolves to folder_
    // itself.
    const std::string jail = folder_ / "jail\\inner\\";
    // The hostile entry sits between two plain ones: before.txt must always arrive, after.txt only
    // when the refusal does not stop the run.
    const cabtest::Bytes cabinet = cabtest::SimpleCabinet(
        {{"before.txt", Bytes("before")}, {stored, Bytes("hostile")}, {"after.txt", Bytes("after")}},
        cabtest::MethodNone);
    std::vector<std::string> args = {"--dest", NoSlash(jail), "--cab", WriteCabinet(cabinet)};
    if (c.keepTree)
        args.push_back("--keep-tree");
    ASSERT_TRUE(Build(args));

    const robot::RunResult r = Run("/s");

    ASSERT_TRUE(r.exitCode) << "the package did not end in time";
    EXPECT_EQ(*r.exitCode, c.exitCode) << "stored name " << stored;
    EXPECT_TRUE(r.boxes.empty()) << Describe(r.boxes);
    EXPECT_TRUE(support::FileExists(jail + "before.txt"));
    const bool accepted = c.exitCode == 0;
    EXPECT_EQ(support::FileExists(jail + "after.txt"), accepted);
    std::vector<std::string> expected;
    if (accepted)
        expected.push_back(jail + unique);
    // Accepted, exactly one copy exists, in the destination; refused, none exists anywhere below
    // the test folder, and the drive root is checked separately for the C: cases.
    EXPECT_EQ(FindEverywhere(folder_.path(), unique), expected);
    EXPECT_FALSE(support::FileExists("C:\\" + unique));
    EXPECT_TRUE(TempEntries().empty()) << Join(TempEntries());
}

INSTANTIATE_TEST_SUITE_P(Cases, StubGuard, ::testing::ValuesIn(GuardCases), CaseName<GuardCase>);

}
