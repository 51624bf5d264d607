/*
 * Holds the decoder's public entry points and small helpers shared with its other parts.
 * CabDecoderCreate allocates the context through the caller's allocator and marks handles, folder,
 * reserve sizes and method as not yet known. CabDecoderCopy opens the named cabinet, walks its
 * files, and closes the cabinet handles whatever the outcome. CabDecoderDestroy releases the
 * method, the record buffers and the handles. Failures are written to the caller's CabError
 * record, which the decoder keeps by pointer.
 */
#include "cab/cab_decoder.h"

#include "cab/cab_internal.h"
#include "startup/byte_order.h"

namespace {

// Indexed by error code, so the order must follow the CabErrorCode values 0 to 11.
constexpr const char* ErrorNames[] = {
    "CabErrNone",          "CabErrCabinetNotFound",    "CabErrNotCabinet",       "CabErrBadVersion",
    "CabErrCorruptCabinet", "CabErrOutOfMemory",       "CabErrBadCompressionType", "CabErrDecompressFailed",
    "CabErrTargetFile",    "CabErrReserveMismatch",    "CabErrWrongCabinet",     "CabErrUserAbort",
};

constexpr uint8_t CabSignature[4] = {'M', 'S', 'C', 'F'};

}

// Stops after 256 characters, so a 300-character source keeps its first 256 and gets its NUL at
// index 256.
void CopyText(char* to, const char* from)
{
    uint32_t i = 0;
    for (; from[i] && i < CabNameBufferSize - 1; ++i)
        to[i] = from[i];
    to[i] = '\0';
}

bool HasCabSignature(const uint8_t* header)
{
    for (int i = 0; i < 4; ++i) {
        if (header[i] != CabSignature[i])
            return false;
    }
    return true;
}

// Nothing here resets the record, so isError stays set once any failure has happened.
bool Fail(CabDecoder* d, int code, int detail)
{
    d->errorRecord->code = code;
    d->errorRecord->detail = detail;
    d->errorRecord->isError = 1;
    return false;
}

uint16_t HeaderU16(const CabDecoder* d, uint32_t field)
{
    return LoadLe16(d->header + field);
}

uint16_t FileEntryFolder(const CabDecoder* d)
{
    return LoadLe16(d->fileEntry + FileFolder);
}

const char* CabErrorName(int code)
{
    // Negative codes and codes from 12 up have no entry.
    if (code < 0 || code >= static_cast<int>(sizeof ErrorNames / sizeof ErrorNames[0]))
        return "CabErrUnknown";
    return ErrorNames[code];
}

CabDecoder* CabDecoderCreate(CabAllocFn allocFn, CabFreeFn freeFn, CabOpenFn openFn, CabReadFn readFn,
                             CabWriteFn writeFn, CabCloseFn closeFn, CabSeekFn seekFn, int cpuType,
                             CabError* errorRecord)
{
    auto* d = static_cast<CabDecoder*>(allocFn(sizeof(CabDecoder)));
    // No decoder exists yet to pass to Fail, so the record is filled directly.
    if (!d) {
        errorRecord->code = CabErrOutOfMemory;
        errorRecord->detail = 0;
        errorRecord->isError = 1;
        return nullptr;
    }
    *d = CabDecoder{};
    d->errorRecord = errorRecord;
    d->allocFn = allocFn;
    d->freeFn = freeFn;
    d->openFn = openFn;
    d->readFn = readFn;
    d->writeFn = writeFn;
    d->closeFn = closeFn;
    d->seekFn = seekFn;
    d->cpuType = cpuType;
    d->dataHandle = -1;
    d->listHandle = -1;
    d->outputHandle = -1;
    d->currentFolder = NoFolder;
    // The reserve sizes stay unknown until the first cabinet opened fixes them.
    d->headerReserveSize = UnknownSize;
    d->folderEntrySize = UnknownSize;
    d->dataHeaderSize = UnknownSize;
    // With no method in hand, the first folder's compression type always differs and gets set up.
    d->compressionType = NoMethod;
    return d;
}

int CabDecoderDestroy(CabDecoder* d)
{
    // Errors raised while releasing go to a local record, so the caller's record is left as it was
    // and is restored before the rest is freed.
    CabError ignored{};
    CabError* record = d->errorRecord;
    d->errorRecord = &ignored;
    SelectMethod(d, NoMethod);
    d->errorRecord = record;
    d->freeFn(d->headerReserve);
    d->freeFn(d->folderEntry);
    d->freeFn(d->dataHeader);
    CloseCabinetHandles(d);
    d->freeFn(d);
    return 1;
}

int CabDecoderIsCabinet(CabDecoder* d, intptr_t file, CabinetInfo* info)
{
    uint8_t header[CabHeaderSize];
    // A short read or a wrong signature answers 0 without touching the error record; only a wrong
    // version is recorded, with the version found as detail.
    if (d->readFn(file, header, CabHeaderSize) != static_cast<int>(CabHeaderSize) || !HasCabSignature(header))
        return 0;
    const uint16_t version = LoadLe16(header + HdrVersion);
    if (version != CabVersion) {
        Fail(d, CabErrBadVersion, version);
        return 0;
    }
    const uint16_t flags = LoadLe16(header + HdrFlags);
    info->cabinetSize = static_cast<int32_t>(LoadLe32(header + HdrCabinetSize));
    info->folderCount = LoadLe16(header + HdrFolderCount);
    info->fileCount = LoadLe16(header + HdrFileCount);
    info->setId = LoadLe16(header + HdrSetId);
    info->cabinetIndex = LoadLe16(header + HdrCabinetIndex);
    info->hasReserve = (flags & CabFlagReserve) ? 1 : 0;
    info->hasPrevious = flags & CabFlagPrevious;
    info->hasNext = flags & CabFlagNext;
    return 1;
}

// The unnamed flags argument is not read.
int CabDecoderCopy(CabDecoder* d, const char* cabinetName, const char* cabinetPath, int, CabNotifyFn notifyFn,
                   CabDecryptFn decryptFn, void* userValue)
{
    d->notifyFn = notifyFn;
    d->decryptFn = decryptFn;
    d->userValue = userValue;
    d->filesToPass = 0;
    CopyText(d->cabinetPath, cabinetPath);

    int result = 0;
    // An expected index of 0xFFFF turns off the set and index check for the first cabinet.
    if (OpenCabinet(d, cabinetName, 0, 0xFFFF)) {
        // The first file must set up its folder afresh, and no crossing has happened yet.
        d->continuing = 0;
        d->currentFolder = NoFolder;
        // The callback may have rewritten the path during the cabinet's
        // first notification; the caller's path stands.
        CopyText(d->cabinetPath, cabinetPath);
        result = WalkFiles(d) ? 1 : 0;
    }
    CloseCabinetHandles(d);
    return result;
}
