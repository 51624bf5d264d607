// The package password: the digest the header carries, and the scrambling of
// the cabinets with a key made from the password. This keeps casual hands off
// a package's files; it is not encryption (see docs/format.md).
#pragma once

#include <cstdint>

// Shared with every package writer: changing them breaks existing packages.
constexpr uint8_t DigestShifts[4] = {3, 5, 2, 6};
constexpr uint8_t DigestXor = 0xA7;
constexpr uint8_t CabinetKeyMask[4] = {0x5C, 0xE1, 0x37, 0x9A};

// The longest password the stub can hold (its buffer has 128 bytes).
constexpr uint32_t MaxPasswordLength = 127;

// The digest of a password: its CRC-32, bytes mixed by MixDigestBytes.
uint32_t ComputePasswordDigest(const char* password);

uint32_t MixDigestBytes(uint32_t value);

// A new key as long as the password, or none (empty password, no memory).
// The caller releases it with FreeIfSet.
uint8_t* MakeCabinetKey(const char* password);

// Unscrambles `length` bytes in place with the password's key, restarting the
// key at the buffer's first byte. 1 when done, 0 when no key could be made.
int UnscrambleBuffer(uint8_t* buffer, uint32_t length, const char* password);

// The writer's inverse of UnscrambleBuffer.
int ScrambleBuffer(uint8_t* buffer, uint32_t length, const char* password);
