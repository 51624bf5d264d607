#include "qbpack/cab_command.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>

#include "qbpack/arguments.h"
#include "qbpack/cab_directory.h"
#include "qbpack/cab_io.h"
#include "qbpack/errors.h"
#include "qbpack/file_util.h"
#include "qbpack/safe_path.h"

namespace fs = std::filesystem;

const char CabHelp[] =
    "usage: qbpack cab list CAB\n"
    "       qbpack cab extract CAB [-d DIR] [NAME...]\n"
    "       qbpack cab test CAB\n"
    "\n"
    "Reads plain cabinet files with Quillbox's own decoder.\n"
    "\n"
    "  list      the header fields, the folders, and one line per file\n"
    "  extract   writes the files under DIR (default: the current folder) with\n"
    "            their stored folder names, dates and times; with NAMEs, only\n"
    "            those files. A set of cabinets is followed from CAB on, the\n"
    "            next cabinets being looked for beside CAB. Names that would\n"
    "            leave DIR are refused.\n"
    "  test      decodes every file without writing and prints its CRC-32\n"
    "\n"
    "Exit codes: 0 success, 1 a damaged cabinet or a refused file, 2 usage.\n";

namespace {

// How often a missing or wrong next cabinet is looked for again before the
// extraction gives up.
constexpr int NextCabinetAttempts = 3;
constexpr int MaxCabinetsInSet = 65535;

struct CopyContext {
    fs::path outputDir;
    bool checksumOnly = false;
    std::set<std::string> wanted;
    std::set<std::string> found;
    int refused = 0;
    int failedAttempts = 0;
    bool gaveUpOnNext = false;
    bool firstCabinetSeen = false;
    std::string nextCabinet; // the set's next cabinet named by the cabinet copied
    fs::path writing;        // the file being written, removed if the copy fails
};

CopyContext& Context(CabNotifyInfo* info)
{
    return *static_cast<CopyContext*>(info->userValue);
}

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

void SetModificationTime(const fs::path& path, uint16_t date, uint16_t time)
{
    const int64_t seconds = DosTimeToUnix(date, time);
    if (seconds < 0)
        return;
    std::error_code ec;
    const std::chrono::sys_seconds systemTime{std::chrono::seconds(seconds)};
    fs::last_write_time(path, fs::file_time_type::clock::from_sys(systemTime), ec);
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
    std::error_code ec;
    if (fs::exists(folder / name, ec))
        return name;
    for (const auto& entry : fs::directory_iterator(folder.empty() ? "." : folder, ec)) {
        const std::string candidate = entry.path().filename().string();
        if (Lower(candidate) == Lower(name))
            return candidate;
    }
    return std::nullopt;
}

bool Selected(CopyContext& c, const std::string& stored)
{
    if (c.wanted.empty())
        return true;
    std::string slashed = stored;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    for (const std::string& candidate : {stored, slashed}) {
        if (c.wanted.count(candidate)) {
            c.found.insert(candidate);
            return true;
        }
    }
    return false;
}

intptr_t OpenOutput(CopyContext& c, const std::string& stored)
{
    if (c.checksumOnly)
        return CabIoChecksumOutput();
    const std::optional<fs::path> relative = SafeRelativePath(stored);
    if (!relative) {
        std::fprintf(stderr, "qbpack: refusing '%s': the name would leave the output folder\n", stored.c_str());
        ++c.refused;
        return 0;
    }
    const fs::path path = c.outputDir / *relative;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    const intptr_t handle = CabIoCreateOutput(path);
    if (handle == -1)
        std::fprintf(stderr, "qbpack: %s: cannot create\n", path.string().c_str());
    else
        c.writing = path;
    return handle;
}

intptr_t CloseOutput(CopyContext& c, CabNotifyInfo* info)
{
    CabStream* s = CabIoStream(info->fileHandle);
    if (c.checksumOnly)
        std::printf("%08" PRIX32 "  %10" PRIu64 "  %s\n", s->crc, s->written, info->str1);
    const bool closed = CabIoClose(info->fileHandle) == 0;
    if (!c.checksumOnly && closed) {
        SetModificationTime(c.writing, info->date, info->time);
        c.writing.clear();
    }
    return closed ? 1 : 0;
}

intptr_t FindNextCabinet(CopyContext& c, CabNotifyInfo* info)
{
    if (info->errorCode == CabErrNone) {
        c.failedAttempts = 0;
    } else if (++c.failedAttempts >= NextCabinetAttempts) {
        std::fprintf(stderr, "qbpack: cannot open the next cabinet '%s': %s (%d)\n", info->str1,
                     CabErrorName(info->errorCode), info->errorCode);
        c.gaveUpOnNext = true;
        return -1;
    }
    if (auto actual = FindIgnoringCase(info->str3, info->str1)) {
        if (actual->size() < 257)
            std::strcpy(info->str1, actual->c_str());
    }
    return 0;
}

intptr_t Notify(int type, CabNotifyInfo* info)
{
    CopyContext& c = Context(info);
    switch (type) {
    case CabNotifyCabinetInfo:
        if (!c.firstCabinetSeen) {
            c.firstCabinetSeen = true;
            c.nextCabinet = info->str1;
        }
        return 0;
    case CabNotifyPartialFile:
        return 0;
    case CabNotifyCopyFile:
        return Selected(c, info->str1) ? OpenOutput(c, info->str1) : 0;
    case CabNotifyCloseFile:
        return CloseOutput(c, info);
    case CabNotifyNextCabinet:
        return FindNextCabinet(c, info);
    default:
        return 0;
    }
}

int Decode(const std::string& cabinet, CopyContext& c)
{
    CabError error{};
    CabDecoder* decoder = CreatePackDecoder(&error);
    if (!decoder)
        throw PackError(std::string("cannot create the decoder: ") + CabErrorName(error.code));

    fs::path current = cabinet;
    const fs::path folder = current.parent_path();
    std::string prefix = folder.empty() ? "" : folder.string() + "/";
    std::set<std::string> visited;
    bool ok = true;
    for (int n = 0; n < MaxCabinetsInSet; ++n) {
        const std::string name = current.filename().string();
        if (!visited.insert(Lower(name)).second)
            break;
        c.firstCabinetSeen = false;
        c.nextCabinet.clear();
        if (!CabDecoderCopy(decoder, name.c_str(), prefix.c_str(), 0, Notify, nullptr, &c)) {
            std::fprintf(stderr, "qbpack: %s: %s (%d)\n", (folder / name).string().c_str(), CabErrorName(error.code),
                         error.code);
            if (!c.writing.empty()) {
                std::error_code ec;
                fs::remove(c.writing, ec);
            }
            ok = false;
            break;
        }
        if (c.nextCabinet.empty())
            break;
        const std::optional<std::string> next = FindIgnoringCase(folder, c.nextCabinet);
        if (!next) {
            std::fprintf(stderr, "qbpack: the next cabinet '%s' is missing\n", c.nextCabinet.c_str());
            ok = false;
            break;
        }
        current = folder / *next;
    }
    CabDecoderDestroy(decoder);

    for (const std::string& w : c.wanted) {
        if (!c.found.count(w)) {
            std::fprintf(stderr, "qbpack: '%s' is not in the cabinet\n", w.c_str());
            ok = false;
        }
    }
    return ok && c.refused == 0 ? 0 : ExitFailure;
}

int ListCabinet(const std::string& path)
{
    const Bytes bytes = ReadWholeFile(path);
    std::string why;
    const std::optional<CabDirectory> d = ReadCabDirectory(bytes.data(), bytes.size(), &why);
    if (!d)
        throw PackError(path + ": " + why);
    std::printf("cabinet %s\n", path.c_str());
    std::printf("  version %u.%u, size %" PRIu32 ", set id 0x%04X, index %u, flags 0x%04X\n", d->versionMajor,
                d->versionMinor, d->cabinetSize, d->setId, d->cabinetIndex, d->flags);
    if (d->flags & 4)
        std::printf("  reserve: header %u, folder %u, data %u bytes\n", d->headerReserve, d->folderReserve,
                    d->dataReserve);
    if (d->flags & 1)
        std::printf("  previous cabinet '%s' (disk '%s')\n", d->previousCabinet.c_str(), d->previousDisk.c_str());
    if (d->flags & 2)
        std::printf("  next cabinet '%s' (disk '%s')\n", d->nextCabinet.c_str(), d->nextDisk.c_str());
    for (size_t i = 0; i < d->folders.size(); ++i) {
        const CabFolderInfo& f = d->folders[i];
        std::printf("  folder %zu: %s (0x%04X), %u blocks at %" PRIu32 "\n", i, MethodName(f.typeCompress).c_str(),
                    f.typeCompress, f.blockCount, f.dataOffset);
    }
    std::printf("  %u files:\n", static_cast<unsigned>(d->files.size()));
    std::printf("  %10s  %-10s  %-8s  %-6s  %-6s  %s\n", "size", "date", "time", "attr", "folder", "name");
    for (const CabFileInfo& f : d->files) {
        char folder[16];
        if (f.folder >= 0xFFFD)
            std::snprintf(folder, sizeof folder, "0x%04X", f.folder);
        else
            std::snprintf(folder, sizeof folder, "%u", f.folder);
        std::printf("  %10" PRIu32 "  %s  %s  0x%04X  %-6s  %s\n", f.size, DosDateText(f.date).c_str(),
                    DosTimeText(f.time).c_str(), f.attributes, folder, f.name.c_str());
    }
    return 0;
}

}

