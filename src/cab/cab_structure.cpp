// The cabinet's structure: header, reserve fields, set names, folder and
// file entries, the file walk, and the move from one cabinet of a set to
// the next.
#include <initializer_list>

#include "cab/cab_internal.h"
#include "startup/byte_order.h"

namespace {

constexpr uint32_t ReserveSizesField = 4; // cbCFHeader (u16), cbCFFolder (u8), cbCFData (u8)
constexpr int SeekFromStart = 0;
constexpr int SeekFromCurrent = 1;

// A short read counts as failure just like a failed one.
bool ReadExactly(CabDecoder* d, intptr_t file, void* buffer, uint32_t count)
{
    return d->readFn(file, buffer, count) == static_cast<int>(count);
}

// Builds cabinetFile from the cabinet path followed by the name. It answers false rather than
// cutting the result short: a 250-character path and a 10-character name fail at the 257th
// character.
bool JoinCabinetFile(CabDecoder* d, const char* name)
{
    uint32_t at = 0;
    for (const char* part : {static_cast<const char*>(d->cabinetPath), name}) {
        for (; *part; ++part) {
            if (at == CabNameBufferSize - 1)
                return false;
            d->cabinetFile[at++] = *part;
        }
    }
    d->cabinetFile[at] = '\0';
    return true;
}

// Fixes the size of a per-folder or per-block record with its reserve on
// the first cabinet, and holds every later cabinet to it.
bool FixRecordSize(CabDecoder* d, uint8_t*& record, uint32_t& fixedSize, uint32_t size)
{
    // Every later cabinet must give the same size, or the copy fails with a reserve mismatch. The
    // new record starts zeroed.
    if (record)
        return size == fixedSize || Fail(d, CabErrReserveMismatch);
    fixedSize = size;
    record = static_cast<uint8_t*>(d->allocFn(size));
    if (!record)
        return Fail(d, CabErrOutOfMemory);
    for (uint32_t i = 0; i < size; ++i)
        record[i] = 0;
    return true;
}

// The folder and data reserve sizes are the third and fourth bytes. Once known, the header reserve
// size from the first cabinet decides how many reserve bytes are read from each later one.
bool ReadReserve(CabDecoder* d, uint32_t& folderReserve, uint32_t& dataReserve)
{
    uint8_t sizes[ReserveSizesField];
    if (!ReadExactly(d, d->listHandle, sizes, sizeof sizes))
        return Fail(d, CabErrNotCabinet);
    folderReserve = sizes[2];
    dataReserve = sizes[3];
    if (d->headerReserveSize == UnknownSize) {
        // The size is fixed only together with its buffer, so that a failed
        // allocation leaves it unknown for the next cabinet.
        const uint32_t size = LoadLe16(sizes);
        if (size != 0) {
            d->headerReserve = static_cast<uint8_t*>(d->allocFn(size));
            if (!d->headerReserve)
                return Fail(d, CabErrOutOfMemory);
        }
        d->headerReserveSize = size;
    }
    if (d->headerReserveSize != 0 && !ReadExactly(d, d->listHandle, d->headerReserve, d->headerReserveSize))
        return Fail(d, CabErrNotCabinet);
    return true;
}

// Reads a NUL-terminated name of at most 255 characters from the list
// handle. The terminator is looked for only in the bytes actually read.
bool ReadName(CabDecoder* d, char* buffer)
{
    // Up to 256 bytes are read at once, which may run past the name into whatever follows. The
    // handle is then moved to just behind the NUL: a name "disk1" starting at 100 leaves the
    // position at 106. With no NUL in the bytes read, the name fails.
    const int32_t start = d->seekFn(d->listHandle, 0, SeekFromCurrent);
    if (start == -1)
        return Fail(d, CabErrCorruptCabinet);
    const int got = d->readFn(d->listHandle, buffer, CabNameReadSize);
    if (got <= 0)
        return Fail(d, CabErrCorruptCabinet);
    uint32_t length = 0;
    while (length < static_cast<uint32_t>(got) && buffer[length] != '\0')
        ++length;
    if (length == static_cast<uint32_t>(got) || length >= CabNameReadSize)
        return Fail(d, CabErrCorruptCabinet);
    buffer[length] = '\0';
    const int32_t behind = static_cast<int32_t>(static_cast<uint32_t>(start) + length + 1);
    if (d->seekFn(d->listHandle, behind, SeekFromStart) == -1)
        return Fail(d, CabErrCorruptCabinet);
    return true;
}

// Both names are cleared first, so a cabinet without the flag leaves them empty. The previous pair
// is read before the next pair because they come in that order after the reserve.
bool ReadNamePair(CabDecoder* d, uint16_t flag, char* cabinet, char* disk)
{
    cabinet[0] = disk[0] = '\0';
    if (!(HeaderU16(d, HdrFlags) & flag))
        return true;
    return ReadName(d, cabinet) && ReadName(d, disk);
}

// Without a hook there is nothing to decrypt, and the step succeeds.
bool Decrypt(CabDecoder* d)
{
    d->decryptInfo.userValue = d->userValue;
    return !d->decryptFn || d->decryptFn(&d->decryptInfo) != -1 || Fail(d, CabErrUserAbort);
}

bool Notify(CabDecoder* d, int type, intptr_t* answer = nullptr)
{
    const intptr_t a = d->notifyFn(type, &d->notifyInfo);
    if (answer)
        *answer = a;
    return a != -1 || Fail(d, CabErrUserAbort);
}

void FillNextCabinetRequest(CabDecoder* d, uint16_t setId, uint16_t index, int errorCode)
{
    CabNotifyInfo& n = d->notifyInfo;
    n.str1 = d->nextCabinet;
    n.str2 = d->nextDisk;
    n.str3 = d->cabinetPath;
    n.userValue = d->userValue;
    n.setId = setId;
    n.cabinetIndex = index;
    n.errorCode = errorCode;
}

// Each handle is closed even after an earlier close failed, and both are marked closed either way.
// Any failed close is then reported as a corrupt cabinet.
bool CloseForCrossing(CabDecoder* d)
{
    bool closed = true;
    for (intptr_t* handle : {&d->dataHandle, &d->listHandle}) {
        if (*handle != -1) {
            closed = d->closeFn(*handle) == 0 && closed;
            *handle = -1;
        }
    }
    return closed || Fail(d, CabErrCorruptCabinet);
}

// FolderContinuedBoth counts as continued in both directions.
bool IsContinuedFromPrevious(uint16_t folder)
{
    return folder == FolderContinuedFromPrevious || folder == FolderContinuedBoth;
}

bool IsContinuedToNext(uint16_t folder)
{
    return folder == FolderContinuedToNext || folder == FolderContinuedBoth;
}

// Offers one entry for extraction and extracts it when the answer is a
// handle.
bool OfferFile(CabDecoder* d)
{
    intptr_t answer = 0;
    if (!Notify(d, CabNotifyCopyFile, &answer))
        return false;
    if (answer == 0) {
        if (IsContinuedToNext(FileEntryFolder(d)))
            ++d->filesToPass;
        return true;
    }
    d->outputHandle = answer;
    return ExtractFile(d);
}

}

