// A minimal PE image for packager tests: a DOS header, a PE header without
// optional header, and sections given as (raw offset, raw size).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "startup/byte_order.h"

inline std::vector<uint8_t> FakePeImage(const std::vector<std::pair<uint32_t, uint32_t>>& sections, uint32_t fileSize)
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
