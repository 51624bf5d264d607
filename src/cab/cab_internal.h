// The decoder's context and the operations its parts share. Internal to
// src/cab.
#pragma once

#include <cstdint>

#include "cab/cab_decoder.h"

constexpr uint32_t CabHeaderSize = 36;
constexpr uint32_t CabFileEntrySize = 16;
constexpr uint32_t CabFolderEntryBase = 8;
constexpr uint32_t CabDataHeaderBase = 8;
constexpr uint32_t CabNameBufferSize = 257; // 256 characters and a NUL
constexpr uint32_t CabNameReadSize = 256;
constexpr uint32_t CabBlockSize = 32768;
// A reserve size not yet fixed by any cabinet; outside the 16-bit range so
// that a header reserve of 65535 bytes is told apart from it.
constexpr uint32_t UnknownSize = 0xFFFFFFFF;
constexpr uint32_t NoFolder = 0xFFFF;
constexpr uint16_t NoMethod = 0x000F;
constexpr uint16_t MethodMask = 0x000F;

constexpr uint16_t FolderContinuedFromPrevious = 0xFFFD;
constexpr uint16_t FolderContinuedToNext = 0xFFFE;
constexpr uint16_t FolderContinuedBoth = 0xFFFF;

// Header flags.
constexpr uint16_t CabFlagPrevious = 0x0001;
constexpr uint16_t CabFlagNext = 0x0002;
constexpr uint16_t CabFlagReserve = 0x0004;

// Header fields (offsets into CFHEADER).
constexpr uint32_t HdrCabinetSize = 8;
constexpr uint32_t HdrFilesOffset = 16;
constexpr uint32_t HdrVersion = 24;
constexpr uint32_t HdrFolderCount = 26;
constexpr uint32_t HdrFileCount = 28;
constexpr uint32_t HdrFlags = 30;
constexpr uint32_t HdrSetId = 32;
constexpr uint32_t HdrCabinetIndex = 34;
constexpr uint16_t CabVersion = 0x0103;

// File entry fields.
constexpr uint32_t FileSize = 0;
constexpr uint32_t FileFolderOffset = 4;
constexpr uint32_t FileFolder = 8;
constexpr uint32_t FileDate = 10;
constexpr uint32_t FileTime = 12;
constexpr uint32_t FileAttributes = 14;
constexpr uint16_t AttributeRunAfterExtract = 0x40;

// Folder entry fields.
constexpr uint32_t FolderDataOffset = 0;
constexpr uint32_t FolderBlockCount = 4;
constexpr uint32_t FolderCompression = 6;

// Data block fields.
constexpr uint32_t DataChecksum = 0;
constexpr uint32_t DataCompressedSize = 4;
constexpr uint32_t DataUncompressedSize = 6;

struct CabDecoder {
    CabError* errorRecord;
    CabFreeFn freeFn;
    CabAllocFn allocFn;
    CabOpenFn openFn;
    CabReadFn readFn;
    CabWriteFn writeFn;
    CabCloseFn closeFn;
    CabSeekFn seekFn;
    int cpuType;
    CabNotifyFn notifyFn;
    CabDecryptFn decryptFn;
    uint32_t firstFolderOffset;
    uint32_t blockStart;
    void* decompressor;
    void* userValue;
    uint8_t* compressedBuffer;
    uint8_t* outputBuffer;
    uint8_t* folderEntry;
    uint8_t* dataHeader;
    uint8_t* headerReserve;
    uint8_t header[CabHeaderSize];
    uint8_t fileEntry[CabFileEntrySize];
    intptr_t dataHandle;
    intptr_t listHandle;
    intptr_t outputHandle;
    uint32_t currentFolder;
    uint32_t outputBufferSize;
    uint32_t compressedBufferSize;
    int continuing;
    uint32_t headerReserveSize;
    uint32_t folderEntrySize;
    uint32_t dataHeaderSize;
    uint16_t filesLeft;
    uint16_t filesToPass;
    uint16_t blocksLeft;
    uint16_t compressionType;
    char fileName[CabNameBufferSize];
    char prevCabinet[CabNameBufferSize];
    char prevDisk[CabNameBufferSize];
    char nextCabinet[CabNameBufferSize];
    char nextDisk[CabNameBufferSize];
    char cabinetPath[CabNameBufferSize];
    char cabinetFile[CabNameBufferSize];
    CabNotifyInfo notifyInfo;
    CabDecryptInfo decryptInfo;
};

// Records a failure in the caller's error record; answers false so that
// callers can `return Fail(...)`.
bool Fail(CabDecoder* d, int code, int detail = 0);

uint16_t HeaderU16(const CabDecoder* d, uint32_t field);
bool HasCabSignature(const uint8_t* header);
// Copies a text into a name buffer, cut to 256 characters.
void CopyText(char* to, const char* from);
uint16_t FileEntryFolder(const CabDecoder* d);

// Cabinet structure (cab_structure.cpp).
bool OpenCabinet(CabDecoder* d, const char* name, uint16_t expectedSet, uint16_t expectedIndex);
void CloseCabinetHandles(CabDecoder* d);
bool ReadFileEntry(CabDecoder* d);
bool SetUpFolder(CabDecoder* d, uint16_t fileFolder);
// `continued`: folder 0 of the next cabinet, carrying on the folder in hand.
bool PositionAtFolder(CabDecoder* d, uint32_t folder, bool continued);
bool CrossIntoNextCabinet(CabDecoder* d);
bool WalkFiles(CabDecoder* d);

// Data blocks and methods (cab_blocks.cpp).
bool SelectMethod(CabDecoder* d, uint16_t typeCompress);
bool ResetMethod(CabDecoder* d);
bool ReadNextBlock(CabDecoder* d);
bool ExtractFile(CabDecoder* d);