// Opens the cabinet twice. The list handle reads the header, names and file entries in order,
// while the data handle seeks among folder entries and blocks. Reading data therefore never moves
// the file list's position.
bool OpenCabinet(CabDecoder* d, const char* name, uint16_t expectedSet, uint16_t expectedIndex)
{
    if (!JoinCabinetFile(d, name))
        return Fail(d, CabErrCabinetNotFound);
    d->listHandle = d->openFn(d->cabinetFile, CabOpenRaw, CabOpenMode);
    if (d->listHandle == -1)
        return Fail(d, CabErrCabinetNotFound);
    // When this open fails, the list handle stays open until CloseCabinetHandles.
    d->dataHandle = d->openFn(d->cabinetFile, CabOpenRaw, CabOpenMode);
    if (d->dataHandle == -1)
        return Fail(d, CabErrCabinetNotFound);

    uint8_t header[CabHeaderSize];
    if (!ReadExactly(d, d->listHandle, header, CabHeaderSize) || !HasCabSignature(header))
        return Fail(d, CabErrNotCabinet);
    const uint16_t version = LoadLe16(header + HdrVersion);
    if (version != CabVersion)
        return Fail(d, CabErrBadVersion, version);
    if (expectedIndex != 0xFFFF &&
        (LoadLe16(header + HdrSetId) != expectedSet || LoadLe16(header + HdrCabinetIndex) != expectedIndex))
        return Fail(d, CabErrWrongCabinet);
    // The header is copied into the context only after signature, version and set checks pass.
    for (uint32_t i = 0; i < CabHeaderSize; ++i)
        d->header[i] = header[i];

    uint32_t folderReserve = 0;
    uint32_t dataReserve = 0;
    if ((HeaderU16(d, HdrFlags) & CabFlagReserve) && !ReadReserve(d, folderReserve, dataReserve))
        return false;
    if (!FixRecordSize(d, d->folderEntry, d->folderEntrySize, CabFolderEntryBase + folderReserve) ||
        !FixRecordSize(d, d->dataHeader, d->dataHeaderSize, CabDataHeaderBase + dataReserve))
        return false;
    if (!ReadNamePair(d, CabFlagPrevious, d->prevCabinet, d->prevDisk) ||
        !ReadNamePair(d, CabFlagNext, d->nextCabinet, d->nextDisk))
        return false;

    // Folder entries begin right behind the names; PositionAtFolder counts from this offset.
    const int32_t folders = d->seekFn(d->listHandle, 0, SeekFromCurrent);
    if (folders == -1)
        return Fail(d, CabErrCorruptCabinet);
    d->firstFolderOffset = static_cast<uint32_t>(folders);
    if (d->seekFn(d->listHandle, static_cast<int32_t>(LoadLe32(d->header + HdrFilesOffset)), SeekFromStart) == -1)
        return Fail(d, CabErrCorruptCabinet);
    d->filesLeft = HeaderU16(d, HdrFileCount);

    CabNotifyInfo& n = d->notifyInfo;
    n.str1 = d->nextCabinet;
    n.str2 = d->nextDisk;
    n.str3 = d->cabinetPath;
    n.userValue = d->userValue;
    n.setId = HeaderU16(d, HdrSetId);
    n.cabinetIndex = HeaderU16(d, HdrCabinetIndex);
    if (!Notify(d, CabNotifyCabinetInfo))
        return false;

    // A header reserve size that is still unknown, because no cabinet had the reserve flag, is
    // passed as 0xFFFF with no reserve.
    CabDecryptInfo& c = d->decryptInfo;
    c.kind = CabDecryptNewCabinet;
    const bool known = d->headerReserveSize != UnknownSize;
    c.reserve = known && d->headerReserveSize != 0 ? d->headerReserve : nullptr;
    c.reserveSize = known ? static_cast<uint16_t>(d->headerReserveSize) : 0xFFFF;
    c.setId = HeaderU16(d, HdrSetId);
    c.cabinetIndex = HeaderU16(d, HdrCabinetIndex);
    return Decrypt(d);
}

