/*
 * Drives the cabinet decoder for extraction. Copy hands a cabinet name to CabDecoderCopy, with
 * Context::Notify as the notification routine and the Context as its user value. Notify filters
 * names, opens and closes outputs, and answers requests for the next cabinet. An output is either
 * a file under the output folder, dated from its stored fields, or a checksum-only stream whose
 * CRC and size are printed when it closes. ExtractSet follows the next-cabinet name that each Copy
 * records. ExtractInMemory registers a MemoryCabinet so that the decoder's open callback finds the
 * bytes. Failures, refusals and missing wanted names all come together in Result.
 */
#include "qbpack/cab_extract.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include "qbpack/cab_io.h"
#include "qbpack/errors.h"
#include "qbpack/safe_path.h"

namespace fs = std::filesystem;

namespace {

// How often a missing or wrong next cabinet is looked for again before the
// extraction gives up: the decoder itself asks for as long as it is answered.
constexpr int NextCabinetAttempts = 3;
// Caps the walk in ExtractSet at the largest count a 16-bit cabinet index allows.
constexpr int MaxCabinetsInSet = 65535;
// The size assumed for info->str1 when a corrected name is copied into it: up to 256 characters
// plus the terminator.
constexpr size_t NameBufferSize = 257;

// tm_year counts from 1900 and tm_mon from 0, which explains the 80 and the minus one; timegm and
// _mkgmtime read the fields as UTC and give -1 when they cannot convert them.
int64_t DosTimeToUnix(uint16_t date, uint16_t time)
{
    std::tm t{};
    t.tm_year = 80 + (date >> 9);
    t.tm_mon = ((date >> 5) & 0x0F) - 1;
    t.tm_mday = date & 0x1F;
    t.tm_hour = time >> 11;
    t.tm_min = (time >> 5) & 0x3F;
    t.tm_sec = (time & 0x1F) * 2;
#ifdef _WIN32
    return _mkgmtime(&t);
#else
    return timegm(&t);
#endif
}

std::string Lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Finds `name` in `folder`, ignoring case as Windows would.
std::optional<std::string> FindIgnoringCase(const fs::path& folder, const std::string& name)
{
    // The exact name is tried first; otherwise the first entry, in iteration order, whose
    // lowercased name matches wins. A folder that cannot be read leaves the loop empty, so none is
    // returned.
    std::error_code ec;
    const fs::path where = folder.empty() ? fs::path(".") : folder;
    if (fs::exists(where / name, ec))
        return name;
    for (const auto& entry : fs::directory_iterator(where, ec)) {
        const std::string candidate = entry.path().filename().string();
        if (Lower(candidate) == Lower(name))
            return candidate;
    }
    return std::nullopt;
}

}

// State shared by the notification routine and CabExtractor across every Copy: counters and found
// names build up over all calls, while firstCabinetSeen, nextCabinet and the error are reset by
// each Copy.
struct CabExtractor::Context {
    ExtractOptions options;
    std::set<std::string> found;
    int refused = 0;
    int failedAttempts = 0;
    bool followSets = true;
    bool firstCabinetSeen = false;
    std::string nextCabinet; // the next cabinet named by the cabinet copied
    fs::path writing;        // the file being written, removed if the copy fails
    uint64_t files = 0;
    uint64_t bytes = 0;

    static Context& Of(CabNotifyInfo* info) { return *static_cast<Context*>(info->userValue); }

    // A stored "a\b.txt" matches a wanted "a/b.txt" through the slashed form; the matched spelling
    // goes into found, so Result can name wanted entries that never appeared.
    bool Selected(const std::string& stored)
    {
        if (options.wanted.empty())
            return true;
        std::string slashed = stored;
        std::replace(slashed.begin(), slashed.end(), '\\', '/');
        for (const std::string& candidate : {stored, slashed}) {
            if (options.wanted.count(candidate)) {
                found.insert(candidate);
                return true;
            }
        }
        return false;
    }

    // Returning 0 skips the entry, just as for an unselected one; a failed create hands -1 back to
    // the decoder unchanged.
    intptr_t OpenOutput(const std::string& stored)
    {
        if (options.checksumOnly)
            return CabIoChecksumOutput();
        // Names that would leave the output folder are refused and counted; this makes Result fail
        // but does not stop the extraction.
        const std::optional<fs::path> relative = SafeRelativePath(stored);
        if (!relative) {
            std::fprintf(stderr, "qbpack: refusing '%s': the name would leave the output folder\n", stored.c_str());
            ++refused;
            return 0;
        }
        const fs::path path = options.outputDir / *relative;
        std::error_code ec;
        // Errors are ignored here, so a parent folder that could not be made shows up as the
        // create below failing.
        fs::create_directories(path.parent_path(), ec);
        const intptr_t handle = CabIoCreateOutput(path);
        if (handle == -1)
            std::fprintf(stderr, "qbpack: %s: cannot create\n", path.string().c_str());
        else
            writing = path;
        return handle;
    }

    // The file is counted even when its close fails; the stored time is set only after a
    // successful close of a real file, and clearing writing keeps Copy's failure cleanup from
    // deleting a finished file.
    intptr_t CloseOutput(CabNotifyInfo* info)
    {
        CabStream* s = CabIoStream(info->fileHandle);
        if (options.checksumOnly)
            std::printf("%08" PRIX32 "  %10" PRIu64 "  %s\n", s->crc, s->written, info->str1);
        ++files;
        bytes += s->written;
        const bool closed = CabIoClose(info->fileHandle) == 0;
        if (!options.checksumOnly && closed) {
            SetStoredTime(writing, info->date, info->time);
            writing.clear();
        }
        return closed ? 1 : 0;
    }

