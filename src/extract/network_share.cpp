/*
 * Connects a network share to a local device and later cancels it, calling the MPR.DLL functions
 * through pointers looked up at each call rather than linked in. FromMpr answers no function when
 * either the library or the export is missing, and each public function then answers 0.
 */
#include "extract/network_share.h"

#include <windows.h>
#include <winnetwk.h>

#include "startup/system_library.h"

namespace {

using UseConnectionFn = DWORD(WINAPI*)(HWND, LPNETRESOURCEA, LPCSTR, LPCSTR, DWORD, LPSTR, LPDWORD, LPDWORD);
using CancelConnectionFn = DWORD(WINAPI*)(LPCSTR, BOOL);

template <typename T>
T FromMpr(const char* name)
{
    HMODULE mpr = LoadSystemLibrary("MPR.DLL");
    return mpr ? reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(mpr, name))) : nullptr;
}

}

int ConnectShare(char* share, char* device, uint32_t deviceSize)
{
    const auto use = FromMpr<UseConnectionFn>("WNetUseConnectionA");
    if (!use)
        return 0;
    const int n = lstrlenA(share);
    if (n > 0 && share[n - 1] == '\\')
        share[n - 1] = '\0';
    NETRESOURCEA resource{};
    resource.dwType = RESOURCETYPE_DISK;
    resource.lpRemoteName = share;
    DWORD size = deviceSize;
    DWORD result = 0;
    // A null local name with CONNECT_REDIRECT lets the system choose the device, and `size` tells
    // it how much room `device` has.
    return use(nullptr, &resource, nullptr, nullptr, CONNECT_REDIRECT, device, &size, &result) == NO_ERROR ? 1 : 0;
}

int DisconnectShare(const char* device)
{
    const auto cancel = FromMpr<CancelConnectionFn>("WNetCancelConnectionA");
    if (!cancel)
        return 0;
    cancel(device, TRUE);
    return 1;
}
