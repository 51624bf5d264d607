/*
 * Keeps the thread's windows responsive during long work by dispatching queued messages,
 * optionally pausing a second between drains.
 */
#include "startup/message_pump.h"

#include <windows.h>

namespace {

constexpr DWORD PumpPauseMs = 1000;

void DrainQueue()
{
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

}

void PumpMessages(int count)
{
    DrainQueue();
    for (; count > 0; --count) {
        Sleep(PumpPauseMs);
        DrainQueue();
    }
}
