// Where a package begins behind a PE image.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The end of the section data of a PE image: where the stub looks for its
// package. None, with the reason in `why`, when the bytes are not a PE image.
std::optional<uint32_t> ImageEnd(const std::vector<uint8_t>& file, std::string* why);
