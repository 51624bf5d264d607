// A reader of cabinet files (signature "MSCF", version 1.3) driven entirely by
// the caller's callbacks: memory, files and notifications. It follows sets of
// cabinets and decompresses stored, MSZIP and Quantum folders.
#pragma once

#include <cstdint>

struct CabDecoder;

// Callbacks. A handle is a pointer-size integer; -1 means none.
using CabAllocFn = void* (*)(uint32_t size);
using CabFreeFn = void (*)(void* block);
// flags: 0x8000 raw access, 0x0002 read-write, 0x0100 create when missing.
using CabOpenFn = intptr_t (*)(char* name, int flags, int mode);
using CabReadFn = int (*)(intptr_t file, void* buffer, uint32_t count);
using CabWriteFn = int (*)(intptr_t file, const void* buffer, uint32_t count);
// 0 on success. Looked at only when a cabinet is closed to move to the next.
using CabCloseFn = int (*)(intptr_t file);
// origin: 0 from the start, 1 from the current position. Answers the new
// position or -1.
using CabSeekFn = int32_t (*)(intptr_t file, int32_t distance, int origin);

constexpr int CabOpenRaw = 0x8000;
constexpr int CabOpenReadWrite = 0x0002;
constexpr int CabOpenCreate = 0x0100;
constexpr int CabOpenMode = 0x180;

enum CabErrorCode {
    CabErrNone = 0,
    CabErrCabinetNotFound = 1,
    CabErrNotCabinet = 2,
    CabErrBadVersion = 3,
    CabErrCorruptCabinet = 4,
    CabErrOutOfMemory = 5,
    CabErrBadCompressionType = 6,
    CabErrDecompressFailed = 7,
    CabErrTargetFile = 8,
    CabErrReserveMismatch = 9,
    CabErrWrongCabinet = 10,
    CabErrUserAbort = 11,
};

// Filled on every failure; never cleared by the decoder.
struct CabError {
    int code;   // a CabErrorCode
    int detail; // for CabErrBadVersion the version found (major * 256 + minor)
    int isError;
};

// The name of an error code, for messages ("CabErrCorruptCabinet").
const char* CabErrorName(int code);

struct CabinetInfo {
    int32_t cabinetSize;
    uint16_t folderCount;
    uint16_t fileCount;
    uint16_t setId;
    uint16_t cabinetIndex;
    int hasReserve;
    int hasPrevious; // 1 or 0
    int hasNext;     // 2 or 0: the header's flag bit as it stands
};

enum CabNotifyType {
    CabNotifyCabinetInfo = 0,
    CabNotifyPartialFile = 1,
    CabNotifyCopyFile = 2,
    CabNotifyCloseFile = 3,
    CabNotifyNextCabinet = 4,
};

// The one record handed to every notification of a decoder; each
// notification sets only its own fields.
struct CabNotifyInfo {
    int32_t size;
    char* str1;
    char* str2;
    char* str3;
    void* userValue;
    intptr_t fileHandle;
    uint16_t date;
    uint16_t time;
    uint16_t attributes;
    uint16_t setId;
    uint16_t cabinetIndex;
    int errorCode;
};

// Answers: -1 aborts the copy. CabNotifyCopyFile: 0 skips the file, anything
// else is the open output handle. CabNotifyCloseFile: non-zero when the
// callback has closed the handle, 0 fails the copy.
using CabNotifyFn = intptr_t (*)(int type, CabNotifyInfo* info);

enum CabDecryptKind {
    CabDecryptNewCabinet = 0,
    CabDecryptNewFolder = 1,
    CabDecryptData = 2,
};

struct CabDecryptInfo {
    int kind;
    void* userValue;
    uint8_t* reserve; // none when there are no reserve bytes
    uint16_t reserveSize;
    // CabDecryptNewCabinet
    uint16_t setId;
    int cabinetIndex;
    // CabDecryptNewFolder
    uint16_t folderIndex;
    // CabDecryptData: the bytes just read, which the hook may change in place
    uint8_t* data;
    uint16_t dataSize;
    int isSplit;
    uint16_t firstPieceSize;
};

// -1 aborts the copy.
using CabDecryptFn = int (*)(CabDecryptInfo* info);

CabDecoder* CabDecoderCreate(CabAllocFn allocFn, CabFreeFn freeFn, CabOpenFn openFn, CabReadFn readFn,
                             CabWriteFn writeFn, CabCloseFn closeFn, CabSeekFn seekFn, int cpuType,
                             CabError* errorRecord);

// 1 when the file open as `file` is a cabinet this decoder reads (36 bytes
// are read from its current position), else 0.
int CabDecoderIsCabinet(CabDecoder* decoder, intptr_t file, CabinetInfo* info);

// Walks every file entry of the cabinet `cabinetPath` + `cabinetName`,
// notifying and extracting. 1 when all were dealt with, 0 on failure.
int CabDecoderCopy(CabDecoder* decoder, const char* cabinetName, const char* cabinetPath, int flags,
                   CabNotifyFn notifyFn, CabDecryptFn decryptFn, void* userValue);

// Releases everything. Answers 1.
int CabDecoderDestroy(CabDecoder* decoder);
