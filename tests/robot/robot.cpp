/*
 * Drives a Windows program for tests: starts it, finds the top-level windows of its process, and
 * answers standard dialog boxes (class #32770) by reading their caption, first static text and
 * button labels, then clicking the button a callback chooses. RunAnswering combines these steps.
 * Every 50 ms it checks for exit, then answers each new dialog once and remembers it until the
 * window is destroyed. Process owns the handles filled in by Start, and its destructor kills a
 * child that is still running.
 */
#include "robot/robot.h"

#include <algorithm>

namespace robot {

namespace {

constexpr DWORD PollMs = 50;
constexpr char DialogClass[] = "#32770";

// Passed to EnumWindows through LPARAM so the callback can filter windows and collect results.
struct WindowSearch {
    DWORD processId;
    bool visibleOnly;
    std::vector<HWND> found;
};

// Keeps windows owned by the given process, visible ones only when asked. It always returns TRUE
// so that enumeration continues.
BOOL CALLBACK CollectTopLevel(HWND window, LPARAM param)
{
    auto* search = reinterpret_cast<WindowSearch*>(param);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == search->processId && (!search->visibleOnly || IsWindowVisible(window)))
        search->found.push_back(window);
    return TRUE;
}

BOOL CALLBACK CollectChildren(HWND window, LPARAM param)
{
    reinterpret_cast<std::vector<HWND>*>(param)->push_back(window);
    return TRUE;
}

std::vector<HWND> Children(HWND parent)
{
    std::vector<HWND> children;
    EnumChildWindows(parent, CollectChildren, reinterpret_cast<LPARAM>(&children));
    return children;
}

}

bool HaveDisplay()
{
    char value[256];
    // A variable that is missing or empty both give 0.
    return GetEnvironmentVariableA("DISPLAY", value, sizeof value) > 0;
}

Process::~Process()
{
    // Only a started process has handles to close; a process that is still running is killed
    // first.
    if (info_.hProcess) {
        if (Running())
            Kill();
        CloseHandle(info_.hProcess);
        CloseHandle(info_.hThread);
    }
}

bool Process::Start(const std::string& commandLine, const std::string& workingFolder)
{
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    // CreateProcessA may write into its command-line buffer, so it gets a writable,
    // null-terminated copy.
    std::vector<char> line(commandLine.begin(), commandLine.end());
    line.push_back('\0');
    return CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          workingFolder.empty() ? nullptr : workingFolder.c_str(), &startup, &info_) != 0;
}

std::optional<DWORD> Process::WaitForExit(DWORD timeoutMs)
{
    // A timeout or a failed wait gives nullopt, not an exit code.
    if (WaitForSingleObject(info_.hProcess, timeoutMs) != WAIT_OBJECT_0)
        return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(info_.hProcess, &code);
    return code;
}

bool Process::Running() const
{
    // A zero-timeout wait: a timeout means the process has not yet signalled exit.
    return WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT;
}

void Process::Kill()
{
    TerminateProcess(info_.hProcess, 0xDEAD);
    // Termination does not wait, so this waits up to 5 s for the process to actually end.
    WaitForSingleObject(info_.hProcess, 5000);
}

std::vector<HWND> TopLevelWindows(DWORD processId)
{
    WindowSearch search{processId, true, {}};
    EnumWindows(CollectTopLevel, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

std::vector<HWND> AllTopLevelWindows(DWORD processId)
{
    WindowSearch search{processId, false, {}};
    EnumWindows(CollectTopLevel, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

HWND WaitForDialog(DWORD processId, DWORD timeoutMs, const Process* process)
{
    const DWORD start = GetTickCount();
    // Checks at least once even with a zero timeout. Unsigned tick subtraction stays correct when
    // the counter wraps.
    do {
        for (HWND w : TopLevelWindows(processId)) {
            if (ClassName(w) == DialogClass)
                return w;
        }
        // Stops early when the given process has exited, instead of waiting out the timeout.
        if (process && !process->Running())
            return nullptr;
        Sleep(PollMs);
    } while (GetTickCount() - start < timeoutMs);
    return nullptr;
}

std::string WindowText(HWND window)
{
    char text[4096];
    const int n = GetWindowTextA(window, text, sizeof text);
    // A failed call returns 0, and the clamp keeps a negative count out of the string length.
    return std::string(text, n > 0 ? n : 0);
}

std::string ClassName(HWND window)
{
    char name[256];
    const int n = GetClassNameA(window, name, sizeof name);
    return std::string(name, n > 0 ? n : 0);
}

MessageBoxInfo ReadMessageBox(HWND box)
{
    MessageBoxInfo info;
    info.caption = WindowText(box);
    for (HWND child : Children(box)) {
        const std::string cls = ClassName(child);
        // Only the first Static control becomes the text; later ones are ignored.
        if (cls == "Static" && info.text.empty())
            info.text = WindowText(child);
        else if (cls == "Button")
            info.buttons.push_back(WindowText(child));
    }
    return info;
}

bool PressButton(HWND dialog, int id)
{
    HWND button = GetDlgItem(dialog, id);
    if (!button)
        return false;
    // Posted, not sent, so the click never blocks on the dialog's message loop.
    PostMessageA(button, BM_CLICK, 0, 0);
    return true;
}

int PressOk(const MessageBoxInfo&)
{
    return IDOK;
}

RunResult RunAnswering(const std::string& commandLine, const std::function<int(const MessageBoxInfo&)>& answer,
                       DWORD timeoutMs, const std::string& workingFolder)
{
    RunResult result;
    Process process;
    if (!process.Start(commandLine, workingFolder))
        return result;
    std::vector<HWND> answered;
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < timeoutMs) {
        if (auto code = process.WaitForExit(PollMs)) {
            result.exitCode = code;
            return result;
        }
        // Drops handles of destroyed windows, so a handle value reused by a new dialog is answered
        // again.
        answered.erase(std::remove_if(answered.begin(), answered.end(), [](HWND w) { return !IsWindow(w); }),
                       answered.end());
        for (HWND w : TopLevelWindows(process.id())) {
            if (ClassName(w) != DialogClass || std::find(answered.begin(), answered.end(), w) != answered.end())
                continue;
            // Give the box a moment to finish building its controls.
            Sleep(PollMs);
            MessageBoxInfo info = ReadMessageBox(w);
            const int id = answer(info);
            result.boxes.push_back(std::move(info));
            if (!PressButton(w, id))
                PostMessageA(w, WM_COMMAND, static_cast<WPARAM>(id), 0);
            answered.push_back(w);
        }
    }
    // On timeout the process is killed and exitCode stays unset, which tells a hang apart from an
    // exit.
    process.Kill();
    return result;
}

}
