// The password digest and the cabinet key: pinned values, since packages
// already made depend on them, and the key's repetition.
#include <gtest/gtest.h>

#include <vector>

#include "extract/password.h"
#include "startup/memory.h"
#include "startup/package_format.h"

TEST(Password, MixDigestBytesShiftsXorsAndExchanges)
{
    // Bytes 44 33 22 11: 44<<3 -> 20, 33>>5 -> 01, 22<<2 -> 88, 11>>6 -> 00,
    // each XOR A7, then the pairs exchanged.
    EXPECT_EQ(MixDigestBytes(0x11223344u), 0x2FA787A6u);
    EXPECT_EQ(MixDigestBytes(0), 0xA7A7A7A7u);
}

TEST(Password, DigestIsTheMixedCrc)
{
    // CRC-32 of "123456789" is CBF43926.
    EXPECT_EQ(ComputePasswordDigest("123456789"), MixDigestBytes(0xCBF43926u));
    EXPECT_EQ(ComputePasswordDigest(""), MixDigestBytes(0));
    EXPECT_NE(ComputePasswordDigest("secret"), ComputePasswordDigest("Secret"));
}

TEST(Password, KeyRepeatsTheMaskEveryFourBytes)
{
    uint8_t* key = MakeCabinetKey("abcde");
    ASSERT_NE(key, nullptr);
    const uint8_t expected[] = {'a' ^ 0x5C, 'b' ^ 0xE1, 'c' ^ 0x37, 'd' ^ 0x9A, 'e' ^ 0x5C};
    EXPECT_EQ(std::vector<uint8_t>(key, key + 5), std::vector<uint8_t>(expected, expected + 5));
    FreeIfSet(key);
    EXPECT_EQ(MakeCabinetKey(""), nullptr);
}

TEST(Password, ScrambleRoundTripsAndTheKeyCycles)
{
    std::vector<uint8_t> data(1000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 31);
    std::vector<uint8_t> bytes = data;
    ASSERT_EQ(ScrambleBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()), "abcde"), 1);
    EXPECT_NE(bytes, data);
    // The key is five bytes long: byte i uses key byte i mod 5.
    uint8_t* key = MakeCabinetKey("abcde");
    for (size_t i = 0; i < 20; ++i)
        EXPECT_EQ(bytes[i], ScrambleByte(data[i], key[i % 5])) << i;
    FreeIfSet(key);
    std::vector<uint8_t> wrong = bytes;
    UnscrambleBuffer(wrong.data(), static_cast<uint32_t>(wrong.size()), "abcdf");
    EXPECT_NE(wrong, data);
    ASSERT_EQ(UnscrambleBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()), "abcde"), 1);
    EXPECT_EQ(bytes, data);
    EXPECT_EQ(UnscrambleBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()), ""), 0);
}

TEST(Password, OneCharacterUsesOneKeyByte)
{
    std::vector<uint8_t> zeros(16, 0);
    ScrambleBuffer(zeros.data(), 16, "\xE9");
    for (uint8_t b : zeros)
        EXPECT_EQ(b, zeros[0]);
}
