/*
 * Turns command-line paths into the list of files a cabinet stores. Plain files keep their own
 * names, and folders are walked recursively in byte order of names, with stored names joined by
 * backslashes. Describe checks, sizes and dates each file, and the finished list is rejected when
 * two stored names differ only in case. ReadInput later rereads each file's bytes against the size
 * recorded here.
 */
#include "qbpack/input_files.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>

#include "qbpack/errors.h"

namespace fs = std::filesystem;

namespace {

constexpr int DosFirstYear = 1980;
constexpr int DosLastYear = 2107;

constexpr const char* ReservedDeviceNames[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
                                               "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
                                               "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

std::string Upper(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Checks one name between backslashes; since StoredNameProblem splits only on backslashes, a '/'
// inside a piece is refused here rather than treated as a separator.
std::optional<std::string> ComponentProblem(const std::string& part)
{
    if (part.empty())
        return "it has an empty folder name";
    if (part == "." || part == "..")
        return "it has a '" + part + "' folder";
    for (char c : part) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F)
            return "it holds a control character";
        if (u >= 0x80)
            return "it holds non-ASCII characters, which the stub would create in the system's code page";
        if (std::string("<>:\"/|?*").find(c) != std::string::npos)
            return std::string("it holds '") + c + "', which Windows does not allow in names";
    }
    if (part.back() == '.' || part.back() == ' ')
        return "a name ending in a dot or a space cannot be created on Windows";
    // The device check uses the text before the first dot, upper-cased, so "nul.txt" and
    // "Com1.log" are refused as well as "CON".
    const std::string base = Upper(part.substr(0, part.find('.')));
    for (const char* device : ReservedDeviceNames) {
        if (base == device)
            return "'" + part + "' is a device name on Windows";
    }
    return std::nullopt;
}

int64_t ModificationSeconds(const fs::path& path)
{
    const auto when = fs::last_write_time(path);
    const auto system = std::chrono::file_clock::to_sys(when);
    return std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
}

bool ReadOnlyOnDisk(const fs::path& path)
{
    const fs::perms p = fs::status(path).permissions();
    // Only the owner's write bit counts: a file its owner cannot write is marked read-only, and
    // other permission bits are ignored.
    return (p & fs::perms::owner_write) == fs::perms::none;
}

InputFile Describe(const fs::path& path, const std::string& storedName, const InputOptions& options)
{
    if (auto problem = StoredNameProblem(storedName))
        throw PackError(path.string() + ": cannot be stored as '" + storedName + "': " + *problem);
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec)
        throw PackError(path.string() + ": " + ec.message());
    if (!fs::is_regular_file(status))
        throw PackError(path.string() + ": not a regular file");
    InputFile f;
    f.path = path;
    f.storedName = storedName;
    f.size = fs::file_size(path, ec);
    if (ec)
        throw PackError(path.string() + ": " + ec.message());
    // The largest accepted size is 4294967295 bytes, matching the 32-bit size of a cabinet entry.
    if (f.size > 0xFFFFFFFFull)
        throw PackError(path.string() + ": a cabinet holds files of up to 4 GB - 1 bytes");
    ToDosTime(options.epoch ? *options.epoch : ModificationSeconds(path), &f.date, &f.time);
    if (ReadOnlyOnDisk(path))
        f.attributes |= AttributeReadOnly;
    return f;
}

void WalkFolder(const fs::path& root, const fs::path& folder, const std::string& prefix, const InputOptions& options,
                std::vector<InputFile>& out)
{
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(*it);
    if (ec)
        throw PackError(folder.string() + ": " + ec.message());
    // Byte order of the names, so that every system walks alike.
    std::sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
        return a.path().filename().string() < b.path().filename().string();
    });
    for (const fs::directory_entry& entry : entries) {
        const std::string name = entry.path().filename().string();
        // Names nest with a backslash: file b in folder a under the walked root is stored as
        // "a\b", and the root's own name is left out.
        const std::string stored = prefix.empty() ? name : prefix + "\\" + name;
        // is_directory follows links, so this test must come before the one below, which would
        // otherwise descend into the linked folder.
        if (entry.is_symlink(ec) && entry.is_directory(ec))
            throw PackError(entry.path().string() + ": a link to a folder is not followed");
        if (entry.is_directory(ec))
            WalkFolder(root, entry.path(), stored, options, out);
        else
            out.push_back(Describe(entry.path(), stored, options));
    }
}

}

