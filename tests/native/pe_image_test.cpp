/*
 * Checks that ImageEnd reports where the section data of a FakePeImage ends, not the file length.
 * The tests also check the reason text it gives for each rejected input.
 */
#include <gtest/gtest.h>

#include "qbpack/pe_image.h"
#include "native/fake_pe.h"
#include "startup/byte_order.h"



TEST(ImageEnd, SumsSectionsFromTheFirstRawOffset)
{
    // Sections 512+1024 and 1536+512 end at 2048; the zero-sized third section does not move the
    // end.
    EXPECT_EQ(ImageEnd(FakePeImage({{512, 1024}, {1536, 512}, {0, 0}}, 2048), nullptr), 2048u);
    // One section at 512 of size 1024 ends at 1536, even though the file is 4096 bytes long.
    EXPECT_EQ(ImageEnd(FakePeImage({{512, 1024}}, 4096), nullptr), 1536u);
}

TEST(ImageEnd, RefusesWhatIsNotAnImage)
{
    std::string why;
    EXPECT_FALSE(ImageEnd(std::vector<uint8_t>(10, 0), &why));
    EXPECT_EQ(why, "no MZ header");

    auto noSignature = FakePeImage({{512, 512}}, 1024);
    noSignature[64] = 'X';
    EXPECT_FALSE(ImageEnd(noSignature, &why));
    EXPECT_EQ(why, "no PE signature");

    // An image with an empty section list is refused.
    EXPECT_FALSE(ImageEnd(FakePeImage({}, 1024), &why));
    EXPECT_EQ(why, "no sections");

    EXPECT_FALSE(ImageEnd(FakePeImage({{512, 4096}}, 1024), &why));
    EXPECT_EQ(why, "section data outside the file");

    auto farHeader = FakePeImage({{512, 512}}, 1024);
    // Offset 60 holds the PE header offset; pointing it near the top of the 32-bit range must be
    // caught as outside the file, not wrapped around.
    StoreLe32(&farHeader[60], 0xFFFFFFF0u);
    EXPECT_FALSE(ImageEnd(farHeader, &why));
    EXPECT_EQ(why, "PE header outside the file");
}
