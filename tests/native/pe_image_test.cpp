#include <gtest/gtest.h>

#include "qbpack/pe_image.h"
#include "startup/byte_order.h"

namespace {

// A minimal PE image: DOS header, PE header with no optional header, and the
// given sections as (raw offset, raw size).
std::vector<uint8_t> Image(std::vector<std::pair<uint32_t, uint32_t>> sections, uint32_t fileSize)
{
    std::vector<uint8_t> f(fileSize, 0);
    f[0] = 'M';
    f[1] = 'Z';
    StoreLe32(&f[60], 64);
    f[64] = 'P';
    f[65] = 'E';
    StoreLe16(&f[64 + 6], static_cast<uint16_t>(sections.size()));
    for (size_t i = 0; i < sections.size(); ++i) {
        uint8_t* s = &f[64 + 24 + 40 * i];
        StoreLe32(s + 16, sections[i].second);
        StoreLe32(s + 20, sections[i].first);
    }
    return f;
}

}

TEST(ImageEnd, SumsSectionsFromTheFirstRawOffset)
{
    EXPECT_EQ(ImageEnd(Image({{512, 1024}, {1536, 512}, {0, 0}}, 2048), nullptr), 2048u);
    EXPECT_EQ(ImageEnd(Image({{512, 1024}}, 4096), nullptr), 1536u);
}

TEST(ImageEnd, RefusesWhatIsNotAnImage)
{
    std::string why;
    EXPECT_FALSE(ImageEnd(std::vector<uint8_t>(10, 0), &why));
    EXPECT_EQ(why, "no MZ header");

    auto noSignature = Image({{512, 512}}, 1024);
    noSignature[64] = 'X';
    EXPECT_FALSE(ImageEnd(noSignature, &why));
    EXPECT_EQ(why, "no PE signature");

    EXPECT_FALSE(ImageEnd(Image({}, 1024), &why));
    EXPECT_EQ(why, "no sections");

    EXPECT_FALSE(ImageEnd(Image({{512, 4096}}, 1024), &why));
    EXPECT_EQ(why, "section data outside the file");

    auto farHeader = Image({{512, 512}}, 1024);
    StoreLe32(&farHeader[60], 0xFFFFFFF0u);
    EXPECT_FALSE(ImageEnd(farHeader, &why));
    EXPECT_EQ(why, "PE header outside the file");
}