std::optional<std::string> StoredNameProblem(const std::string& name)
{
    if (name.empty())
        return "the name is empty";
    if (name.size() > MaxStoredName)
        return "it is " + std::to_string(name.size()) + " bytes long, over the limit of 255";
    // "C:x" and "\x" are refused before the piece checks; the latter would otherwise be reported
    // only as an empty folder name.
    if (name.size() >= 2 && name[1] == ':')
        return "it names a drive";
    if (name[0] == '\\')
        return "it starts with a separator";
    // On the last piece end is npos and substr takes the rest, so "a\b" checks "a" then "b", and a
    // trailing backslash leaves an empty last piece that is refused.
    size_t start = 0;
    for (;;) {
        const size_t end = name.find('\\', start);
        if (auto problem = ComponentProblem(name.substr(start, end - start)))
            return problem;
        if (end == std::string::npos)
            return std::nullopt;
        start = end + 1;
    }
}

void ToDosTime(int64_t seconds, uint16_t* date, uint16_t* time)
{
    using namespace std::chrono;
    const sys_seconds moment{std::chrono::seconds(seconds)};
    const sys_days day = floor<days>(moment);
    year_month_day ymd{day};
    hh_mm_ss<std::chrono::seconds> clock{moment - day};
    int year = static_cast<int>(ymd.year());
    // Earlier times clamp to 1 January 1980 at midnight: year offset 0, month 1, day 1.
    if (year < DosFirstYear) {
        *date = 1 << 5 | 1;
        *time = 0;
        return;
    }
    // Later times clamp to 31 December 2107, 23:59:58; the seconds field counts pairs, so 29
    // stands for 58.
    if (year > DosLastYear) {
        *date = static_cast<uint16_t>((DosLastYear - DosFirstYear) << 9 | 12 << 5 | 31);
        *time = static_cast<uint16_t>(23 << 11 | 59 << 5 | 29);
        return;
    }
    *date = static_cast<uint16_t>((year - DosFirstYear) << 9 | static_cast<unsigned>(ymd.month()) << 5 |
                                  static_cast<unsigned>(ymd.day()));
    *time = static_cast<uint16_t>(clock.hours().count() << 11 | clock.minutes().count() << 5 |
                                  clock.seconds().count() / 2);
}

std::optional<int64_t> SourceDateEpoch()
{
    const char* value = std::getenv("SOURCE_DATE_EPOCH");
    if (!value || !*value)
        return std::nullopt;
    char* end = nullptr;
    const long long seconds = std::strtoll(value, &end, 10);
    // Trailing text such as "12s" or a negative number is a usage error, while an unset or empty
    // variable means no epoch at all.
    if (*end != '\0' || seconds < 0)
        throw PackError(std::string("SOURCE_DATE_EPOCH: not a number of seconds: '") + value + "'", ExitUsage);
    return seconds;
}

std::vector<InputFile> CollectInputs(const std::vector<std::string>& inputs, const InputOptions& options)
{
    std::vector<InputFile> files;
    for (const std::string& input : inputs) {
        const fs::path path(input);
        std::error_code ec;
        const fs::file_status status = fs::status(path, ec);
        // A missing path comes back as a not-found status with no error code, hence the separate
        // exists test and its own message.
        if (ec || !fs::exists(status))
            throw PackError(input + ": " + (ec ? ec.message() : "no such file or folder"));
        if (fs::is_directory(status))
            WalkFolder(path, path, "", options, files);
        else
            files.push_back(Describe(path, path.filename().string(), options));
    }
    // Windows compares names without regard to case: two such names would
    // overwrite each other.
    std::map<std::string, const InputFile*> seen;
    for (const InputFile& f : files) {
        // Keys are upper-cased names, so "Readme.txt" and "README.TXT" collide and the error names
        // both source paths; the stored pointers stay valid because files is no longer changed.
        auto [it, inserted] = seen.emplace(Upper(f.storedName), &f);
        if (!inserted)
            throw PackError(f.path.string() + ": cannot be stored as '" + f.storedName + "': " +
                            it->second->path.string() + " is stored under the same name");
    }
    return files;
}

Bytes ReadInput(const InputFile& file)
{
    Bytes bytes = ReadWholeFile(file.path);
    // Compares against the size Describe recorded, so a file that grew or shrank since collection
    // stops the run.
    if (bytes.size() != file.size)
        throw PackError(file.path.string() + ": changed while the package was made");
    return bytes;
}
