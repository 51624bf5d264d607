/*
 * Locates the package appended after the stub's PE image and reads its header. ReadPackage opens
 * the file and takes the end of the image's section data from LocatePackage as the package start.
 * ReadHeader then reads a 4-byte length and the scrambled header, unscrambles and parses it, and
 * records where the cabinets begin.
 */
#include "startup/package_reader.h"

#include <windows.h>

#include "startup/byte_order.h"
#include "startup/file_io.h"
#include "startup/memory.h"
#include "startup/package_format.h"
#include "startup/package_header.h"
#include "startup/payloads.h"
#include "startup/status_codes.h"

namespace {

// PE layout offsets: the new-header offset at 60; section count and optional header size inside
// the file header after the 4-byte signature; raw size and raw pointer within each 40-byte section
// header.
constexpr int32_t DosHeaderSize = 64;
constexpr int32_t NewHeaderOffsetField = 60;
constexpr uint32_t SignatureAndFileHeaderSize = 24;
constexpr uint32_t SectionCountField = 4 + 2;
constexpr uint32_t OptionalHeaderSizeField = 4 + 16;
constexpr uint32_t SectionHeaderSize = 40;
constexpr uint32_t RawSizeField = 16;
constexpr uint32_t RawPointerField = 20;

bool ReadExactly(intptr_t file, void* buffer, uint32_t count)
{
    return ReadBytes(file, buffer, count) == static_cast<int>(count);
}

class FileHolder {
public:
    explicit FileHolder(intptr_t file) : file_(file) {}
    ~FileHolder() { CloseFile(file_); }
    FileHolder(const FileHolder&) = delete;
    FileHolder& operator=(const FileHolder&) = delete;
    intptr_t get() const { return file_; }

private:
    intptr_t file_;
};

int ReadHeader(intptr_t file, uint32_t packageStart, uint32_t fileSize)
{
    uint8_t lengthField[4];
    if (SeekFile(file, static_cast<int32_t>(packageStart), FILE_BEGIN) != static_cast<int32_t>(packageStart) ||
        !ReadExactly(file, lengthField, sizeof lengthField))
        return StatusBadHeader;
    const uint32_t headerLength = LoadLe32(lengthField);
    // ReadPackage has ensured at least 4 bytes after packageStart, so the subtraction cannot wrap.
    if (headerLength > fileSize - packageStart - sizeof lengthField)
        return StatusBadHeader;

    uint8_t* header = nullptr;
    if (headerLength != 0) {
        header = static_cast<uint8_t*>(AllocOrNull(headerLength));
        if (!header)
            return StatusOutOfMemory;
        if (!ReadExactly(file, header, headerLength)) {
            FreeIfSet(header);
            return StatusBadHeader;
        }
    }
    // A zero length leaves header null; ParseHeader then refuses it as shorter than the fixed
    // part.
    UnscrambleHeader(header, headerLength);
    const int status = ParseHeader(header, headerLength, StubHeaderHandlers);
    if (status == StatusSuccess)
        CabinetTable.FirstCabinetOffset = packageStart + sizeof lengthField + headerLength;
    FreeIfSet(header);
    return status;
}

}

uint32_t LocatePackage(intptr_t file)
{
    if (file == InvalidFile)
        return 0;
    uint8_t dosHeader[DosHeaderSize];
    uint8_t fileHeader[SignatureAndFileHeaderSize];
    if (!ReadExactly(file, dosHeader, sizeof dosHeader))
        return 0;
    const auto newHeader = static_cast<int32_t>(LoadLe32(dosHeader + NewHeaderOffsetField));
    if (SeekFile(file, newHeader, FILE_BEGIN) == -1 || !ReadExactly(file, fileHeader, sizeof fileHeader))
        return 0;
    if (SeekFile(file, LoadLe16(fileHeader + OptionalHeaderSizeField), FILE_CURRENT) == -1)
        return 0;

    const uint16_t sectionCount = LoadLe16(fileHeader + SectionCountField);
    uint32_t end = 0;
    // The first section's raw pointer plus every section's raw size: sections at 1024 of 4096
    // bytes and then 1536 bytes end at 6656.
    for (uint16_t i = 0; i < sectionCount; ++i) {
        uint8_t section[SectionHeaderSize];
        if (!ReadExactly(file, section, sizeof section))
            return 0;
        if (i == 0)
            end = LoadLe32(section + RawPointerField);
        end += LoadLe32(section + RawSizeField);
    }
    return end;
}

int ReadPackage(char* path)
{
    const intptr_t opened = OpenFileByMode(path, OpenRead, 0);
    if (opened == InvalidFile)
        return StatusCannotOpenSelf;
    // Closes the file on every return below.
    FileHolder file(opened);

    // Only the low 32 bits of the size are read.
    const uint32_t fileSize = GetFileSize(reinterpret_cast<HANDLE>(file.get()), nullptr);
    const uint32_t packageStart = LocatePackage(file.get());
    if (packageStart == fileSize)
        return StatusNoPackage;
    if (packageStart > fileSize || fileSize - packageStart < 4)
        return StatusBadHeader;
    return ReadHeader(file.get(), packageStart, fileSize);
}
