/*
 * Runs the header's key stream over a buffer in place; the key restarts at KeySeed on every call,
 * rises by one per byte and wraps to KeySeed after KeyLimit.
 */
#include "startup/package_format.h"

namespace {

int8_t NextKey(int8_t k)
{
    k = static_cast<int8_t>(k + 1);
    return k > KeyLimit ? KeySeed : k;
}

template <uint8_t (*Transform)(uint8_t, uint8_t)>
void ApplyKeyStream(uint8_t* bytes, uint32_t length)
{
    int8_t k = KeySeed;
    for (uint32_t i = 0; i < length; ++i) {
        bytes[i] = Transform(bytes[i], static_cast<uint8_t>(k));
        k = NextKey(k);
    }
}

}

void UnscrambleHeader(uint8_t* bytes, uint32_t length)
{
    ApplyKeyStream<UnscrambleByte>(bytes, length);
}

void ScrambleHeader(uint8_t* bytes, uint32_t length)
{
    ApplyKeyStream<ScrambleByte>(bytes, length);
}
