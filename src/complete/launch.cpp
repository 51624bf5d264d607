/*
 * Starts the package's command once extraction is done and waits until it ends. LaunchCommand
 * works out the working folder and the command's path. It runs .exe, .com and .bat files through
 * CreateProcessA and hands anything else to the shell's open verb. During either wait a hidden
 * dialog owned by ShutdownWatcher exists, so a log-off or shutdown sets RunState.ShutdownPending
 * and runs CleanUp while the program is still running. The watcher is destroyed before the launch
 * function returns.
 */
#include "complete/launch.h"

#include <initializer_list>

#include <shellapi.h>

#include "complete/cleanup.h"
#include "startup/memory.h"
#include "startup/message_pump.h"
#include "startup/messages.h"
#include "startup/package_header.h"
#include "startup/paths.h"
#include "startup/run_driver.h"
#include "startup/run_state.h"
#include "startup/status_codes.h"

namespace {

constexpr DWORD WaitSliceMs = 100;
constexpr int LaunchFailedCaptionKey = 49;
constexpr uint32_t CaptionSize = 100;
constexpr char LaunchFailedCaption[] = "Unable to Execute!";
constexpr LCID UserDefaultLocale = 0x400;
constexpr const char* DirectExtensions[] = {".exe", ".com", ".bat"};

void AdjustShowMode(STARTUPINFOA& startup)
{
    // An unknown mode still sets STARTF_USESHOWWINDOW but keeps the wShowWindow that
    // GetStartupInfoA gave; LaunchShowAsStarted leaves both as inherited.
    switch (PackageSettings.LaunchShowMode) {
    case LaunchShowNormal:
        startup.dwFlags |= STARTF_USESHOWWINDOW;
        startup.wShowWindow = SW_SHOW;
        break;
    case LaunchShowMinimized:
        startup.dwFlags |= STARTF_USESHOWWINDOW;
        startup.wShowWindow = SW_MINIMIZE;
        break;
    case LaunchShowMaximized:
        startup.dwFlags |= STARTF_USESHOWWINDOW;
        startup.wShowWindow = SW_MAXIMIZE;
        break;
    case LaunchShowAsStarted:
        break;
    default:
        startup.dwFlags |= STARTF_USESHOWWINDOW;
        break;
    }
}

// Waits for a started program, keeping the thread's windows alive.
void WaitFor(HANDLE process)
{
    // Messages are pumped between 100 ms waits. The loop ends on any result but a timeout, so a
    // failed wait ends it too.
    do {
        PumpMessages(0);
    } while (WaitForSingleObject(process, WaitSliceMs) == WAIT_TIMEOUT);
}

// The command line: the command path in quotes, the text after /a, then the
// package's arguments. Allocated to fit, however long the texts are.
char* BuildCommandLine(const char* commandPath)
{
    const char* passThrough = RunState.PassThroughArgs;
    const char* args = PackageSettings.CommandArgs;
    // For example, a 14-character path, passThrough "/q" and no args give 14 + 2 quotes + 3 = 19,
    // plus one for the terminator.
    const int length = lstrlenA(commandPath) + 2 + (passThrough ? lstrlenA(passThrough) + 1 : 0) +
                       (args ? lstrlenA(args) + 1 : 0);
    char* line = static_cast<char*>(AllocOrNull(static_cast<uint32_t>(length + 1)));
    if (!line)
        return nullptr;
    lstrcpyA(line, "\"");
    lstrcatA(line, commandPath);
    lstrcatA(line, "\"");
    for (const char* part : {passThrough, args}) {
        if (part) {
            lstrcatA(line, " ");
            lstrcatA(line, part);
        }
    }
    return line;
}

void ReportLaunchFailure(const char* commandLine)
{
    char caption[CaptionSize + 1] = {};
    // When the language file fails or gives an empty text, the built-in caption is used. The
    // message body is the command line itself.
    if (!ReadLangString("Strings", LaunchFailedCaptionKey, caption, sizeof caption) || !caption[0])
        lstrcpyA(caption, LaunchFailedCaption);
    MessageBoxA(nullptr, commandLine, caption, MB_OK);
}

class ShutdownWatcher {
public:
    // If the dialog cannot be created, window_ is null and the launch goes on unwatched.
    ShutdownWatcher()
        : window_(CreateDialogParamA(StubInstance, MAKEINTRESOURCEA(ShutdownWatcherDialog), nullptr, ShutdownWatchProc, 0))
    {
    }
    ~ShutdownWatcher()
    {
        if (window_)
            DestroyWindow(window_);
    }
    ShutdownWatcher(const ShutdownWatcher&) = delete;
    ShutdownWatcher& operator=(const ShutdownWatcher&) = delete;

private:
    HWND window_;
};

int LaunchProgram(const char* commandPath, const char* folder, STARTUPINFOA& startup)
{
    char* commandLine = BuildCommandLine(commandPath);
    if (!commandLine)
        return StatusLaunchFailed;
    int status = StatusSuccess;
    {
        ShutdownWatcher watcher;
        PROCESS_INFORMATION process{};
        // With no application name, the first token of the line names the program; the quotes keep
        // a path with spaces together. The folder becomes the program's working directory.
        if (CreateProcessA(nullptr, commandLine, nullptr, nullptr, FALSE, 0, nullptr, folder, &startup, &process)) {
            WaitFor(process.hProcess);
            CloseHandle(process.hProcess);
            CloseHandle(process.hThread);
        } else {
            ReportLaunchFailure(commandLine);
            status = StatusLaunchFailed;
        }
    }
    FreeIfSet(commandLine);
    return status;
}

// A document goes to the program the shell associates with it. The wait
// needs that program's process; when the shell hands the document to a
// program already running there is none, and nothing is waited for.
int OpenDocument(const char* commandPath, const char* folder, const STARTUPINFOA& startup)
{
    ShutdownWatcher watcher;
    SHELLEXECUTEINFOA info{};
    info.cbSize = sizeof info;
    // NOCLOSEPROCESS asks for a process handle to wait on. FLAG_NO_UI keeps the shell's error
    // dialogs away, and unlike LaunchProgram no failure box is shown here.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = "open";
    info.lpFile = commandPath;
    // Only the package's arguments are passed here; RunState.PassThroughArgs reaches directly
    // started programs alone.
    info.lpParameters = PackageSettings.CommandArgs;
    info.lpDirectory = folder;
    info.nShow = startup.wShowWindow;
    // An hInstApp of 32 or less is the shell's failure code, even when the call returns TRUE.
    if (!ShellExecuteExA(&info) || reinterpret_cast<INT_PTR>(info.hInstApp) <= 32)
        return StatusLaunchFailed;
    if (info.hProcess) {
        WaitFor(info.hProcess);
        CloseHandle(info.hProcess);
    }
    return StatusSuccess;
}

}