// Close results are ignored here, unlike in a crossing.
void CloseCabinetHandles(CabDecoder* d)
{
    for (intptr_t* handle : {&d->listHandle, &d->dataHandle}) {
        if (*handle != -1)
            d->closeFn(*handle);
        *handle = -1;
    }
}

bool ReadFileEntry(CabDecoder* d)
{
    if (!ReadExactly(d, d->listHandle, d->fileEntry, CabFileEntrySize) || !ReadName(d, d->fileName))
        return Fail(d, CabErrCorruptCabinet);
    // An ordinary folder index must be below the folder count, and the continuation markers
    // (0xFFFD and up) need at least one folder. With 3 folders, index 3 fails and 0xFFFE passes.
    const uint16_t folder = FileEntryFolder(d);
    const uint16_t folderCount = HeaderU16(d, HdrFolderCount);
    const bool special = folder >= FolderContinuedFromPrevious;
    if ((!special && folder >= folderCount) || (special && folderCount == 0))
        return Fail(d, CabErrCorruptCabinet);
    return true;
}

bool PositionAtFolder(CabDecoder* d, uint32_t folder, bool continued)
{
    d->currentFolder = folder;
    // With entries at 60, 4 reserve bytes (12-byte entries) and folder 2, the entry is read at 84.
    const uint32_t entry = d->firstFolderOffset + folder * d->folderEntrySize;
    if (d->seekFn(d->dataHandle, static_cast<int32_t>(entry), SeekFromStart) == -1 ||
        !ReadExactly(d, d->dataHandle, d->folderEntry, d->folderEntrySize))
        return Fail(d, CabErrCorruptCabinet);
    const auto firstBlock = static_cast<int32_t>(LoadLe32(d->folderEntry + FolderDataOffset));
    if (d->seekFn(d->dataHandle, firstBlock, SeekFromStart) == -1)
        return Fail(d, CabErrCorruptCabinet);
    d->blocksLeft = LoadLe16(d->folderEntry + FolderBlockCount);
    // Method 15 is the decoder's own mark for no method, which has no block
    // buffers to decode into; in a folder entry it is just unknown.
    const uint16_t typeCompress = LoadLe16(d->folderEntry + FolderCompression);
    if ((typeCompress & MethodMask) == NoMethod)
        return Fail(d, CabErrBadCompressionType);
    // A folder continued from the previous cabinet goes on with the method
    // in hand, whose buffers may hold the first piece of a split block.
    if (continued && typeCompress != d->compressionType)
        return Fail(d, CabErrCorruptCabinet);
    if (!SelectMethod(d, typeCompress))
        return false;

    CabDecryptInfo& c = d->decryptInfo;
    c.kind = CabDecryptNewFolder;
    c.reserveSize = static_cast<uint16_t>(d->folderEntrySize - CabFolderEntryBase);
    c.reserve = c.reserveSize ? d->folderEntry + CabFolderEntryBase : nullptr;
    c.folderIndex = static_cast<uint16_t>(folder);
    return Decrypt(d);
}

