/*
 * Derives the header's password digest and scrambles or unscrambles cabinet bytes with a key built
 * from the password. The digest is the password's CRC-32 passed through MixDigestBytes. The key is
 * the password with each byte XORed by the CabinetKeyMask entry at its position modulo 4. ApplyKey
 * builds that key, runs one byte transform over the buffer while repeating the key, and frees the
 * key, so scrambling and unscrambling share one loop.
 */
#include "extract/password.h"

#include "extract/crc32.h"
#include "startup/memory.h"
#include "startup/package_format.h"

namespace {

uint32_t TextLength(const char* text)
{
    uint32_t n = 0;
    while (text[n])
        ++n;
    return n;
}

uint8_t ShiftLeftOut(uint32_t byte, uint8_t count)
{
    return static_cast<uint8_t>(byte << count);
}

uint8_t ShiftRightOut(uint32_t byte, uint8_t count)
{
    return static_cast<uint8_t>(byte >> count);
}

template <uint8_t (*Transform)(uint8_t, uint8_t)>
int ApplyKey(uint8_t* buffer, uint32_t length, const char* password)
{
    // An empty password makes no key, because AllocOrNull refuses 0 bytes, so the buffer is left
    // untouched and 0 is answered.
    uint8_t* key = MakeCabinetKey(password);
    if (!key)
        return 0;
    const uint32_t n = TextLength(password);
    for (uint32_t i = 0, k = 0; i < length; ++i) {
        buffer[i] = Transform(buffer[i], key[k]);
        if (++k == n)
            k = 0;
    }
    FreeIfSet(key);
    return 1;
}

}

uint32_t MixDigestBytes(uint32_t value)
{
    uint8_t r[4];
    for (int position = 0; position < 4; ++position) {
        const uint32_t byte = (value >> (8 * position)) & 0xFF;
        const uint8_t shifted = position % 2 == 0 ? ShiftLeftOut(byte, DigestShifts[position])
                                                  : ShiftRightOut(byte, DigestShifts[position]);
        r[position] = static_cast<uint8_t>(shifted ^ DigestXor);
    }
    // The mixed bytes are put back in the order r1, r0, r3, r2, so input bits 0–7 end up in bits
    // 8–15 of the result.
    return static_cast<uint32_t>(r[1]) | static_cast<uint32_t>(r[0]) << 8 | static_cast<uint32_t>(r[3]) << 16 |
           static_cast<uint32_t>(r[2]) << 24;
}

uint32_t ComputePasswordDigest(const char* password)
{
    return MixDigestBytes(Crc32Of(reinterpret_cast<const uint8_t*>(password), TextLength(password)));
}

uint8_t* MakeCabinetKey(const char* password)
{
    const uint32_t n = TextLength(password);
    auto* key = static_cast<uint8_t*>(AllocOrNull(n));
    if (!key)
        return nullptr;
    for (uint32_t i = 0; i < n; ++i)
        key[i] = static_cast<uint8_t>(CabinetKeyMask[i % 4] ^ static_cast<uint8_t>(password[i]));
    return key;
}

int UnscrambleBuffer(uint8_t* buffer, uint32_t length, const char* password)
{
    return ApplyKey<UnscrambleByte>(buffer, length, password);
}

int ScrambleBuffer(uint8_t* buffer, uint32_t length, const char* password)
{
    return ApplyKey<ScrambleByte>(buffer, length, password);
}
