// Writes a one-folder MSZIP cabinet whose blocks refer back into the previous
// block, as a benchmark input: gcab compresses every block on its own, so
// only cabinets like these make a decoder carry its history across blocks.
// Stands in until the packager writes such cabinets itself.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cabtest/cab_builder.h"

namespace {

constexpr int Level = 9;
constexpr int ExitUsage = 2;

cabtest::Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return cabtest::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const cabtest::Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: make_mszip_cab OUT.cab FILE...\n"
                             "Each FILE is stored under its base name, all in one MSZIP folder.\n");
        return ExitUsage;
    }
    try {
        std::vector<std::pair<std::string, cabtest::Bytes>> files;
        for (int i = 2; i < argc; ++i)
            files.emplace_back(std::filesystem::path(argv[i]).filename().string(), ReadFile(argv[i]));
        cabtest::FolderContent content = cabtest::PackFiles(files);
        cabtest::Cabinet cabinet;
        cabinet.folders.push_back({cabtest::MethodMszip, cabtest::MszipBlocks(content.data, Level)});
        cabinet.files = std::move(content.files);
        WriteFile(argv[1], cabtest::Serialize(cabinet));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_mszip_cab: %s\n", e.what());
        return 1;
    }
    return 0;
}
