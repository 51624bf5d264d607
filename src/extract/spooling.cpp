/*
 * Copies the package's cabinets out of the running executable into a fresh spool folder, checks
 * each copy, and later unscrambles copies in place. SpoolCabinets makes the folder and checks free
 * space. It then reads the cabinets back to back from FirstCabinetOffset through one SpoolSource,
 * so the order and sizes in CabinetTable must match the file's layout. Each copy is compared by
 * the bytes written and, when the table has CRCs, by FileCrc32. When there is a window, the
 * progress bar gets one step per chunk copied.
 */
#include "extract/spooling.h"

#include <commctrl.h>

#include "extract/crc32.h"
#include "extract/disk_space.h"
#include "extract/password.h"
#include "startup/directory_table.h"
#include "startup/file_io.h"
#include "startup/memory.h"
#include "startup/message_pump.h"
#include "startup/package_header.h"
#include "startup/paths.h"
#include "startup/run_state.h"
#include "startup/status_codes.h"

namespace {

constexpr char SpoolPrefix[] = "qlbx";
constexpr uint32_t CrcPiece = 0x8000;
constexpr int ProgressBarId = 1008;

// The spool folder: a fresh temporary name, its dots turned into tildes so
// that it names a folder. The name carries the mark "qlb" that the clean-up
// looks for before it deletes a tree.
void MakeSpoolFolder()
{
    char* dir = RunState.SpoolDir;
    if (!GetTempFileNameA(TempDir(), SpoolPrefix, 0, dir)) {
        dir[0] = '\0';
        return;
    }
    // GetTempFileNameA created a file of that name, and it must be deleted before a folder of the
    // same name can be made.
    DeleteFileA(dir);
    ReplaceChar(dir, '.', '~');
    MakeDirectoryTree(dir);
    AddTrailingSlash(dir);
}

void Step(HWND window)
{
    if (window)
        SendDlgItemMessageA(window, ProgressBarId, PBM_STEPIT, 0, 0);
}

class SpoolSource {
public:
    // Owns the copy buffer and the handle on the stub's own executable, and releases both
    // whichever way SpoolCabinets returns.
    SpoolSource() : buffer_(static_cast<uint8_t*>(AllocOrNull(SpoolChunk))) {}
    ~SpoolSource()
    {
        FreeIfSet(buffer_);
        if (file_ != InvalidFile)
            CloseFile(file_);
    }
    SpoolSource(const SpoolSource&) = delete;
    SpoolSource& operator=(const SpoolSource&) = delete;

    bool Open()
    {
        char self[PathBufferSize];
        GetModuleFileNameA(nullptr, self, PathBufferSize);
        file_ = OpenFileByMode(self, OpenRead, 0);
        return file_ != InvalidFile;
    }
    intptr_t file() const { return file_; }
    uint8_t* buffer() const { return buffer_; }

private:
    uint8_t* buffer_;
    intptr_t file_ = InvalidFile;
};

// Copies cabinet n; answers the bytes written.
uint32_t CopyCabinet(SpoolSource& source, intptr_t target, uint32_t size, HWND window)
{
    uint32_t remaining = size;
    uint32_t written = 0;
    while (remaining != 0 && !RunState.Cancelled) {
        // Each pass moves at most SpoolChunk bytes. A 0x90000-byte cabinet takes 0x40000, 0x40000
        // and 0x10000, which is three progress steps.
        const uint32_t chunk = remaining < SpoolChunk ? remaining : SpoolChunk;
        const int read = ReadBytes(source.file(), source.buffer(), chunk);
        if (read > 0)
            written += static_cast<uint32_t>(WriteBytes(target, source.buffer(), static_cast<uint32_t>(read)));
        // A count of 0 only drains the queue, so the window stays responsive and a cancel can
        // arrive between chunks.
        PumpMessages(0);
        remaining -= chunk;
        Step(window);
    }
    return written;
}

int Corrupt()
{
    RunState.PackageCorrupt = 1;
    return StatusPackageCorrupt;
}

}

bool SpooledCabinetPath(char* path, int n)
{
    char name[16];
    SpooledCabinetName(name, n);
    return JoinPath(path, RunState.SpoolDir, name);
}

void SpooledCabinetName(char* name, int n)
{
    wsprintfA(name, "%s%d.pkg", SpoolPrefix, n);
}

int SpoolCabinets(HWND window)
{
    MakeSpoolFolder();
    if (!RunState.SpoolDir[0])
        return StatusCannotCreateCabinet;
    if (!EnsureFreeSpace(window, RunState.SpoolDir, CabinetTable.TotalCabinetSize))
        return StatusDiskSpaceRefused;

    SpoolSource source;
    if (!source.Open())
        return StatusCannotReadSource;
    if (!source.buffer())
        return StatusOutOfMemory;
    SeekFile(source.file(), static_cast<int32_t>(CabinetTable.FirstCabinetOffset), FILE_BEGIN);
    // The range is the total size in whole chunks, and each CopyCabinet pass adds one step.
    if (window)
        SendDlgItemMessageA(window, ProgressBarId, PBM_SETRANGE, 0,
                            MAKELPARAM(0, CabinetTable.TotalCabinetSize / SpoolChunk));

    for (int n = 1; n <= CabinetTable.CabinetCount; ++n) {
        char path[PathBufferSize];
        const intptr_t target = SpooledCabinetPath(path, n) ? OpenFileByMode(path, OpenSpoolFile, 0) : InvalidFile;
        if (target == InvalidFile) {
            DeleteFileA(path);
            return StatusCannotCreateCabinet;
        }
        const uint32_t size = CabinetTable.CabinetSizes[n - 1];
        const uint32_t written = CopyCabinet(source, target, size, window);
        CloseFile(target);
        // A cancelled copy is short on purpose and is not counted as corrupt here.
        if (!RunState.Cancelled && written != size)
            return Corrupt();
        // A package without a CRC table is checked by size alone.
        if (CabinetTable.CabinetCrcs && FileCrc32(path) != CabinetTable.CabinetCrcs[n - 1])
            return Corrupt();
    }
    return StatusSuccess;
}

uint32_t HandleCrc32(HANDLE file)
{
    uint32_t crc = CrcPreset;
    if (file == INVALID_HANDLE_VALUE)
        return ~crc;
    uint8_t piece[CrcPiece];
    // Rewinding first makes the CRC cover the whole file, whatever position the handle had.
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    DWORD read = 0;
    while (ReadFile(file, piece, CrcPiece, &read, nullptr) && read != 0)
        crc = Crc32Update(piece, read, crc);
    return ~crc;
}

uint32_t FileCrc32(const char* path)
{
    // The CRC table is built before each file's checksum and freed after it.
    BuildCrcTable();
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    uint32_t crc = 0;
    if (file != INVALID_HANDLE_VALUE) {
        crc = HandleCrc32(file);
        CloseHandle(file);
    }
    FreeCrcTable();
    return crc;
}

int UnscrambleCabinetFile(const char* path, const char* password)
{
    HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    // Only the low 32 bits of the size are taken. The mapped view is unscrambled from its first
    // byte, so the key restarts there.
    const DWORD size = GetFileSize(file, nullptr);
    int result = 0;
    // Mapping a zero-length file fails, so an empty cabinet answers 0. The unscrambled bytes reach
    // the file through the writable view.
    if (HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READWRITE, 0, 0, nullptr)) {
        if (void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0)) {
            result = UnscrambleBuffer(static_cast<uint8_t*>(view), size, password);
            UnmapViewOfFile(view);
        }
        CloseHandle(mapping);
    }
    CloseHandle(file);
    return result;
}