bool SetUpFolder(CabDecoder* d, uint16_t fileFolder)
{
    // After a crossing, the folder in hand was carried into this cabinet, and its blocks are read
    // on from where they stand.
    if (d->continuing)
        return true;
    // Files continued to the next cabinet (0xFFFE and 0xFFFF) live in this cabinet's last folder;
    // with 4 folders they map to folder 3.
    const uint32_t folder = fileFolder >= FolderContinuedToNext ? HeaderU16(d, HdrFolderCount) - 1u : fileFolder;
    // Further files of the folder in hand reuse its current block, since file entries run in
    // ascending order.
    if (folder == d->currentFolder)
        return true;
    // Resetting before positioning keeps the previous folder's history out of the new one.
    if (!ResetMethod(d) || !PositionAtFolder(d, folder, false))
        return false;
    d->blockStart = 0;
    if (d->blocksLeft == 0 && !(HeaderU16(d, HdrFlags) & CabFlagNext)) {
        // A folder without data (it holds only empty files) in a cabinet
        // that has no successor: there is no first block to read.
        StoreLe16(d->dataHeader + DataUncompressedSize, 0);
        return true;
    }
    if (!ReadNextBlock(d))
        return false;
    // ReadNextBlock added the previous folder's last block size to the start, so it is set back to
    // zero.
    d->blockStart = 0;
    return true;
}

bool CrossIntoNextCabinet(CabDecoder* d)
{
    // Data that runs out in a cabinet naming no successor is cut off; asking
    // for a next cabinet would only ask for a name nobody has.
    if (!(HeaderU16(d, HdrFlags) & CabFlagNext))
        return Fail(d, CabErrCorruptCabinet);
    const uint16_t setId = HeaderU16(d, HdrSetId);
    // The next cabinet must belong to the same set and carry the next index, which wraps to 0
    // after 65535.
    const auto index = static_cast<uint16_t>(HeaderU16(d, HdrCabinetIndex) + 1);
    int lastError = CabErrNone;
    // Each failed open passes its error code to the next request, so the callback can offer
    // another name. Only a user abort ends the retries.
    for (;;) {
        if (!CloseForCrossing(d))
            return false;
        FillNextCabinetRequest(d, setId, index, lastError);
        if (!Notify(d, CabNotifyNextCabinet))
            return false;
        if (OpenCabinet(d, d->nextCabinet, setId, index) && PositionAtFolder(d, 0, true))
            break;
        lastError = d->errorRecord->code;
        if (lastError == CabErrUserAbort)
            return false;
    }

    // Consumes the continued entries at the start of the new file list: one for the file being
    // extracted plus one for each skipped file counted in filesToPass. A count of 1 reads two
    // entries.
    for (++d->filesToPass; d->filesToPass != 0; --d->filesToPass) {
        if (d->filesLeft == 0)
            return Fail(d, CabErrCorruptCabinet);
        --d->filesLeft;
        if (!ReadFileEntry(d))
            return false;
    }
    d->continuing = 1;
    return true;
}

bool WalkFiles(CabDecoder* d)
{
    while (d->filesLeft != 0) {
        --d->filesLeft;
        if (!ReadFileEntry(d))
            return false;
        CabNotifyInfo& n = d->notifyInfo;
        n.size = static_cast<int32_t>(LoadLe32(d->fileEntry + FileSize));
        n.str1 = d->fileName;
        n.str2 = d->prevCabinet;
        n.str3 = d->prevDisk;
        n.date = LoadLe16(d->fileEntry + FileDate);
        n.time = LoadLe16(d->fileEntry + FileTime);
        n.attributes = LoadLe16(d->fileEntry + FileAttributes);
        n.userValue = d->userValue;

        // Before any crossing, entries continued from a previous cabinet are only reported as
        // partial files. Once a crossing has set continuing, those entries are offered and all
        // others are passed over.
        const bool fromPrevious = IsContinuedFromPrevious(FileEntryFolder(d));
        if (fromPrevious && !d->continuing) {
            if (!Notify(d, CabNotifyPartialFile))
                return false;
            continue;
        }
        if (!fromPrevious && d->continuing)
            continue;
        if (!OfferFile(d))
            return false;
    }
    return true;
}
