/*
 * Tests ScrambleHeader and UnscrambleHeader along with their per-byte transforms. The tests show
 * the byte transforms are exact inverses and the header scramble round-trips. They pin the output
 * for a known four-byte input and show that the key stream repeats every KeyPeriod bytes.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "startup/package_format.h"

namespace {

// Counts the key values from KeySeed through KeyLimit inclusive; that count is the length of one
// cycle of the key stream.
constexpr uint32_t KeyPeriod = static_cast<uint32_t>(KeyLimit - KeySeed + 1);

}

TEST(Scramble, ByteTransformsAreInverse)
{
    // Every byte is tried with every key, all 65536 pairs, so no single pair can break the
    // inverse.
    for (int p = 0; p < 256; ++p) {
        for (int k = 0; k < 256; ++k) {
            const auto b = static_cast<uint8_t>(p), key = static_cast<uint8_t>(k);
            ASSERT_EQ(UnscrambleByte(ScrambleByte(b, key), key), b) << p << " " << k;
        }
    }
}

TEST(Scramble, HeaderRoundTrips)
{
    std::mt19937 random(12345);
    // Three full key periods plus 17 bytes make the stream wrap several times and end partway
    // through a period.
    std::vector<uint8_t> plain(3 * KeyPeriod + 17);
    for (uint8_t& b : plain)
        b = static_cast<uint8_t>(random());
    std::vector<uint8_t> bytes = plain;
    ScrambleHeader(bytes.data(), static_cast<uint32_t>(bytes.size()));
    EXPECT_NE(bytes, plain);
    UnscrambleHeader(bytes.data(), static_cast<uint32_t>(bytes.size()));
    EXPECT_EQ(bytes, plain);
}

// Packages already written depend on these bytes: the key values must not
// change.
TEST(Scramble, MagicScramblesToKnownBytes)
{
    uint8_t bytes[] = {'Z', 'K', 'M', 0};
    ScrambleHeader(bytes, sizeof bytes);
    EXPECT_EQ(bytes[0], 0x2B);
    EXPECT_EQ(bytes[1], 0xCA);
    EXPECT_EQ(bytes[2], 0xBA);
    EXPECT_EQ(bytes[3], 0x5E);
}

TEST(Scramble, KeyStreamRestartsAfterKeyLimit)
{
    std::vector<uint8_t> zeros(2 * KeyPeriod + 1, 0);
    ScrambleHeader(zeros.data(), static_cast<uint32_t>(zeros.size()));
    // When zeros are scrambled the output is the key stream itself, so byte i must equal byte i +
    // KeyPeriod.
    for (uint32_t i = 0; i + KeyPeriod < zeros.size(); ++i)
        ASSERT_EQ(zeros[i], zeros[i + KeyPeriod]) << i;
    // Without this check, a constant key would also pass the periodicity test above.
    EXPECT_NE(zeros[0], zeros[1]);
}
