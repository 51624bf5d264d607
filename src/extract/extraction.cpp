/*
 * Unpacks the package's cabinets into the destination folder. ExtractPackage checks the typed
 * password's digest, spools the cabinets, unscrambles them when a password was typed, runs
 * ExtractCabinets and finally deletes every spooled cabinet. ExtractCabinets feeds each cabinet to
 * the decoder, whose notifications arrive in CabinetNotify. CopyDecision picks the output path and
 * overwrite behaviour and opens the file, and CloseExtractedFile restores its time and attributes
 * and steps the progress bar. Failures found inside callbacks travel back in
 * RunState.ExtractError, and RunState.RunStatus holds the outcome that later steps read.
 */
#include "extract/extraction.h"

#include <commctrl.h>

#include "extract/disk_space.h"
#include "extract/output_path.h"
#include "extract/overwrite_prompt.h"
#include "extract/password.h"
#include "extract/spill_file.h"
#include "extract/spooling.h"
#include "startup/file_io.h"
#include "startup/memory.h"
#include "startup/message_pump.h"
#include "startup/messages.h"
#include "startup/package_format.h"
#include "startup/package_header.h"
#include "startup/paths.h"
#include "startup/payloads.h"
#include "startup/run_driver.h"
#include "startup/run_state.h"
#include "startup/status_codes.h"
#include "startup/text_format.h"

// Null when there is no progress page; every progress call then does nothing.
HWND ProgressPageWindow;

namespace {

constexpr int ProgressBarId = 1008;
constexpr int StatusLineId = 125;
constexpr int ProgressSection = 1005;
constexpr int ProgressLineKey = 125;
constexpr int DecoderCpuType = 1;
constexpr uint16_t KeptAttributes = 0x27; // read-only, hidden, system, archive
constexpr uint32_t FormatSize = 256;

bool KeepsFolderTree()
{
    // Both the package's cue and the option bit are needed before stored folder names are
    // honoured.
    return PackageSettings.FolderTreeCue && (PackageSettings.Options & KeepFolderTree);
}

void ProgressMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (ProgressPageWindow)
        SendDlgItemMessageA(ProgressPageWindow, ProgressBarId, message, wParam, lParam);
}

// The decoder for one extraction, released on every way out.
class DecoderHolder {
public:
    // The decoder allocates memory and does its file work through the stub's own routines. A
    // failure to create it leaves its reason in error.
    explicit DecoderHolder(CabError* error)
        : decoder_(CabDecoderCreate(AllocOrNull, FreeIfSet, OpenDecoderFile, ReadBytes, WriteBytes, CloseFile, SeekFile,
                                    DecoderCpuType, error))
    {
    }
    ~DecoderHolder()
    {
        if (decoder_)
            CabDecoderDestroy(decoder_);
    }
    DecoderHolder(const DecoderHolder&) = delete;
    DecoderHolder& operator=(const DecoderHolder&) = delete;
    CabDecoder* get() const { return decoder_; }

private:
    CabDecoder* decoder_;
};

intptr_t CopyDecision(CabNotifyInfo* info)
{
    // Each file's size is checked against the drive before the file is opened, so a drive that
    // fills mid-run aborts with StatusInsufficientSpace. An empty root skips the check.
    if (RunState.ExtractRoot[0] && !HasFreeSpace(RunState.ExtractRoot, static_cast<uint32_t>(info->size))) {
        RunState.ExtractError = StatusInsufficientSpace;
        return -1;
    }
    char path[PathBufferSize];
    if (!ComposeOutputPath(path, RunState.ExtractDir, info->str1)) {
        RunState.ExtractError = StatusGeneralFailure;
        return -1;
    }
    // Any answer other than 1 from the extension goes straight back to the decoder as the file's
    // decision.
    const int answer = CallUnpackFile(path);
    if (answer != 1)
        return answer;

    if (PathExists(path, 0)) {
        // The prompt's answer becomes the mode for later files. Never skips without asking, and
        // any other mode overwrites. Cancel is checked on every branch before a file is opened.
        if (RunState.OverwriteMode == OverwriteAsk) {
            bool overwrite = false;
            RunState.OverwriteMode = AskOverwrite(path, &overwrite);
            if (RunState.Cancelled)
                return -1;
            if (!overwrite)
                return 0;
        } else if (RunState.OverwriteMode == OverwriteNever) {
            return 0;
        } else if (RunState.Cancelled) {
            return -1;
        }
    } else if (RunState.Cancelled) {
        return -1;
    }

    const DWORD attributes = GetFileAttributesA(path);
    // Clearing read-only lets the open for writing succeed over an existing file; the stored
    // attributes are applied again after close.
    if (attributes != INVALID_FILE_ATTRIBUTES)
        SetFileAttributesA(path, attributes & ~FILE_ATTRIBUTE_READONLY);
    // A handle tells the decoder to write the file here, 0 skips the file, and -1 stops the
    // extraction.
    return OpenFileByMode(path, OpenCreateWrite, 0);
}

