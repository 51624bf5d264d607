// The stub must start on a bare system: every DLL it imports has to be one
// that every Windows system has, loaded at start-up without asking for
// anything the package might not have.
#include <gtest/gtest.h>

#include "test_support.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

// Offsets and sizes follow the PE layout: the DOS header's field at 0x3C points to the "PE\0\0"
// signature, and a 20-byte file header follows it. After that comes the optional header, whose
// data-directory count sits 92 bytes in for PE32 and 108 for PE32+.
constexpr uint32_t PeOffsetField = 0x3C;
constexpr uint32_t PeSignature = 0x00004550; // "PE\0\0"
constexpr uint32_t FileHeaderSize = 20;
constexpr uint32_t SectionCountField = 2;
constexpr uint32_t OptionalHeaderSizeField = 16;
constexpr uint16_t Pe32Magic = 0x10B;
constexpr uint16_t Pe32PlusMagic = 0x20B;
constexpr uint32_t Pe32DirectoryCountField = 92;
constexpr uint32_t Pe32PlusDirectoryCountField = 108;
constexpr uint32_t DirectoryEntrySize = 8;
constexpr uint32_t ImportDirectoryIndex = 1;
constexpr uint32_t SectionHeaderSize = 40;
constexpr uint32_t ImportDescriptorSize = 20;
constexpr uint32_t ImportNameField = 12;
constexpr uint32_t ImportFirstThunkField = 16;
// Caps the descriptor walk so that an import table with no null terminator ends in a refusal
// instead of a scan of the whole file.
constexpr uint32_t MaxImportedDlls = 1024;
// Limits a DLL name to this many characters; a longer run of bytes with no NUL makes String give
// none.
constexpr uint32_t MaxDllNameLength = 256;

// Names are compared after BaseName, so entries are lower case and carry no ".dll".
const std::set<std::string> SystemDlls = {
    "kernel32", "user32", "gdi32",    "advapi32", "shell32", "msvcrt",  "ntdll",
    "comdlg32", "ole32",  "oleaut32", "shlwapi",  "version", "winmm",
};

// The stub must load these itself when it needs them, so a static import of any of them fails the
// second test.
const std::vector<std::string> ForbiddenDlls = {"comctl32", "riched32", "riched20", "lz32", "mpr"};

// Bounded little-endian reads: nothing outside the file is ever touched.
class Image {
public:
    explicit Image(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}

    std::optional<uint32_t> U16(uint64_t offset) const { return Read(offset, 2); }
    std::optional<uint32_t> U32(uint64_t offset) const { return Read(offset, 4); }

    std::optional<std::string> String(uint64_t offset) const
    {
        std::string text;
        // Stops at the end of the file or after MaxDllNameLength characters; either way, with no
        // NUL seen, the answer is none.
        for (uint64_t at = offset; at < bytes_.size() && text.size() < MaxDllNameLength; ++at) {
            if (bytes_[at] == 0)
                return text;
            text += static_cast<char>(bytes_[at]);
        }
        return std::nullopt;
    }

private:
    std::optional<uint32_t> Read(uint64_t offset, uint32_t size) const
    {
        // The sum is taken in 64 bits, and offsets come from 32-bit fields, so a huge offset
        // cannot wrap round and pass the check.
        if (offset + size > bytes_.size())
            return std::nullopt;
        uint32_t value = 0;
        for (uint32_t i = 0; i < size; ++i)
            value |= static_cast<uint32_t>(bytes_[offset + i]) << (8 * i);
        return value;
    }

    const std::vector<uint8_t>& bytes_;
};

struct Section {
    uint32_t address, virtualSize, rawSize, rawOffset;
};

// Maps an RVA to a file offset through the first section that covers it. Example: a section at
// 0x1000 with raw data of 0x200 bytes at file offset 0x400 maps RVA 0x1100 to 0x500. RVA 0x1300
// lies in the section but past its raw data, so it has no bytes in the file and gives none.
std::optional<uint64_t> FileOffset(const std::vector<Section>& sections, uint32_t rva)
{
    for (const Section& s : sections) {
        // Takes the larger of the two sizes so that an RVA in a section's zero-filled tail is
        // still matched to that section and then refused, not looked for in later sections.
        const uint64_t extent = std::max(s.virtualSize, s.rawSize);
        if (rva >= s.address && rva - s.address < extent) {
            const uint32_t delta = rva - s.address;
            if (delta >= s.rawSize)
                return std::nullopt;
            return static_cast<uint64_t>(s.rawOffset) + delta;
        }
    }
    return std::nullopt;
}

