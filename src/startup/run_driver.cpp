/*
 * Drives the stub from start to exit: InitStub allocates the shared RunState buffers and reads the
 * package from the stub's own executable, and RunPackage asks the start question, extracts and
 * launches. RunStub chains the two, shows a message for a failure and runs CleanUp on both paths
 * before ending the process. A negative status ends without a message.
 */
#include "startup/run_driver.h"

#include "complete/cleanup.h"
#include "complete/launch.h"
#include "extract/extraction.h"
#include "startup/directory_table.h"
#include "startup/memory.h"
#include "startup/messages.h"
#include "startup/package_header.h"
#include "startup/package_reader.h"
#include "startup/page_list.h"
#include "startup/payloads.h"
#include "startup/run_state.h"
#include "startup/status_codes.h"
#include "startup/system_library.h"

HINSTANCE StubInstance;
HMODULE RichEditLibrary;

namespace {

constexpr WORD InitCommonControlsOrdinal = 17;

struct BufferSpec {
    char* RunStateRecord::*buffer;
    uint32_t size;
};

// InitStub allocates these buffers in this order; the first failure stops there with
// StatusOutOfMemory.
constexpr BufferSpec RunBuffers[] = {
    {&RunStateRecord::ScratchBuffer, ScratchBufferSize}, {&RunStateRecord::TypedPassword, TypedPasswordSize},
    {&RunStateRecord::SpoolDir, PathBufferSize},         {&RunStateRecord::ExtractDir, PathBufferSize},
    {&RunStateRecord::ExtractRoot, PathBufferSize},
};

void InitCommonControlsFromSystem()
{
    HMODULE comctl = LoadSystemLibrary("comctl32.dll");
    if (!comctl)
        return;
    using InitFn = void(WINAPI*)();
    // The entry is looked up by ordinal; a missing library or entry is skipped without error.
    auto init = reinterpret_cast<InitFn>(
        reinterpret_cast<void*>(GetProcAddress(comctl, MAKEINTRESOURCEA(InitCommonControlsOrdinal))));
    if (init)
        init();
}

// The start question is asked as it stands, without a language file.
bool ConfirmStart()
{
    // When the package has no title, the product name from the string table becomes the caption.
    const char* caption = PackageSettings.Title;
    if (!caption) {
        LoadStringA(StubInstance, StringProductName, RunState.ScratchBuffer, PathBufferSize);
        caption = RunState.ScratchBuffer;
    }
    return MessageBoxA(GetDesktopWindow(), PackageSettings.StartPrompt, caption, MB_YESNO) == IDYES;
}

}

int InitStub(HINSTANCE instance, const char* commandLine, int)
{
    StubInstance = instance;
    // The command inherits the window state the stub was started with, which
    // is in the startup information already. Taking the show command itself
    // as a mode would read SW_SHOWNORMAL (1) as "minimised".
    PackageSettings.LaunchShowMode = LaunchShowAsStarted;
    // An empty string removes the current folder from the DLL search path.
    SetDllDirectoryA("");

    for (const BufferSpec& spec : RunBuffers) {
        RunState.*spec.buffer = static_cast<char*>(AllocOrNull(spec.size));
        if (!(RunState.*spec.buffer))
            return StatusOutOfMemory;
    }
    RunState.TypedPassword[0] = '\0';
    InitDirectoryTable();
    RichEditLibrary = LoadSystemLibrary("RICHED32.DLL");
    RunState.SpoolDir[0] = '\0';

    char* modulePath = static_cast<char*>(AllocOrNull(PathBufferSize));
    if (!modulePath)
        return StatusOutOfMemory;
    GetModuleFileNameA(nullptr, modulePath, PathBufferSize);
    // The package is read from the stub's own executable file.
    const int status = ReadPackage(modulePath);
    FreeIfSet(modulePath);
    if (status != StatusSuccess)
        return status;

    // This is set before parsing so that /s can replace it with OverwriteAlways.
    RunState.OverwriteMode = OverwriteAsk;
    if (commandLine && *commandLine)
        ParseSwitches(commandLine);
    return StatusSuccess;
}

int RunPackage()
{
    InitCommonControlsFromSystem();
    // A nonzero answer from the export ends the run with StatusQuietEnd, which RunStub reports
    // without a message.
    if (CallPackageStartup() != 0)
        return StatusQuietEnd;
    if (!RunState.SilentMode) {
        // A declined start question ends as a success, so RunStub cleans up and the exit code is
        // 0.
        if (PackageSettings.StartPrompt && !ConfirmStart())
            return StatusSuccess;
        RunState.PresentPages = DecidePageList().presentPages;
    }

    // Both flows extract without a window until the wizard shows its pages.
    int status = ExtractPackage(nullptr);
    bool complete = status == StatusSuccess;
    // A corrupt package makes the status kept in RunState.RunStatus the result and rules out the
    // launch.
    if (RunState.PackageCorrupt) {
        status = RunState.RunStatus;
        complete = false;
    }
    if (complete && !RunState.Cancelled && RunState.ExtractError == 0 && PackageSettings.Command)
        status = LaunchCommand();
    return status;
}

void RunStub(HINSTANCE instance, const char* commandLine, int showCommand)
{
    RunState.RunStatus = InitStub(instance, commandLine, showCommand);
    if (RunState.RunStatus == StatusSuccess)
        RunState.RunStatus = RunPackage();
    if (RunState.RunStatus == StatusSuccess) {
        // On success, CleanUp's answer becomes the exit code; on failure it is dropped, so the
        // first status stays.
        RunState.RunStatus = CleanUp();
    } else {
        if (RunState.RunStatus > 0 && !RunState.Cancelled)
            ShowStatusMessage(GetDesktopWindow(), RunState.RunStatus, StringErrorCaption, MB_ICONERROR);
        CleanUp();
    }
    // A negative status such as StatusQuietEnd (-1) gives the exit code 0xFFFFFFFF.
    ExitProcess(static_cast<UINT>(RunState.RunStatus));
}
