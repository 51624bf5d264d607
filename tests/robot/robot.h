// The robot: starts programs and works their windows from the outside, the
// way a user would, through plain Win32 calls. Tests that look at windows
// need a display (the test script provides one with Xvfb).
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace robot {

// True when windows can be shown; without a display a message box returns at
// once and window tests cannot see anything.
bool HaveDisplay();

class Process {
public:
    Process() = default;
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Starts `commandLine` (program first, quoted where needed) in
    // `workingFolder` (empty: the current one).
    bool Start(const std::string& commandLine, const std::string& workingFolder = "");

    // The exit code once the process has ended within `timeoutMs`.
    std::optional<DWORD> WaitForExit(DWORD timeoutMs);
    bool Running() const;
    void Kill();

    DWORD id() const { return info_.dwProcessId; }
    HANDLE handle() const { return info_.hProcess; }

private:
    PROCESS_INFORMATION info_{};
};

// Visible top-level windows of a process (all threads).
std::vector<HWND> TopLevelWindows(DWORD processId);

// Every top-level window of a process, hidden ones included.
std::vector<HWND> AllTopLevelWindows(DWORD processId);

// The first visible dialog-class window of the process, polling for up to
// `timeoutMs`; none when the time runs out or the process ends.
HWND WaitForDialog(DWORD processId, DWORD timeoutMs, const Process* process = nullptr);

std::string WindowText(HWND window);
std::string ClassName(HWND window);

struct MessageBoxInfo {
    std::string caption;
    std::string text;
    std::vector<std::string> buttons;
};

// The caption, message text and button texts of a message box.
MessageBoxInfo ReadMessageBox(HWND box);

// Presses the button with control id `id` (IDOK, IDYES, IDNO ...).
bool PressButton(HWND dialog, int id);

// Runs a program to its end, answering each message box it shows: `answer`
// sees the box and returns the id of the button to press.
struct RunResult {
    std::optional<DWORD> exitCode; // none when it timed out (the process is killed)
    std::vector<MessageBoxInfo> boxes;
};
RunResult RunAnswering(const std::string& commandLine, const std::function<int(const MessageBoxInfo&)>& answer,
                       DWORD timeoutMs = 30000, const std::string& workingFolder = "");

// Presses the only button, or OK.
int PressOk(const MessageBoxInfo&);

}
