/*
 * Turns an unscrambled package header into the process-wide PackageSettings and CabinetTable
 * records. ParseHeader checks the magic, reads the cabinet size table and an optional CRC table,
 * then walks tag records to the end. Byte tags set single values, text tags are copied through
 * TextTags, and platform-bound payloads go to the caller's HeaderHandlers. A repeated tag frees
 * and replaces the earlier text.
 */
#include "startup/package_header.h"

#include "startup/byte_order.h"
#include "startup/memory.h"
#include "startup/package_format.h"
#include "startup/status_codes.h"

PackageSettingsRecord PackageSettings;
CabinetTableRecord CabinetTable;

namespace {

// One TextTags entry: the tag and the member that receives its copied text, shared by the parser
// and ReleasePackageSettings.
struct TextTag {
    uint8_t tag;
    char* PackageSettingsRecord::*field;
};

// Tags whose payload is kept as text. Tags 9 and 12 are text too but need
// more than a copy.
constexpr TextTag TextTags[] = {
    {TagStartPrompt, &PackageSettingsRecord::StartPrompt},
    {TagLicenseText, &PackageSettingsRecord::LicenseText},
    {TagWelcomeCue3, &PackageSettingsRecord::WelcomeCue3},
    {TagTitle, &PackageSettingsRecord::Title},
    {TagWelcomeCue5, &PackageSettingsRecord::WelcomeCue5},
    {TagWelcomeCue6, &PackageSettingsRecord::WelcomeCue6},
    {TagCommand, &PackageSettingsRecord::Command},
    {TagCommandArgs, &PackageSettingsRecord::CommandArgs},
    {TagWelcomeCue10, &PackageSettingsRecord::WelcomeCue10},
    {TagWelcomeCue11, &PackageSettingsRecord::WelcomeCue11},
    {TagFolderTreeCue, &PackageSettingsRecord::FolderTreeCue},
    {TagWelcomeCue17, &PackageSettingsRecord::WelcomeCue17},
};

void ReplaceText(char*& field, char* value)
{
    FreeIfSet(field);
    field = value;
}

bool IsSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads a table of `count` 32-bit values, or leaves none for a count of 0.
int ReadTable(const uint8_t* bytes, uint8_t count, uint32_t*& table)
{
    // Reset first so that a count of 0 or a failed allocation leaves no stale pointer; a table
    // holds at most 255 entries of 4 bytes.
    table = nullptr;
    if (count == 0)
        return StatusSuccess;
    table = static_cast<uint32_t*>(AllocOrNull(count * 4u));
    if (!table)
        return StatusOutOfMemory;
    for (uint32_t i = 0; i < count; ++i)
        table[i] = LoadLe32(bytes + 4 * i);
    return StatusSuccess;
}

// A failed copy keeps DestinationDir as it was; a failed buffer clears it and answers success; a
// refused expansion clears it and answers the handler's status, which ends the parse.
int ParseDestination(const uint8_t* payload, uint32_t length, const HeaderHandlers& handlers)
{
    char* text = CopyValue(payload, length);
    if (!text)
        return StatusSuccess;
    char* expanded = static_cast<char*>(AllocOrNull(PathBufferSize));
    int status = StatusSuccess;
    if (expanded) {
        expanded[0] = '\0';
        status = handlers.ExpandDestination(text, expanded);
        if (status != StatusSuccess) {
            FreeIfSet(expanded);
            expanded = nullptr;
        }
    }
    FreeIfSet(text);
    ReplaceText(PackageSettings.DestinationDir, expanded);
    return status;
}

}

char* CopyValue(const uint8_t* bytes, uint32_t n)
{
    char* text = static_cast<char*>(AllocOrNull(n + 1));
    if (!text)
        return nullptr;
    for (uint32_t i = 0; i < n; ++i)
        text[i] = static_cast<char>(bytes[i]);
    text[n] = '\0';
    return text;
}

int CompareBytes(const void* a, const void* b, uint32_t n)
{
    const auto* x = static_cast<const uint8_t*>(a);
    const auto* y = static_cast<const uint8_t*>(b);
    for (uint32_t i = 0; i < n; ++i) {
        if (x[i] != y[i])
            return 1;
    }
    return 0;
}

// For example ' 0x1A' skips the space and the prefix and gives 26, while '0x' with no digit after
// it reads the 0, stops at x and gives 0.
uint32_t ParseDigestText(const char* text)
{
    const char* p = text;
    while (IsSpace(*p))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && HexValue(p[2]) >= 0)
        p += 2;
    uint64_t value = 0;
    for (int digit; (digit = HexValue(*p)) >= 0; ++p) {
        value = value * 16 + static_cast<uint32_t>(digit);
        // Nine digits such as 100000000 pass 32 bits and answer 0xFFFFFFFF before any sign is
        // applied; '-1' negates modulo 2^32 to 0xFFFFFFFF.
        if (value > 0xFFFFFFFFu)
            return 0xFFFFFFFFu;
    }
    auto result = static_cast<uint32_t>(value);
    return negative ? 0u - result : result;
}

