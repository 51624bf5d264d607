/*
 * Parses a package appended to a stub image by running the stub's own header parser over a copy of
 * the header. The package starts where ImageEnd says the PE image ends, with a little-endian
 * 32-bit header length followed by the scrambled header. ParseHeader leaves its results in the
 * global PackageSettings and CabinetTable records. It passes payloads to the capture handlers,
 * which store them in the file-level Seen. ReadPackageContents copies all of this into a
 * PackageContents and then releases the globals. Because the results travel through globals, calls
 * must not overlap.
 */
#include "qbpack/package_reader.h"

#include <cstring>

#include "qbpack/pe_image.h"
#include "startup/byte_order.h"
#include "startup/package_format.h"
#include "startup/package_header.h"
#include "startup/status_codes.h"
#include "startup/szdd.h"

namespace {

// What the payload handlers saw while the header was parsed.
struct Capture {
    // Payloads are copied because the handlers receive pointers into the header buffer, which is
    // destroyed when ReadPackageContents returns.
    std::optional<Bytes> extension, language, welcome;
    std::optional<uint8_t> entries;
    std::optional<std::string> destination;
};
// Reset before each parse so that nothing carries over from an earlier package, and reset again
// afterwards so the copies are not kept.
Capture Seen;

int CaptureExtension(const uint8_t* p, uint32_t n)
{
    Seen.extension = Bytes(p, p + n);
    return StatusSuccess;
}
int CaptureLanguage(const uint8_t* p, uint32_t n)
{
    Seen.language = Bytes(p, p + n);
    return StatusSuccess;
}
int CaptureWelcome(const uint8_t* p, uint32_t n)
{
    Seen.welcome = Bytes(p, p + n);
    return StatusSuccess;
}
int CaptureEntries(uint8_t flags)
{
    Seen.entries = flags;
    return StatusSuccess;
}
// The destination as written, tokens and all; the stub expands it.
int CaptureDestination(const char* text, char* output)
{
    Seen.destination = text;
    std::strncpy(output, text, PathBufferSize - 1);
    output[PathBufferSize - 1] = '\0';
    return StatusSuccess;
}

// The handlers are listed in the field order of HeaderHandlers: extension, language, welcome,
// entry flags, destination.
constexpr HeaderHandlers CaptureHandlers = {CaptureExtension, CaptureLanguage, CaptureWelcome, CaptureEntries,
                                            CaptureDestination};

std::optional<std::string> Text(const char* field)
{
    // A null settings field means the tag was absent, and it becomes an empty optional, not an
    // empty string.
    return field ? std::optional<std::string>(field) : std::nullopt;
}

std::optional<PackageContents> Fail(std::string* why, const std::string& reason)
{
    if (why)
        *why = reason;
    return std::nullopt;
}

}

std::optional<PackageContents> ReadPackageContents(const Bytes& file, std::string* why)
{
    std::string imageProblem;
    const std::optional<uint32_t> start = ImageEnd(file, &imageProblem);
    if (!start)
        return Fail(why, "not a package: not a PE image (" + imageProblem + ")");
    PackageContents p;
    p.packageStart = *start;
    p.fileSize = file.size();
    // An image with nothing after its sections is a plain program, not a package.
    if (*start == file.size())
        return Fail(why, "no package is attached to this program");
    if (file.size() - *start < 4)
        return Fail(why, "the header length is cut off");
    p.headerLength = LoadLe32(&file[*start]);
    // The test is written as a subtraction so it cannot overflow. With a 5000-byte file, a start
    // of 4000 and a length of 997, only 996 bytes are available, so it fails.
    if (p.headerLength > file.size() - *start - 4)
        return Fail(why, "the header runs past the end of the file");

    Bytes header(file.begin() + *start + 4, file.begin() + *start + 4 + p.headerLength);
    UnscrambleHeader(header.data(), p.headerLength);
    // Both global records are released and Seen is cleared before parsing, so each parse starts
    // from an empty state.
    Seen = Capture{};
    ReleasePackageSettings();
    ReleaseCabinetTable();
    // -1 stands for "no show mode in the header". Only values of zero or more are copied out
    // below.
    PackageSettings.LaunchShowMode = -1;
    // The status is acted on only after everything has been copied and the globals released, so a
    // failed parse also frees them.
    const int status = ParseHeader(header.data(), p.headerLength, CaptureHandlers);

    const PackageSettingsRecord& s = PackageSettings;
    p.startPrompt = Text(s.StartPrompt);
    p.licenseText = Text(s.LicenseText);
    p.title = Text(s.Title);
    p.command = Text(s.Command);
    p.commandArgs = Text(s.CommandArgs);
    p.destinationDir = Seen.destination;
    p.passwordDigestText = Text(s.PasswordDigestText);
    p.passwordDigest = s.PasswordDigest;
    p.folderTreeCue = Text(s.FolderTreeCue);
    // The tag numbers recorded for the welcome cues the header contained.
    const std::pair<int, char*> cues[] = {{3, s.WelcomeCue3},   {5, s.WelcomeCue5},   {6, s.WelcomeCue6},
                                          {10, s.WelcomeCue10}, {11, s.WelcomeCue11}, {17, s.WelcomeCue17}};
    for (auto [tag, text] : cues) {
        if (text)
            p.welcomeCues.push_back(tag);
    }
    if (s.LaunchShowMode >= 0)
        p.launchShowMode = s.LaunchShowMode;
    p.options = s.Options;
    p.extensionDll = Seen.extension;
    p.languageFile = Seen.language;
    p.welcomeText = Seen.welcome;
    p.extensionEntryFlags = Seen.entries;
    const CabinetTableRecord& t = CabinetTable;
    // Sizes are copied only when the parser allocated the size array.
    p.cabinetSizes.assign(t.CabinetSizes, t.CabinetSizes + (t.CabinetSizes ? t.CabinetCount : 0));
    if (t.CabinetCrcs)
        p.cabinetCrcs = std::vector<uint32_t>(t.CabinetCrcs, t.CabinetCrcs + t.CabinetCount);
    else if (t.CabinetCount == 0 && p.headerLength > 4 && header[4] == CrcMarker)
        p.cabinetCrcs = std::vector<uint32_t>{};
    // Computed in 64 bits: the package start, the 4-byte length field and the header.
    p.cabinetsStart = uint64_t{*start} + 4 + p.headerLength;
    ReleasePackageSettings();
    ReleaseCabinetTable();
    Seen = Capture{};

    // Any other status counts as a successful parse.
    if (status == StatusBadHeader)
        return Fail(why, "bad or missing header information");
    if (status == StatusOutOfMemory)
        return Fail(why, "out of memory reading the header");
    return p;
}

// Adds up the sizes of the cabinets before `index`. An index equal to the cabinet count gives the
// end of the last cabinet, which verify relies on. The index must not exceed the count.
uint64_t CabinetOffset(const PackageContents& p, size_t index)
{
    uint64_t offset = p.cabinetsStart;
    for (size_t i = 0; i < index; ++i)
        offset += p.cabinetSizes[i];
    return offset;
}

Bytes ExpandPayload(const Bytes& stored)
{
    uint32_t size = 0;
    // Input that SzddExpandedSize does not recognise is treated as stored uncompressed and
    // returned unchanged.
    if (!SzddExpandedSize(stored.data(), static_cast<uint32_t>(stored.size()), &size))
        return stored;
    Bytes expanded(size);
    if (!SzddExpand(stored.data(), static_cast<uint32_t>(stored.size()), expanded.data(), size))
        return {};
    return expanded;
}