// The DLL names in a PE file's import directory, in order; none when the file
// is not a well-formed PE image.
std::optional<std::vector<std::string>> ImportedDlls(const std::vector<uint8_t>& bytes)
{
    const Image image(bytes);
    const auto pe = image.U32(PeOffsetField);
    // Checking the signature first keeps an arbitrary file from being read as headers.
    if (!pe || image.U32(*pe) != PeSignature)
        return std::nullopt;
    const uint64_t fileHeader = static_cast<uint64_t>(*pe) + 4;
    const auto sectionCount = image.U16(fileHeader + SectionCountField);
    const auto optionalSize = image.U16(fileHeader + OptionalHeaderSizeField);
    const uint64_t optional = fileHeader + FileHeaderSize;
    const auto magic = image.U16(optional);
    if (!sectionCount || !optionalSize || !magic)
        return std::nullopt;

    uint64_t countField = 0;
    // Only the two known magic values are accepted; the count field's place depends on which one
    // it is.
    if (*magic == Pe32Magic)
        countField = optional + Pe32DirectoryCountField;
    else if (*magic == Pe32PlusMagic)
        countField = optional + Pe32PlusDirectoryCountField;
    else
        return std::nullopt;
    const auto directoryCount = image.U32(countField);
    if (!directoryCount)
        return std::nullopt;
    // An image with too few directory entries has no import directory, which counts as no imports,
    // not as damage.
    if (*directoryCount <= ImportDirectoryIndex)
        return std::vector<std::string>();
    // Entry i of the data directory starts 4 bytes after the count, 8 bytes per entry; the entry
    // must also lie inside the optional header that SizeOfOptionalHeader declares.
    const uint64_t importEntry = countField + 4 + ImportDirectoryIndex * DirectoryEntrySize;
    if (importEntry + DirectoryEntrySize > optional + *optionalSize)
        return std::nullopt;
    const auto importRva = image.U32(importEntry);
    if (!importRva)
        return std::nullopt;
    // An import RVA of zero means the image imports nothing.
    if (*importRva == 0)
        return std::vector<std::string>();

    std::vector<Section> sections;
    // The section table starts where the optional header ends as declared, not at a fixed size.
    const uint64_t sectionTable = optional + *optionalSize;
    for (uint32_t i = 0; i < *sectionCount; ++i) {
        const uint64_t at = sectionTable + static_cast<uint64_t>(i) * SectionHeaderSize;
        // Section header fields at +8, +12, +16 and +20: virtual size, virtual address, raw size
        // and raw data offset.
        const auto virtualSize = image.U32(at + 8);
        const auto address = image.U32(at + 12);
        const auto rawSize = image.U32(at + 16);
        const auto rawOffset = image.U32(at + 20);
        if (!virtualSize || !address || !rawSize || !rawOffset)
            return std::nullopt;
        sections.push_back({*address, *virtualSize, *rawSize, *rawOffset});
    }

    std::vector<std::string> dlls;
    for (uint32_t i = 0; i < MaxImportedDlls; ++i) {
        const auto descriptor = FileOffset(sections, *importRva + i * ImportDescriptorSize);
        if (!descriptor)
            return std::nullopt;
        const auto nameRva = image.U32(*descriptor + ImportNameField);
        const auto firstThunk = image.U32(*descriptor + ImportFirstThunkField);
        if (!nameRva || !firstThunk)
            return std::nullopt;
        // A descriptor whose name and first thunk are both zero ends the table.
        if (*nameRva == 0 && *firstThunk == 0)
            return dlls;
        const auto nameOffset = FileOffset(sections, *nameRva);
        if (!nameOffset)
            return std::nullopt;
        const auto name = image.String(*nameOffset);
        if (!name)
            return std::nullopt;
        dlls.push_back(*name);
    }
    // Reached only when MaxImportedDlls descriptors passed with no terminator.
    return std::nullopt;
}

