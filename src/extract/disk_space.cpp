/*
 * Checks that the target drive has room before the cabinets are unpacked. QueryFreeSpace turns a
 * path's root into a query form. It prefers GetDiskFreeSpaceExA when kernel32 exports it and
 * otherwise multiplies out cluster counts, mapping a network share to a device for the length of
 * the call. EnsureFreeSpace repeats that check behind a Retry/Cancel box until there is room or
 * the user cancels, and CheckExtractSpace feeds it the sum of what every spooled cabinet says it
 * unpacks. All system calls go through DiskSpaceCalls, filled on the first query.
 */
#include "extract/disk_space.h"

#include "extract/network_share.h"
#include "extract/spooling.h"
#include "startup/byte_order.h"
#include "startup/messages.h"
#include "startup/package_header.h"
#include "startup/paths.h"
#include "startup/run_driver.h"
#include "startup/text_format.h"

// A test can fill this and set lookedUp first; LookUpCalls then leaves it alone.
DiskSpaceSystem DiskSpaceCalls;

namespace {

constexpr int TextNoSpace = 314;
constexpr int TextNoSpaceOnSystemDrive = 318;
constexpr int TextFreeUp = 324;
constexpr int TextMegabytes = 315;
constexpr int TextKilobytes = 316;
constexpr int TextBytes = 317;
constexpr uint32_t Kilobyte = 1024;
constexpr uint32_t Megabyte = 1024 * 1024;
constexpr DWORD CallNotImplemented = 120;
constexpr UINT RetryCancelError = MB_ICONERROR | MB_RETRYCANCEL;
constexpr uint32_t MessageSize = 1024;
constexpr uint32_t FormatSize = 512;
constexpr uint32_t UnitSize = 32;

constexpr uint32_t FilesOffsetField = 16;
constexpr uint32_t FileCountField = 28;
constexpr uint32_t FileEntryFixed = 16;

void LookUpCalls()
{
    if (DiskSpaceCalls.lookedUp)
        return;
    // Set before the lookup so it is attempted once; getFreeEx stays null when the export is
    // absent.
    DiskSpaceCalls.lookedUp = true;
    if (HMODULE kernel = GetModuleHandleA("kernel32.dll"))
        DiskSpaceCalls.getFreeEx = reinterpret_cast<decltype(DiskSpaceCalls.getFreeEx)>(
            reinterpret_cast<void*>(GetProcAddress(kernel, "GetDiskFreeSpaceExA")));
    DiskSpaceCalls.getFree = GetDiskFreeSpaceA;
    DiskSpaceCalls.connect = ConnectShare;
    DiskSpaceCalls.disconnect = DisconnectShare;
}

bool IsNetworkRoot(const char* root)
{
    return root[0] == '\\' && root[1] == '\\';
}

// A message text: the language file's entry whenever there is a language
// file (an empty text when it lacks the entry), else the string table's.
void LoadText(int id, char* buffer, uint32_t size)
{
    buffer[0] = '\0';
    if (PackageSettings.LanguageFilePath)
        ReadLangString("Strings", id, buffer, size);
    else
        LoadStringA(StubInstance, static_cast<UINT>(id), buffer, static_cast<int>(size));
}

class MappedFile {
public:
    explicit MappedFile(const char* path)
    {
        file_ = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        // Each later step runs only if the one before it succeeded, so a failure anywhere leaves
        // view() null. Only the low 32 bits of the size are kept.
        if (file_ == INVALID_HANDLE_VALUE)
            return;
        size_ = GetFileSize(file_, nullptr);
        mapping_ = CreateFileMappingA(file_, nullptr, PAGE_READONLY, 0, 0, nullptr);
        if (mapping_)
            view_ = static_cast<const uint8_t*>(MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 0));
    }
    ~MappedFile()
    {
        // Released in the reverse order of acquisition, each only if it was obtained.
        if (view_)
            UnmapViewOfFile(view_);
        if (mapping_)
            CloseHandle(mapping_);
        if (file_ != INVALID_HANDLE_VALUE)
            CloseHandle(file_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const uint8_t* view() const { return view_; }
    uint32_t size() const { return size_; }

private:
    HANDLE file_ = INVALID_HANDLE_VALUE;
    HANDLE mapping_ = nullptr;
    const uint8_t* view_ = nullptr;
    uint32_t size_ = 0;
};

}

uint32_t ClusterBytes(uint32_t sectorsPerCluster, uint32_t bytesPerSector, uint32_t clusters)
{
    const uint32_t perCluster = sectorsPerCluster * bytesPerSector;
    // A zero cluster size gives 0 and avoids the division below. Example: 8 × 512 = 4096 bytes per
    // cluster, and 0xFFFFFFFF / 4096 = 1,048,575, so 2,000,000 clusters saturate to 0xFFFFFFFF.
    if (perCluster == 0)
        return 0;
    if (0xFFFFFFFFu / perCluster < clusters)
        return 0xFFFFFFFFu;
    return perCluster * clusters;
}

double SizeForDisplay(uint32_t bytes, char* unit, uint32_t unitSize)
{
    int text = TextBytes;
    double value = bytes;
    // 1,572,864 bytes gives 1.5 with the megabyte text, and 2048 gives 2.0 with the kilobyte text.
    // The unit comes from the string table only, never from a language file.
    if (bytes >= Megabyte) {
        text = TextMegabytes;
        value = static_cast<double>(bytes) / Megabyte;
    } else if (bytes >= Kilobyte) {
        text = TextKilobytes;
        value = static_cast<double>(bytes) / Kilobyte;
    }
    unit[0] = '\0';
    LoadStringA(StubInstance, static_cast<UINT>(text), unit, static_cast<int>(unitSize));
    return value;
}

bool QueryFreeSpace(const char* root, uint64_t* available, uint64_t* total, uint64_t* free)
{
    LookUpCalls();
    const bool network = IsNetworkRoot(root);
    char query[PathBufferSize];
    if (network) {
        // lstrcpynA copies at most PathBufferSize - 2 characters, leaving room for the single
        // backslash added after any trailing one is stripped.
        lstrcpynA(query, root, PathBufferSize - 1);
        StripTrailingSlash(query);
        lstrcatA(query, "\\");
    } else {
        // A count of 3 copies two characters, the drive letter and colon, so "C:\data" is queried
        // as "C:\".
        lstrcpynA(query, root, 3);
        lstrcatA(query, "\\");
    }

    if (DiskSpaceCalls.getFreeEx) {
        ULARGE_INTEGER a{}, t{}, f{};
        const BOOL ok = DiskSpaceCalls.getFreeEx(query, &a, &t, &f);
        // Only "call not implemented" falls back to the cluster query; any other failure is
        // reported as it is.
        if (ok || GetLastError() != CallNotImplemented) {
            *available = a.QuadPart;
            *total = t.QuadPart;
            *free = f.QuadPart;
            return ok != 0;
        }
    }

    char drive[PathBufferSize];
    lstrcpynA(drive, query, PathBufferSize);
    if (network) {
        char share[PathBufferSize];
        lstrcpynA(share, query, PathBufferSize);
        // The share is mapped to a device name for the older call and disconnected afterwards,
        // whether or not the query succeeded.
        if (!DiskSpaceCalls.connect(share, drive, PathBufferSize))
            return false;
        AddTrailingSlash(drive);
    }
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
    const BOOL ok = DiskSpaceCalls.getFree(drive, &sectorsPerCluster, &bytesPerSector, &freeClusters, &totalClusters);
    if (ok) {
        *total = ClusterBytes(sectorsPerCluster, bytesPerSector, totalClusters);
        *free = ClusterBytes(sectorsPerCluster, bytesPerSector, freeClusters);
        *available = *free;
    }
    if (network) {
        StripTrailingSlash(drive);
        DiskSpaceCalls.disconnect(drive);
    }
    return ok != 0;
}

bool HasFreeSpace(const char* root, uint32_t needed)
{
    uint64_t available = 0, total = 0, free = 0;
    if (!QueryFreeSpace(root, &available, &total, &free))
        return false;
    // Any available amount of 4 GiB or more covers every 32-bit need. A failed query counts as no
    // room, so the prompt appears.
    return (available >> 32) != 0 || static_cast<uint32_t>(available) >= needed;
}

int EnsureFreeSpace(HWND window, const char* path, uint32_t needed)
{
    char root[PathBufferSize];
    PathRoot(path, root);
    while (!HasFreeSpace(root, needed)) {
        char unit[UnitSize];
        const double amount = SizeForDisplay(needed, unit, sizeof unit);
        char first[FormatSize], second[FormatSize], joined[2 * FormatSize + 4];
        LoadText(TextNoSpace, first, sizeof first);
        LoadText(TextFreeUp, second, sizeof second);
        const FormatArg pair[] = {TextArg(first), TextArg(second)};
        // Two stages: the two texts are joined into one format, whose placeholders are then filled
        // with root, amount and unit in that order.
        FormatText(joined, sizeof joined, "%s\n\n%s", pair, 2);
        const FormatArg args[] = {TextArg(root), Fixed2Arg(amount), TextArg(unit)};
        char message[MessageSize];
        FormatText(message, sizeof message, joined, args, 3);
        // Each Retry goes round the loop and queries the drive again.
        if (MessageBoxA(window, message, PackageSettings.Title, RetryCancelError) == IDCANCEL)
            return 0;
    }
    return 1;
}

uint32_t CabinetUnpackedSize(const char* path, int* status)
{
    *status = -10;
    const MappedFile mapped(path);
    if (!mapped.view())
        return 0xFFFFFFFFu;
    *status = 0;
    const uint8_t* bytes = mapped.view();
    const uint32_t size = mapped.size();
    // At least 30 bytes are needed to read the two-byte file count at offset 28, and the first
    // four bytes must be the cabinet signature.
    if (size < FileCountField + 2 || bytes[0] != 'M' || bytes[1] != 'S' || bytes[2] != 'C' || bytes[3] != 'F')
        return 0xFFFFFFFFu;
    // The walk stops where the file does: a cabinet is trusted only as far as
    // it reaches.
    uint32_t total = 0;
    uint32_t at = LoadLe32(bytes + FilesOffsetField);
    // Each file entry holds its 32-bit unpacked size at the start of 16 fixed bytes and is
    // followed by a zero-terminated name. The loop stops after the listed count or when fewer than
    // 16 bytes remain.
    for (uint32_t n = LoadLe16(bytes + FileCountField); n != 0 && at < size && size - at >= FileEntryFixed; --n) {
        total += LoadLe32(bytes + at);
        at += FileEntryFixed;
        while (at < size && bytes[at] != 0)
            ++at;
        // Steps over the name's terminator to the next entry.
        ++at;
    }
    return total;
}

int CheckExtractSpace(const char* root, HWND window)
{
    uint32_t total = 0;
    char path[PathBufferSize];
    // Cabinets are numbered from 1, and the first number without a spooled file ends the sum.
    for (int n = 1; SpooledCabinetPath(path, n) && PathExists(path, 0); ++n) {
        int status = 0;
        const uint32_t size = CabinetUnpackedSize(path, &status);
        if (status != 0) {
            char format[FormatSize], drive[4] = {}, message[MessageSize];
            LoadText(TextNoSpaceOnSystemDrive, format, sizeof format);
            char system[PathBufferSize];
            GetSystemDirectoryA(system, PathBufferSize);
            // Keeps the first three characters of the system directory, such as "C:\", for the
            // message.
            lstrcpynA(drive, system, sizeof drive);
            const FormatArg args[] = {TextArg(drive)};
            FormatText(message, sizeof message, format, args, 1);
            MessageBoxA(window, message, PackageSettings.Title, MB_ICONERROR);
            return 0;
        }
        total += size;
    }
    return EnsureFreeSpace(window, root, total);
}
