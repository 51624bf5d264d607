// The byte layout of a package: magic, tag numbers and the header scrambling.
// docs/format.md describes the whole layout; the stub and the packager share
// every value here.
#pragma once

#include <cstdint>

constexpr uint8_t PackageMagic[3] = {'Z', 'K', 'M'};
constexpr uint8_t CrcMarker = 18;

// The key stream of the header runs from KeySeed to KeyLimit (compared as
// signed bytes) and starts again at KeySeed.
constexpr int8_t KeySeed = 0x17;
constexpr int8_t KeyLimit = 0x6B;

// Tags below 128 carry a 16-bit length and a payload; tags from 128 on carry
// one value byte.
enum PackageTag : uint8_t {
    TagStartPrompt = 1,
    TagLicenseText = 2,
    TagWelcomeCue3 = 3,
    TagTitle = 4,
    TagWelcomeCue5 = 5,
    TagWelcomeCue6 = 6,
    TagCommand = 7,
    TagCommandArgs = 8,
    TagDestinationDir = 9,
    TagWelcomeCue10 = 10,
    TagWelcomeCue11 = 11,
    TagPasswordDigest = 12,
    TagFolderTreeCue = 13,
    TagExtensionDll = 14,
    TagLanguageFile = 15,
    TagWelcomeText = 16,
    TagWelcomeCue17 = 17,
    TagSkippedBlob = 18,
    TagSkippedText = 19,
    TagLaunchShowMode = 148,
    TagOptions = 149,
    TagSkippedByte150 = 150,
    TagSkippedByte151 = 151,
    TagExtensionEntries = 152,
};

constexpr uint8_t ByteTagBit = 0x80;
constexpr uint32_t MaxTextPayload = 0xFFFF;

// Bits of the Options byte (tag 149).
constexpr int KeepFolderTree = 1;
constexpr int SkipWelcome = 2;

// Bits of the extension entry flags (tag 152).
constexpr uint8_t EntryPackageStartup = 1;
constexpr uint8_t EntryUnpackFile = 2;
constexpr uint8_t EntryPackageShutdown = 4;

inline uint8_t SwapNibbles(uint8_t b)
{
    return static_cast<uint8_t>((b << 4) | (b >> 4));
}

// The byte transform shared by the header and the cabinet unscrambling.
inline uint8_t UnscrambleByte(uint8_t b, uint8_t k)
{
    return static_cast<uint8_t>(~(SwapNibbles(b) ^ k));
}

// The writer's inverse of UnscrambleByte.
inline uint8_t ScrambleByte(uint8_t p, uint8_t k)
{
    return SwapNibbles(static_cast<uint8_t>(~(p ^ k)));
}

void UnscrambleHeader(uint8_t* bytes, uint32_t length);
void ScrambleHeader(uint8_t* bytes, uint32_t length);