int ParseHeader(const uint8_t* bytes, uint32_t length, const HeaderHandlers& handlers)
{
    constexpr uint32_t FixedPart = 4; // magic and cabinet count
    if (length < FixedPart || CompareBytes(bytes, PackageMagic, sizeof PackageMagic) != 0)
        return StatusBadHeader;

    const uint8_t count = bytes[3];
    uint32_t pos = FixedPart;
    // The size table plus the marker byte after it: 2 cabinets need 9 bytes after the fixed part.
    if (length - pos < count * 4u + 1)
        return StatusBadHeader;

    // An earlier parse's tables are freed; CabinetCrcs is cleared here because a header without a
    // CRC table never reaches the ReadTable that would clear it.
    FreeIfSet(CabinetTable.CabinetSizes);
    FreeIfSet(CabinetTable.CabinetCrcs);
    CabinetTable.CabinetCrcs = nullptr;
    CabinetTable.CabinetCount = count;
    CabinetTable.TotalCabinetSize = 0;
    if (ReadTable(bytes + pos, count, CabinetTable.CabinetSizes) != StatusSuccess)
        return StatusOutOfMemory;
    for (uint32_t i = 0; i < count; ++i)
        CabinetTable.TotalCabinetSize += CabinetTable.CabinetSizes[i];
    pos += count * 4u;

    // The marker byte is consumed either way; only CrcMarker announces a CRC table with one entry
    // per cabinet.
    if (bytes[pos++] == CrcMarker) {
        if (length - pos < count * 4u)
            return StatusBadHeader;
        if (ReadTable(bytes + pos, count, CabinetTable.CabinetCrcs) != StatusSuccess)
            return StatusOutOfMemory;
        pos += count * 4u;
    }

    int status = StatusSuccess;
    while (pos < length) {
        const uint8_t tag = bytes[pos++];
        // Byte tags: the value byte is read even for tags the stub ignores, such as 150 and 151,
        // so the walk stays aligned.
        if (tag & ByteTagBit) {
            if (pos >= length)
                return StatusBadHeader;
            const uint8_t value = bytes[pos++];
            switch (tag) {
            case TagLaunchShowMode:
                PackageSettings.LaunchShowMode = value;
                break;
            case TagOptions:
                PackageSettings.Options = value;
                break;
            case TagExtensionEntries:
                // Overwrites any earlier handler status; parsing goes on regardless.
                status = handlers.ExtensionEntries(value);
                break;
            default:
                break;
            }
            continue;
        }

        // A 16-bit little-endian length and its payload must both lie within the header.
        if (length - pos < 2)
            return StatusBadHeader;
        const uint32_t payloadLength = LoadLe16(bytes + pos);
        pos += 2;
        if (length - pos < payloadLength)
            return StatusBadHeader;
        const uint8_t* payload = bytes + pos;
        pos += payloadLength;

        switch (tag) {
        case TagDestinationDir:
            // Unlike the other handlers, a refusal here ends the parse at once.
            if (int refused = ParseDestination(payload, payloadLength, handlers))
                return refused;
            break;
        case TagPasswordDigest:
            // PasswordDigest is 0 when the text could not be copied.
            ReplaceText(PackageSettings.PasswordDigestText, CopyValue(payload, payloadLength));
            PackageSettings.PasswordDigest =
                PackageSettings.PasswordDigestText ? ParseDigestText(PackageSettings.PasswordDigestText) : 0;
            break;
        case TagExtensionDll:
            status = handlers.ExtensionPayload(payload, payloadLength);
            break;
        case TagLanguageFile:
            handlers.LanguagePayload(payload, payloadLength);
            break;
        case TagWelcomeText:
            status = handlers.WelcomePayload(payload, payloadLength);
            break;
        default:
            // Other tags below 128 missing from TextTags, such as 18 and 19, are skipped by their
            // length.
            for (const TextTag& t : TextTags) {
                if (t.tag == tag) {
                    ReplaceText(PackageSettings.*t.field, CopyValue(payload, payloadLength));
                    break;
                }
            }
            break;
        }
    }
    return status;
}

void ReleasePackageSettings()
{
    // Only memory is released: LaunchShowMode keeps the caller's preset and no file named by a
    // path is deleted.
    for (const TextTag& t : TextTags)
        ReplaceText(PackageSettings.*t.field, nullptr);
    ReplaceText(PackageSettings.PasswordDigestText, nullptr);
    ReplaceText(PackageSettings.DestinationDir, nullptr);
    ReplaceText(PackageSettings.WelcomeText, nullptr);
    ReplaceText(PackageSettings.LanguageFilePath, nullptr);
    PackageSettings.PasswordDigest = 0;
    PackageSettings.Options = 0;
}

void ReleaseCabinetTable()
{
    FreeIfSet(CabinetTable.CabinetSizes);
    FreeIfSet(CabinetTable.CabinetCrcs);
    CabinetTable = CabinetTableRecord{};
}
