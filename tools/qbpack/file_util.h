// Whole-file reads and all-or-nothing writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// The bytes of a file; a PackError naming the file when it cannot be read.
Bytes ReadWholeFile(const std::filesystem::path& path);

// Writes into a temporary file beside the target and renames it over the
// target on Commit, so that a failed run leaves no half-written output.
class AtomicOutput {
public:
    explicit AtomicOutput(std::filesystem::path target);
    ~AtomicOutput();
    AtomicOutput(const AtomicOutput&) = delete;
    AtomicOutput& operator=(const AtomicOutput&) = delete;

    void Write(const uint8_t* bytes, size_t count);
    void Write(const Bytes& bytes) { Write(bytes.data(), bytes.size()); }
    void Commit();

private:
    std::filesystem::path target_;
    std::filesystem::path temporary_;
    std::FILE* file_ = nullptr;
};