intptr_t CloseExtractedFile(CabNotifyInfo* info)
{
    ShowUnpackProgress(info->str1);
    char path[PathBufferSize];
    const bool composed = ComposeOutputPath(path, RunState.ExtractDir, info->str1) != nullptr;
    // The file is closed before its time and attributes are set through a fresh handle in
    // SetExtractedFileInfo.
    CloseFile(info->fileHandle);
    if (composed)
        SetExtractedFileInfo(path, info);
    return 1;
}

// The stub's packages keep every cabinet whole; a next cabinet is asked for
// only by a broken one, and a failed attempt is not repeated.
intptr_t NextCabinet(CabNotifyInfo* info)
{
    if (info->errorCode != CabErrNone)
        return -1;
    char path[PathBufferSize];
    if (!SpooledCabinetPath(path, info->cabinetIndex))
        return -1;
    lstrcpynA(info->str3, path, PathBufferSize - 3);
    return 0;
}

}

char* ComposeOutputPath(char* output, const char* folder, const char* storedName)
{
    const bool keepTree = KeepsFolderTree();
    if (!StoredNameAllowed(storedName, keepTree))
        return nullptr;
    char name[PathBufferSize];
    // Names too long for the work buffer, or refused by StoredNameAllowed, yield null.
    if (lstrlenA(storedName) >= static_cast<int>(PathBufferSize))
        return nullptr;
    lstrcpyA(name, storedName);
    // Split at the last backslash: the folder part before it, the file name after.
    char* fileName = name;
    for (char* p = name; *p; ++p) {
        if (*p == '\\')
            fileName = p + 1;
    }
    const char* folderPart = nullptr;
    if (fileName != name) {
        // Overwriting the backslash leaves name holding only the folder part.
        fileName[-1] = '\0';
        folderPart = name;
    }

    if (lstrlenA(folder) >= static_cast<int>(PathBufferSize))
        return nullptr;
    lstrcpyA(output, folder);
    // Without the kept tree, the folder part is dropped and every file lands directly in folder,
    // so "docs\readme.txt" is written as readme.txt there.
    if (keepTree) {
        if (folderPart && !JoinPath(output, output, folderPart))
            return nullptr;
        CollapseBackslashes(output, output);
        // The folder is created here so that the later open for writing finds it.
        if (!IsDirectory(output))
            MakeDirectoryTree(output);
        if (!AddTrailingSlash(output))
            return nullptr;
    }
    return JoinPath(output, output, fileName) ? output : nullptr;
}

int SetExtractedFileInfo(const char* path, const CabNotifyInfo* info)
{
    char writable[PathBufferSize];
    lstrcpynA(writable, path, PathBufferSize);
    const intptr_t file = OpenFileByMode(writable, OpenReadWriteAlways, 0);
    if (file != InvalidFile) {
        FILETIME local, utc;
        // Cabinet dates are local DOS times and are converted to UTC. The creation and last-write
        // times are set; the access time is left.
        if (DosDateTimeToFileTime(info->date, info->time, &local) && LocalFileTimeToFileTime(&local, &utc))
            SetFileTime(reinterpret_cast<HANDLE>(file), &utc, nullptr, &utc);
        CloseFile(file);
    }
    // Applied after the handle is closed, so a read-only bit cannot block the time update.
    SetFileAttributesA(writable, info->attributes & KeptAttributes);
    return 0;
}

void ShowUnpackProgress(const char* storedName)
{
    if (!ProgressPageWindow || RunState.Cancelled)
        return;
    const char* name = storedName;
    // Only the part after the last backslash is shown; CharNextA keeps a trail byte from being
    // read as a backslash.
    for (const char* p = storedName; *p; p = CharNextA(p)) {
        if (*p == '\\')
            name = p + 1;
    }
    char format[FormatSize];
    if (!ReadLangString("Dialog1005", ProgressLineKey, format, sizeof format))
        LoadStringA(StubInstance, StringUnpackingFormat, format, sizeof format);
    const FormatArg args[] = {TextArg(name)};
    // The text is built in the shared scratch buffer and shown at once.
    FormatText(RunState.ScratchBuffer, ScratchBufferSize, format, args, 1);
    SetDlgItemTextA(ProgressPageWindow, StatusLineId, RunState.ScratchBuffer);
    // One step per closed file, against the range set to the cabinet's file count.
    ProgressMessage(PBM_STEPIT, 0, 0);
}