int RunCabCommand(const std::vector<std::string>& args)
{
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        std::fputs(CabHelp, args.empty() ? stderr : stdout);
        return args.empty() ? ExitUsage : 0;
    }
    const std::string& verb = args[0];
    Arguments rest(std::vector<std::string>(args.begin() + 1, args.end()));
    std::string cabinet;
    CopyContext context;
    context.outputDir = ".";
    while (!rest.done()) {
        std::string name, inlineValue;
        const bool hasInline = SplitInlineValue(rest.take(), &name, &inlineValue);
        if (verb == "extract" && (name == "-d" || name == "--dir"))
            context.outputDir = rest.value(name, inlineValue, hasInline);
        else if (!name.empty() && name[0] == '-' && name != "-")
            UsageError("cab " + verb + ": unknown option '" + name + "'");
        else if (cabinet.empty())
            cabinet = name;
        else if (verb == "extract")
            context.wanted.insert(name);
        else
            UsageError("cab " + verb + ": one cabinet only");
    }
    if (cabinet.empty())
        UsageError("cab " + verb + ": which cabinet? (see qbpack cab --help)");

    if (verb == "list")
        return ListCabinet(cabinet);
    if (verb == "test") {
        context.checksumOnly = true;
        return Decode(cabinet, context);
    }
    if (verb == "extract")
        return Decode(cabinet, context);
    UsageError("cab: unknown command '" + verb + "' (list, extract or test)");
}
