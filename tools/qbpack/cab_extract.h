// Extracting cabinets with our decoder: into a folder (never outside it), or
// only decoding, with a CRC-32 per file. Serves `qbpack cab` and the package
// commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "cab/cab_decoder.h"
#include "qbpack/file_util.h"

struct ExtractOptions {
    std::filesystem::path outputDir = ".";
    bool checksumOnly = false;       // decode, print "CRC  SIZE  NAME", write nothing
    std::set<std::string> wanted;    // only these stored names (either separator); all when empty
};

class CabExtractor {
public:
    explicit CabExtractor(ExtractOptions options);
    ~CabExtractor();
    CabExtractor(const CabExtractor&) = delete;
    CabExtractor& operator=(const CabExtractor&) = delete;

    // Extracts a cabinet file and, when it starts a set, the cabinets after
    // it, looked for beside it. False when the decoder failed (reported).
    bool ExtractSet(const std::filesystem::path& firstCabinet);

    // Extracts a cabinet held in memory, which stands alone. `label` names
    // it in messages.
    bool ExtractInMemory(const std::string& label, const Bytes& cabinet);

    // 0 when every cabinet decoded, every wanted name was found and no name
    // was refused; otherwise 1, with what is wrong reported.
    int Result();

    // Files decoded and bytes written so far.
    uint64_t files() const;
    uint64_t bytes() const;

    struct Context; // the notification routine's state

private:
    bool Copy(const std::string& name, const std::string& prefix, const std::string& shownPath);

    CabError error_{};
    CabDecoder* decoder_ = nullptr;
    Context* context_;
    bool failed_ = false;
};

// The modification time of a file dated with MS-DOS fields (taken as UTC).
void SetStoredTime(const std::filesystem::path& path, uint16_t date, uint16_t time);