    // Returns -1 to refuse and 0 to let the decoder try the name in str1. A request without an
    // error resets the count, and the third failed request in a row gives up with a message.
    intptr_t NextCabinet(CabNotifyInfo* info)
    {
        if (!followSets)
            return -1;
        if (info->errorCode == CabErrNone) {
            failedAttempts = 0;
        } else if (++failedAttempts >= NextCabinetAttempts) {
            std::fprintf(stderr, "qbpack: cannot open the next cabinet '%s': %s (%d)\n", info->str1,
                         CabErrorName(info->errorCode), info->errorCode);
            return -1;
        }
        // Replaces str1 with the spelling found on disk in the folder str3, so a set stored with
        // different letter case is still found.
        if (auto actual = FindIgnoringCase(info->str3, info->str1)) {
            if (actual->size() < NameBufferSize)
                std::strcpy(info->str1, actual->c_str());
        }
        return 0;
    }

    static intptr_t Notify(int type, CabNotifyInfo* info)
    {
        Context& c = Of(info);
        switch (type) {
        case CabNotifyCabinetInfo:
            // Only the first cabinet-info of each Copy is kept, and its str1 is taken as the name
            // of the cabinet that follows.
            if (!c.firstCabinetSeen) {
                c.firstCabinetSeen = true;
                c.nextCabinet = info->str1;
            }
            return 0;
        case CabNotifyCopyFile:
            return c.Selected(info->str1) ? c.OpenOutput(info->str1) : 0;
        case CabNotifyCloseFile:
            return c.CloseOutput(info);
        case CabNotifyNextCabinet:
            return c.NextCabinet(info);
        default:
            return 0;
        }
    }
};

void SetStoredTime(const fs::path& path, uint16_t date, uint16_t time)
{
    const int64_t seconds = DosTimeToUnix(date, time);
    if (seconds < 0)
        return;
    std::error_code ec;
    const std::chrono::sys_seconds systemTime{std::chrono::seconds(seconds)};
    fs::last_write_time(path, fs::file_time_type::clock::from_sys(systemTime), ec);
}

// context_ is freed by hand before the throw, because a destructor does not run when its
// constructor throws.
CabExtractor::CabExtractor(ExtractOptions options) : context_(new Context{})
{
    context_->options = std::move(options);
    decoder_ = CreatePackDecoder(&error_);
    if (!decoder_) {
        delete context_;
        throw PackError(std::string("cannot create the decoder: ") + CabErrorName(error_.code));
    }
}

CabExtractor::~CabExtractor()
{
    CabDecoderDestroy(decoder_);
    delete context_;
}

uint64_t CabExtractor::files() const
{
    return context_->files;
}

uint64_t CabExtractor::bytes() const
{
    return context_->bytes;
}

bool CabExtractor::Copy(const std::string& name, const std::string& prefix, const std::string& shownPath)
{
    // Clears what the previous Copy left, so an empty nextCabinet afterwards means this cabinet
    // named no successor.
    context_->firstCabinetSeen = false;
    context_->nextCabinet.clear();
    error_ = CabError{};
    if (CabDecoderCopy(decoder_, name.c_str(), prefix.c_str(), 0, Context::Notify, nullptr, context_))
        return true;
    std::fprintf(stderr, "qbpack: %s: %s (%d)\n", shownPath.c_str(), CabErrorName(error_.code), error_.code);
    // Removes the file that was open when the decoder failed, so no cut-off output remains;
    // failed_ stays set for Result.
    if (!context_->writing.empty()) {
        std::error_code ec;
        fs::remove(context_->writing, ec);
        context_->writing.clear();
    }
    failed_ = true;
    return false;
}

bool CabExtractor::ExtractSet(const fs::path& firstCabinet)
{
    const fs::path folder = firstCabinet.parent_path();
    // The decoder opens each cabinet as prefix plus name, so a cabinet in the working folder gets
    // an empty prefix.
    const std::string prefix = folder.empty() ? "" : folder.string() + "/";
    context_->followSets = true;
    std::set<std::string> visited;
    fs::path current = firstCabinet;
    for (int n = 0; n < MaxCabinetsInSet; ++n) {
        const std::string name = current.filename().string();
        // Names are compared lowercased, so a chain that loops back to a cabinet already copied
        // ends there as a success.
        if (!visited.insert(Lower(name)).second)
            return true;
        if (!Copy(name, prefix, (folder / name).string()))
            return false;
        if (context_->nextCabinet.empty())
            return true;
        // A next cabinet that is named but not found in the folder fails the set; a name that is
        // found is matched ignoring case.
        const std::optional<std::string> next = FindIgnoringCase(folder, context_->nextCabinet);
        if (!next) {
            std::fprintf(stderr, "qbpack: the next cabinet '%s' is missing\n", context_->nextCabinet.c_str());
            failed_ = true;
            return false;
        }
        current = folder / *next;
    }
    return true;
}

bool CabExtractor::ExtractInMemory(const std::string& label, const Bytes& cabinet)
{
    // The leading byte 1 keeps the key apart from the names of real files. registered lives until
    // Copy returns, and with followSets off every request for a next cabinet is refused.
    const std::string name = "\x01" + label; // cannot clash with a file name
    const MemoryCabinet registered(name, cabinet);
    context_->followSets = false;
    return Copy(name, "", label);
}

// Fails when any Copy failed, any name was refused, or any wanted name was never met; each missing
// name is reported.
int CabExtractor::Result()
{
    bool ok = !failed_ && context_->refused == 0;
    for (const std::string& w : context_->options.wanted) {
        if (!context_->found.count(w)) {
            std::fprintf(stderr, "qbpack: '%s' is not there\n", w.c_str());
            ok = false;
        }
    }
    return ok ? 0 : ExitFailure;
}