bool IsDirectExecutable(const char* path)
{
    const char* dot = nullptr;
    // The last dot anywhere in the path counts, and everything after it must equal an extension:
    // "Setup.EXE" matches, "x.exe.txt" does not.
    for (const char* p = path; *p; ++p) {
        if (*p == '.')
            dot = p;
    }
    if (!dot)
        return false;
    for (const char* extension : DirectExtensions) {
        if (CompareStringA(UserDefaultLocale, NORM_IGNORECASE, dot, -1, extension, -1) == CSTR_EQUAL)
            return true;
    }
    return false;
}

INT_PTR CALLBACK ShutdownWatchProc(HWND, UINT message, WPARAM, LPARAM)
{
    // Returning FALSE for every message leaves each one to the dialog manager's default handling.
    if (message == WM_QUERYENDSESSION) {
        RunState.ShutdownPending = 1;
        CleanUp();
    }
    return FALSE;
}

int LaunchCommand()
{
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    GetStartupInfoA(&startup);
    AdjustShowMode(startup);
    // When the user refused at a disk-space prompt, nothing is started and the run still counts as
    // successful.
    if (RunState.DiskSpaceRefused)
        return StatusSuccess;

    char folder[PathBufferSize];
    lstrcpynA(folder, PackageSettings.DestinationDir ? PackageSettings.DestinationDir : RunState.SpoolDir,
              PathBufferSize);
    // A command found in the folder runs from there; any other (a program on
    // the search path, a full path) runs as it is written. The command may be
    // longer than a path buffer, so its buffer is made to fit.
    const char* command = PackageSettings.Command;
    // The +2 covers a backslash and the terminator: folder "C:\t" and "a.exe" give 11 bytes for
    // the 10-character "C:\t\a.exe".
    char* commandPath = static_cast<char*>(AllocOrNull(static_cast<uint32_t>(lstrlenA(folder) + lstrlenA(command) + 2)));
    if (!commandPath)
        return StatusLaunchFailed;
    lstrcpyA(commandPath, folder);
    AddTrailingSlash(commandPath);
    lstrcatA(commandPath, command);
    // The bare command is shorter than the joined path, so it fits the same buffer.
    if (!PathExists(commandPath, 0))
        lstrcpyA(commandPath, command);
    // The trailing slash comes off only after the joined path is built, because the working folder
    // is passed without it.
    StripTrailingSlash(folder);

    const int status = IsDirectExecutable(commandPath) ? LaunchProgram(commandPath, folder, startup)
                                                       : OpenDocument(commandPath, folder, startup);
    FreeIfSet(commandPath);
    return status;
}