intptr_t CabinetNotify(int type, CabNotifyInfo* info)
{
    // Messages are pumped at every notification, so the page stays responsive and a Cancel is
    // noticed.
    PumpMessages(0);
    switch (type) {
    case CabNotifyPartialFile:
        // A file continued from another cabinet stops the extraction with its own status.
        RunState.ExtractError = StatusContinuedFile;
        return -1;
    case CabNotifyCopyFile:
        return CopyDecision(info);
    case CabNotifyCloseFile:
        return CloseExtractedFile(info);
    case CabNotifyNextCabinet:
        return NextCabinet(info);
    default:
        return 100;
    }
}

int ExtractCabinets(HWND window)
{
    // The same folder choice as LaunchCommand: the destination if set, else the spool folder.
    lstrcpyA(RunState.ExtractDir, PackageSettings.DestinationDir ? PackageSettings.DestinationDir : RunState.SpoolDir);
    MakeDirectoryTree(RunState.ExtractDir);
    if (!AddTrailingSlash(RunState.ExtractDir))
        return StatusGeneralFailure;
    // An empty root turns off both the up-front space check and the per-file one.
    PathRoot(RunState.ExtractDir, RunState.ExtractRoot);

    CabError error{};
    DecoderHolder decoder(&error);
    if (!decoder.get())
        return StatusDecoderUnavailable;
    if (RunState.ExtractRoot[0] && !CheckExtractSpace(RunState.ExtractRoot, window))
        return StatusDiskSpaceRefused;

    RunState.Cancelled = 0;
    int result = StatusSuccess;
    char path[PathBufferSize];
    // The loop stops at the first failure, on Cancel, or at the first number with no spooled file.
    for (int n = 1; result == StatusSuccess && !RunState.Cancelled && SpooledCabinetPath(path, n) && PathExists(path, 0);
         ++n) {
        const intptr_t file = OpenFileByMode(path, OpenReadWriteAlways, 0);
        CabinetInfo cabinet{};
        // The file is opened only to confirm that it is a cabinet and to read its file count. The
        // copy is given the cabinet's name and the spool folder instead.
        if (file == InvalidFile || !CabDecoderIsCabinet(decoder.get(), file, &cabinet)) {
            if (file != InvalidFile)
                CloseFile(file);
            return StatusNotACabinet;
        }
        if (window) {
            ProgressMessage(PBM_SETRANGE, 0, MAKELPARAM(0, cabinet.fileCount));
            ProgressMessage(PBM_SETSTEP, 1, 0);
            ProgressMessage(PBM_SETPOS, 0, 0);
        }
        char name[16];
        SpooledCabinetName(name, n);
        if (!CabDecoderCopy(decoder.get(), name, RunState.SpoolDir, 0, CabinetNotify, nullptr, nullptr))
            result = RunState.ExtractError ? RunState.ExtractError : StatusDecoderErrorBase + error.code;
        CloseFile(file);
    }
    return result;
}

int ExtractPackage(HWND window)
{
    // Checked only when the package carries a digest; a mismatch stops the run before anything is
    // spooled.
    if (PackageSettings.PasswordDigestText &&
        ComputePasswordDigest(RunState.TypedPassword) != PackageSettings.PasswordDigest) {
        RunState.RunStatus = StatusBadPassword;
        return StatusBadPassword;
    }
    RunState.RunStatus = SpoolCabinets(window);
    // The flag lets LaunchCommand skip the launch while still reporting success.
    if (RunState.RunStatus == StatusDiskSpaceRefused)
        RunState.DiskSpaceRefused = 1;

    char path[PathBufferSize];
    if (RunState.RunStatus == StatusSuccess && !RunState.Cancelled) {
        // Unscrambling happens only when a password was typed, in place, on each spooled file.
        if (RunState.TypedPassword[0]) {
            for (int n = 1; n <= CabinetTable.CabinetCount; ++n) {
                if (SpooledCabinetPath(path, n) && PathExists(path, 0))
                    UnscrambleCabinetFile(path, RunState.TypedPassword);
            }
        }
        RunState.RunStatus = ExtractCabinets(window);
        if (RunState.RunStatus == StatusDiskSpaceRefused)
            RunState.DiskSpaceRefused = 1;
    }
    // Spooled cabinets are deleted on every way out past the password check, whether extraction
    // succeeded, failed or was cancelled.
    for (int n = 1; n <= CabinetTable.CabinetCount; ++n) {
        if (SpooledCabinetPath(path, n) && PathExists(path, 0))
            DeleteFileA(path);
    }
    return RunState.RunStatus;
}
