// Data blocks: reading (split blocks included), checksums, the choice of
// decompression method, and writing a file's bytes out of the blocks.
#include "cab/cab_checksum.h"
#include "cab/cab_internal.h"
#include "cab/mszip.h"
#include "cab/quantum.h"
#include "startup/byte_order.h"

namespace {

constexpr uint16_t MethodNone = 0;
constexpr uint16_t MethodMszip = 1;
constexpr uint16_t MethodQuantum = 2;
// Quantum keeps its window bits in bits 8 to 12 of the compression type. For a type of 0x1202 the
// method is 2 (Quantum) and the window bits are 0x12, that is 18.
constexpr int QuantumWindowShift = 8;
constexpr uint16_t QuantumWindowMask = 0x1F;

int QuantumWindowBits(uint16_t typeCompress)
{
    return (typeCompress >> QuantumWindowShift) & QuantumWindowMask;
}

// Once ReadBlockInto has run, this field holds the combined size of both pieces of a split block,
// not the size stored in the cabinet.
uint16_t BlockCompressedSize(const CabDecoder* d)
{
    return LoadLe16(d->dataHeader + DataCompressedSize);
}

uint16_t BlockUncompressedSize(const CabDecoder* d)
{
    return LoadLe16(d->dataHeader + DataUncompressedSize);
}

// Both pointers are nulled so that they do not go on pointing at freed memory after a release or a
// setup that fails halfway.
void FreeBuffers(CabDecoder* d)
{
    d->freeFn(d->compressedBuffer);
    d->freeFn(d->outputBuffer);
    d->compressedBuffer = nullptr;
    d->outputBuffer = nullptr;
}

// Frees the decompressor of the method in hand, then its buffers. NoMethod has nothing set up; any
// other unknown type fails as a bad compression type.
bool ReleaseMethod(CabDecoder* d)
{
    switch (d->compressionType & MethodMask) {
    case MethodNone:
        FreeBuffers(d);
        return true;
    case MethodMszip:
        if (MszipDestroy(static_cast<MszipState*>(d->decompressor)) != MethodOk)
            return Fail(d, CabErrDecompressFailed);
        d->decompressor = nullptr;
        FreeBuffers(d);
        return true;
    case MethodQuantum:
        if (QuantumDestroy(static_cast<QuantumState*>(d->decompressor)) != MethodOk)
            return Fail(d, CabErrDecompressFailed);
        d->decompressor = nullptr;
        FreeBuffers(d);
        return true;
    case NoMethod:
        return true;
    default:
        return Fail(d, CabErrBadCompressionType);
    }
}

// The two sizes come from SetUpMethod. If the output buffer cannot be had, the compressed buffer
// is freed as well, so no half-allocated pair is left.
bool AllocateBuffers(CabDecoder* d)
{
    d->compressedBuffer = static_cast<uint8_t*>(d->allocFn(d->compressedBufferSize));
    if (!d->compressedBuffer)
        return Fail(d, CabErrOutOfMemory);
    d->outputBuffer = static_cast<uint8_t*>(d->allocFn(d->outputBufferSize));
    if (!d->outputBuffer) {
        FreeBuffers(d);
        return Fail(d, CabErrOutOfMemory);
    }
    // The output buffer doubles as the history of back references; a
    // reference before the first byte of a folder reads zeros, not whatever
    // the heap held.
    for (uint32_t i = 0; i < d->outputBufferSize; ++i)
        d->outputBuffer[i] = 0;
    return true;
}

// The type is recorded first; when setup fails, SelectMethod marks the decoder as having no
// method. The stored method gets two buffers of CabBlockSize (32768) bytes.
bool SetUpMethod(CabDecoder* d, uint16_t typeCompress)
{
    d->compressionType = typeCompress;
    d->outputBufferSize = CabBlockSize;
    switch (typeCompress & MethodMask) {
    case MethodNone:
        d->compressedBufferSize = CabBlockSize;
        return AllocateBuffers(d);
    case MethodMszip: {
        // The first create call has no state to fill and comes before AllocateBuffers, which uses
        // the two sizes this call was given by address. The second call makes the state itself.
        if (MszipCreate(&d->outputBufferSize, d->allocFn, d->freeFn, &d->compressedBufferSize, nullptr) != MethodOk)
            return Fail(d, CabErrDecompressFailed);
        if (!AllocateBuffers(d))
            return false;
        MszipState* state = nullptr;
        const int created = MszipCreate(&d->outputBufferSize, d->allocFn, d->freeFn, &d->compressedBufferSize, &state);
        if (created != MethodOk) {
            FreeBuffers(d);
            // Out of memory is reported as such; any other failure counts as a failed
            // decompression.
            return Fail(d, created == MethodOutOfMemory ? CabErrOutOfMemory : CabErrDecompressFailed);
        }
        d->decompressor = state;
        return true;
    }
    case MethodQuantum: {
        const int bits = QuantumWindowBits(typeCompress);
        if (QuantumCreate(&d->outputBufferSize, bits, d->cpuType, d->allocFn, d->freeFn, &d->compressedBufferSize,
                          nullptr, d->openFn, d->readFn, d->writeFn, d->closeFn, d->seekFn) != MethodOk)
            return Fail(d, CabErrDecompressFailed);
        if (!AllocateBuffers(d))
            return false;
        QuantumState* state = nullptr;
        const int created = QuantumCreate(&d->outputBufferSize, bits, d->cpuType, d->allocFn, d->freeFn,
                                          &d->compressedBufferSize, &state, d->openFn, d->readFn, d->writeFn,
                                          d->closeFn, d->seekFn);
        if (created != MethodOk) {
            FreeBuffers(d);
            return Fail(d, created == MethodOutOfMemory ? CabErrOutOfMemory : CabErrDecompressFailed);
        }
        d->decompressor = state;
        return true;
    }
    // NoMethod sets up nothing; CabDecoderDestroy selects it to release whatever method was in
    // hand.
    case NoMethod:
        return true;
    default:
        return Fail(d, CabErrBadCompressionType);
    }
}

// Turns the compressed buffer into the output buffer, then checks that exactly the block's stated
// uncompressed size came out. Stored blocks are copied byte for byte, MSZIP is offered the whole
// output buffer, and Quantum only the stated size. A stored block of 100 compressed bytes whose
// header says 120 uncompressed produces 100 and fails.
bool Decompress(CabDecoder* d)
{
    const uint16_t compressed = BlockCompressedSize(d);
    uint32_t produced = 0;
    switch (d->compressionType & MethodMask) {
    case MethodNone:
        produced = compressed;
        for (uint32_t i = 0; i < produced; ++i)
            d->outputBuffer[i] = d->compressedBuffer[i];
        break;
    case MethodMszip:
        produced = d->outputBufferSize;
        if (MszipDecompress(static_cast<MszipState*>(d->decompressor), d->compressedBuffer, compressed,
                            d->outputBuffer, &produced) != MethodOk)
            return Fail(d, CabErrDecompressFailed);
        break;
    case MethodQuantum:
        produced = BlockUncompressedSize(d);
        if (QuantumDecompress(static_cast<QuantumState*>(d->decompressor), d->compressedBuffer, compressed,
                              d->outputBuffer, &produced) != MethodOk)
            return Fail(d, CabErrDecompressFailed);
        break;
    default:
        return Fail(d, CabErrBadCompressionType);
    }
    return produced == BlockUncompressedSize(d) || Fail(d, CabErrDecompressFailed);
}

// Reads one CFDATA block (or one piece of a split block) into the
// compressed buffer at `offset`.
bool ReadBlockInto(CabDecoder* d, uint32_t offset)
{
    // A short read of the header or of the data means a truncated cabinet. The size check keeps a
    // second piece from running past the buffer: after a 30000-byte first piece in a 32768-byte
    // buffer, a second piece over 2768 bytes fails.
    if (d->readFn(d->dataHandle, d->dataHeader, d->dataHeaderSize) != static_cast<int>(d->dataHeaderSize))
        return Fail(d, CabErrCorruptCabinet);
    const uint16_t size = BlockCompressedSize(d);
    if (offset + size > d->compressedBufferSize)
        return Fail(d, CabErrCorruptCabinet);
    uint8_t* data = d->compressedBuffer + offset;
    if (d->readFn(d->dataHandle, data, size) != size)
        return Fail(d, CabErrCorruptCabinet);
    const uint32_t stored = LoadLe32(d->dataHeader + DataChecksum);
    // A stored checksum of zero means none was written. The sum covers the data first, then the
    // header from the compressed size field to the end of its reserve, seeded with the data's sum.
    if (stored != 0) {
        const uint32_t sum = CabChecksum(d->dataHeader + DataCompressedSize, d->dataHeaderSize - DataCompressedSize,
                                         CabChecksum(data, size, 0));
        if (sum != stored)
            return Fail(d, CabErrCorruptCabinet);
    }
    // The compressed size is replaced by the total of both pieces only after the checksum, which
    // covers this field. A first piece of 3000 and a second of 2000 leave 5000 here for Decompress
    // and the hook.
    StoreLe16(d->dataHeader + DataCompressedSize, static_cast<uint16_t>(size + offset));

    if (!d->decryptFn)
        return true;
    CabDecryptInfo& c = d->decryptInfo;
    c.kind = CabDecryptData;
    c.userValue = d->userValue;
    c.reserveSize = static_cast<uint16_t>(d->dataHeaderSize - CabDataHeaderBase);
    c.reserve = c.reserveSize ? d->dataHeader + CabDataHeaderBase : nullptr;
    c.data = data;
    c.dataSize = static_cast<uint16_t>(size + offset);
    // A block counts as split when this is its second piece (offset above zero) or its first
    // piece, whose uncompressed size is zero.
    c.isSplit = offset != 0 || BlockUncompressedSize(d) == 0;
    c.firstPieceSize = static_cast<uint16_t>(offset);
    return d->decryptFn(&c) != -1 || Fail(d, CabErrUserAbort);
}

// Skips blocks until the one holding the file's first byte, writes from each block the part that
// belongs to the file, then hands the output handle to the callback to close. With 32768-byte
// blocks and a file at folder offset 40000, the first block ends at 32768, which is not past
// 40000, so the next one is read. That block starts at 32768, so copying begins 7232 bytes into
// it.
bool ExtractFileData(CabDecoder* d)
{
    if (!SetUpFolder(d, FileEntryFolder(d)))
        return false;
    uint64_t offset = LoadLe32(d->fileEntry + FileFolderOffset);
    uint32_t left = LoadLe32(d->fileEntry + FileSize);
    // An empty file reads no block at all and goes straight to the close notification.
    if (left != 0) {
        while (uint64_t{d->blockStart} + BlockUncompressedSize(d) <= offset) {
            if (!ReadNextBlock(d))
                return false;
        }
        // Entries of a folder come in ascending order; there is no way back.
        if (offset < d->blockStart)
            return Fail(d, CabErrCorruptCabinet);
        for (;;) {
            const auto at = static_cast<uint32_t>(offset - d->blockStart);
            const uint32_t inBlock = BlockUncompressedSize(d) - at;
            const uint32_t n = inBlock < left ? inBlock : left;
            if (d->writeFn(d->outputHandle, d->outputBuffer + at, n) != static_cast<int>(n))
                return Fail(d, CabErrTargetFile);
            offset += n;
            left -= n;
            if (left == 0)
                break;
            if (!ReadNextBlock(d))
                return false;
        }
    }

    const uint16_t attributes = LoadLe16(d->fileEntry + FileAttributes);
    CabNotifyInfo& n = d->notifyInfo;
    // The run-after-extract bit is passed in size as 1 or 0 and is taken out of the attributes
    // handed on.
    n.size = (attributes & AttributeRunAfterExtract) ? 1 : 0;
    n.str1 = d->fileName;
    n.userValue = d->userValue;
    n.fileHandle = d->outputHandle;
    n.date = LoadLe16(d->fileEntry + FileDate);
    n.time = LoadLe16(d->fileEntry + FileTime);
    n.attributes = static_cast<uint16_t>(attributes & ~AttributeRunAfterExtract);
    const intptr_t answer = d->notifyFn(CabNotifyCloseFile, &n);
    if (answer == -1)
        return Fail(d, CabErrUserAbort);
    // Once the callback has answered, it owns the handle. Clearing it keeps ExtractFile from
    // closing it again, even when an answer of 0 fails the copy.
    d->outputHandle = -1;
    return answer != 0 || Fail(d, CabErrTargetFile);
}

}