// "KERNEL32.dll" and "kernel32" are the same library.
std::string BaseName(const std::string& dll)
{
    std::string name;
    for (char c : dll)
        name += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    constexpr char Extension[] = ".dll";
    if (name.size() > 4 && name.ends_with(Extension))
        name.resize(name.size() - 4);
    return name;
}

// Joins the names with commas for failure messages; an empty list reads "(none)".
std::string Listed(const std::vector<std::string>& dlls)
{
    std::string text;
    for (const std::string& d : dlls)
        text += (text.empty() ? "" : ", ") + d;
    return "imports: " + (text.empty() ? std::string("(none)") : text);
}

TEST(Imports, StubImportsOnlySystemDlls)
{
    // An empty read means the stub was not found, and the assertion names the path that was tried.
    const std::vector<uint8_t> stub = support::ReadFileBytes(support::StubPath());
    ASSERT_FALSE(stub.empty()) << support::StubPath();
    const auto dlls = ImportedDlls(stub);
    ASSERT_TRUE(dlls) << "not a readable PE image: " << support::StubPath();
    // A real stub imports at least one DLL, so an empty list points to a parser that stopped too
    // early.
    EXPECT_FALSE(dlls->empty());
    for (const std::string& dll : *dlls)
        EXPECT_TRUE(SystemDlls.contains(BaseName(dll))) << dll << " is not a system DLL; " << Listed(*dlls);
}

TEST(Imports, StubImportsNoneOfTheLibrariesItMustLoadItself)
{
    const auto dlls = ImportedDlls(support::ReadFileBytes(support::StubPath()));
    ASSERT_TRUE(dlls);
    for (const std::string& forbidden : ForbiddenDlls) {
        const bool found = std::any_of(dlls->begin(), dlls->end(),
                                       [&](const std::string& dll) { return BaseName(dll) == forbidden; });
        EXPECT_FALSE(found) << forbidden << " must not be imported; " << Listed(*dlls);
    }
}

TEST(Imports, ParserFindsKernel32InAKnownDll)
{
    // The stdcall test extension is a known PE whose code calls kernel32 functions, which checks
    // the parser on a file other than the stub.
    const std::string path = support::BinFolder() + "qbext_stdcall.dll";
    const auto dlls = ImportedDlls(support::ReadFileBytes(path));
    ASSERT_TRUE(dlls) << path;
    EXPECT_TRUE(std::any_of(dlls->begin(), dlls->end(), [](const std::string& d) { return BaseName(d) == "kernel32"; }))
        << Listed(*dlls);
}

TEST(Imports, BaseNameIgnoresCaseAndExtension)
{
    EXPECT_EQ(BaseName("KERNEL32.dll"), "kernel32");
    EXPECT_EQ(BaseName("User32.DLL"), "user32");
    EXPECT_EQ(BaseName("msvcrt"), "msvcrt");
}

TEST(Imports, CutOrDamagedImagesAreRefusedWithoutReadingPastTheEnd)
{
    // The stub must be longer than every cut below, so each cut really is a truncated copy.
    const std::vector<uint8_t> stub = support::ReadFileBytes(support::StubPath());
    ASSERT_GT(stub.size(), 1024u);
    // The cuts end inside the DOS header, at the PE offset field, and short of or inside the later
    // headers; each must be refused, not read past its end.
    for (size_t size : {size_t{0}, size_t{2}, size_t{0x40}, size_t{0x100}, size_t{0x200}, size_t{1024}}) {
        const std::vector<uint8_t> cut(stub.begin(), stub.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_FALSE(ImportedDlls(cut)) << "cut to " << size << " bytes";
    }
    std::vector<uint8_t> farHeader = stub;
    // Setting the top byte of the little-endian PE offset pushes the header far beyond the file,
    // so the signature read fails.
    farHeader[PeOffsetField + 3] = 0xFF;
    EXPECT_FALSE(ImportedDlls(farHeader));
}

}