// A type already in hand is kept with its buffers and state untouched, which a folder continued
// into the next cabinet depends on. After a failed setup the type becomes NoMethod, so a later
// call with the same type sets it up again instead of matching a stale value.
bool SelectMethod(CabDecoder* d, uint16_t typeCompress)
{
    if (typeCompress == d->compressionType)
        return true;
    if (!ReleaseMethod(d))
        return Fail(d, CabErrDecompressFailed);
    if (SetUpMethod(d, typeCompress))
        return true;
    d->compressionType = NoMethod;
    return false;
}

// Clears the decompressor's history between folders. Stored data and no method keep no history.
bool ResetMethod(CabDecoder* d)
{
    switch (d->compressionType & MethodMask) {
    case MethodNone:
    case NoMethod:
        return true;
    case MethodMszip:
        return MszipReset(static_cast<MszipState*>(d->decompressor)) == MethodOk || Fail(d, CabErrDecompressFailed);
    case MethodQuantum:
        return QuantumReset(static_cast<QuantumState*>(d->decompressor)) == MethodOk ||
               Fail(d, CabErrDecompressFailed);
    default:
        return Fail(d, CabErrBadCompressionType);
    }
}

bool ReadNextBlock(CabDecoder* d)
{
    // The next block starts where the current one ends. For a new folder that size is left over
    // from the old one, which is why SetUpFolder sets the start back to zero afterwards.
    d->blockStart += BlockUncompressedSize(d);
    // A folder whose blocks run out here carries on in the next cabinet, whose folder 0 must then
    // have blocks of its own.
    if (d->blocksLeft == 0) {
        if (!CrossIntoNextCabinet(d))
            return false;
        if (d->blocksLeft == 0)
            return Fail(d, CabErrCorruptCabinet);
    }
    --d->blocksLeft;
    if (!ReadBlockInto(d, 0))
        return false;
    // An uncompressed size of zero marks the first piece of a split block. The second piece is
    // read from the next cabinet and placed right behind the first in the compressed buffer.
    if (BlockUncompressedSize(d) == 0) {
        const uint16_t firstPiece = BlockCompressedSize(d);
        if (!CrossIntoNextCabinet(d) || !ReadBlockInto(d, firstPiece))
            return false;
        // The next cabinet counts the second piece among its blocks.
        if (d->blocksLeft != 0)
            --d->blocksLeft;
    }
    return Decompress(d);
}

// When extraction fails before the close notification took the handle, the output file is closed
// here so that it does not stay open.
bool ExtractFile(CabDecoder* d)
{
    if (ExtractFileData(d))
        return true;
    if (d->outputHandle != -1) {
        d->closeFn(d->outputHandle);
        d->outputHandle = -1;
    }
    return false;
}
