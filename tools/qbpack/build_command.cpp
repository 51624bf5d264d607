/*
 * Implements qbpack build, which turns command-line and project-file options into a BuildOptions
 * and then assembles a package from the stub's PE image, a header of setting records, and the
 * cabinets. ParseBuildOptions first applies every --config project file through ApplyConfig, using
 * the same OptionSpecs table as the command line, and then applies the command line over it.
 * RunBuildCommand then locates the stub, collects the inputs, builds the records with
 * SettingRecords, and writes cabinets through the cab writer. It scrambles those cabinets when a
 * password is set, records their sizes and CRCs, and writes the result through AtomicOutput. Every
 * refusal is thrown as PackError or raised through UsageError, and the output is committed only
 * after the whole package has been written.
 */
#include "qbpack/build_command.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "extract/crc32.h"
#include "extract/password.h"
#include "qbpack/arguments.h"
#include "qbpack/cab_writer.h"
#include "qbpack/config_file.h"
#include "qbpack/errors.h"
#include "qbpack/file_util.h"
#include "qbpack/input_files.h"
#include "qbpack/package_writer.h"
#include "qbpack/pe_image.h"
#include "qbpack/progress.h"
#include "startup/package_format.h"
#include "startup/szdd.h"

namespace fs = std::filesystem;

// Holds argv[0] as the header describes; FindStub looks for qbstub.exe in its folder and falls
// back to /proc/self/exe when it has no folder part.
std::string ProgramPath;

// RunBuildCommand prints this for --help or -h given as the first argument; the option names it
// lists are parsed through OptionSpecs, not through this text.
const char BuildHelp[] =
    "usage: qbpack build [options] -o OUT.exe INPUT...\n"
    "\n"
    "Makes a self-extracting package of the files and folders given. A folder's\n"
    "files are stored under their names relative to it, walked in sorted order.\n"
    "\n"
    "  -o, --output PATH          the package to write\n"
    "  --stub PATH                the stub (default: qbstub.exe beside qbpack, or\n"
    "                             the one the build tree made; QBPACK_STUB also works)\n"
    "  --config FILE              read options from FILE's [package] section\n"
    "                             (key=value, keys as the long options, files=INPUT);\n"
    "                             the command line wins\n"
    "\n"
    "Compression and layout:\n"
    "  --method M                 none, mszip[:LEVEL 1-9] (default mszip:6) or\n"
    "                             quantum[:BITS 10-21]\n"
    "  --max-cabinet-size BYTES   spread the files over cabinets of at most BYTES\n"
    "  --folder-size BYTES        start a new folder after BYTES of input\n"
    "  --cab FILE                 also attach a ready-made cabinet (repeatable)\n"
    "  --no-crc                   write no CRC table (cabinets checked by size only)\n"
    "\n"
    "What the user sees:\n"
    "  --title TEXT               caption of every window and message\n"
    "  --prompt TEXT              a Yes/No question asked before anything else\n"
    "  --welcome FILE             welcome text (plain or RTF)\n"
    "  --welcome-page             show the welcome page with its default text\n"
    "  --skip-welcome             leave the welcome page out\n"
    "  --license FILE             licence text (plain or RTF) the user must accept\n"
    "  --language FILE.ini        texts of the stub in another language\n"
    "  --password TEXT            ask for a password; the cabinets are scrambled\n"
    "                             with it (a deterrent, not encryption)\n"
    "  --password-file FILE       the same, the password read from FILE's first line\n"
    "\n"
    "Where the files go and what runs:\n"
    "  --dest FOLDER              destination folder; %N% stands for a known folder\n"
    "                             (%1% program files, %2% common files, %3% Windows,\n"
    "                             %4% system, %5% Windows\\SYSTEM32, %6% temporary)\n"
    "  --keep-tree                extracted files keep their folder names\n"
    "  --run COMMAND              command started after extraction\n"
    "  --args TEXT                arguments for that command\n"
    "  --show MODE                window of the command: normal, min, max or inherit\n"
    "  --extension FILE.dll       an extension DLL loaded by the stub\n"
    "  --extension-exports LIST   its exports to call: startup,unpack,shutdown\n"
    "                             (without it the DLL is loaded, nothing called)\n"
    "\n"
    "Reproducible output:\n"
    "  --epoch SECONDS            date every file with this time (also\n"
    "                             SOURCE_DATE_EPOCH); else modification times\n"
    "  --quiet                    no progress bar and no summary\n"
    "\n"
    "Raw records (for tests and power users), written after the others:\n"
    "  --tag N:TEXT, --tag-file N:FILE (tags 0-127), --tag-byte N:VALUE (128-255)\n";

namespace {

// Inputs totalling more than 4 << 20 = 4194304 bytes (4 MiB) show a progress bar; smaller builds
// finish without one.
constexpr uint64_t ProgressThreshold = 4u << 20;

struct ShowMode {
    const char* name;
    uint8_t value;
};
// Maps each --show name to the byte stored under TagLaunchShowMode; ParseShowMode compares names
// exactly, so "Max" is refused.
constexpr ShowMode ShowModes[] = {{"normal", 0}, {"min", 1}, {"max", 2}, {"inherit", 3}};

struct ExportName {
    const char* name;
    uint8_t flag;
};
// Each --extension-exports name sets one flag bit, and the bits of all names given are OR-ed into
// the byte stored under TagExtensionEntries.
constexpr ExportName ExportNames[] = {
    {"startup", EntryPackageStartup}, {"unpack", EntryUnpackFile}, {"shutdown", EntryPackageShutdown}};

// Collects everything parsed from project files and the command line. Optional fields left unset
// write no record, and rawRecords are appended after every generated setting record.
struct BuildOptions {
    std::string stub;
    std::string output;
    std::vector<std::string> inputs;
    std::vector<std::string> cabinets;
    std::optional<std::string> title, prompt, licenseFile, run, args, dest, welcomeFile, languageFile, extensionFile;
    std::optional<std::string> password;
    std::optional<uint8_t> extensionEntries;
    std::optional<uint8_t> show;
    bool keepTree = false, skipWelcome = false, noCrc = false, welcomePage = false, quiet = false;
    MethodChoice method;
    std::optional<uint64_t> maxCabinetSize, folderSize;
    std::optional<int64_t> epoch;
    std::vector<HeaderRecord> rawRecords;
};

// Refuses a text or payload longer than MaxTextPayload, the most one header record holds; the
// message names the option or file.
void CheckTextLimit(const std::string& what, size_t size)
{
    if (size > MaxTextPayload)
        throw PackError(what + ": " + std::to_string(size) + " bytes is over the limit of 65535");
}

// Splits at the first colon only, so "--tag 5:a:b" gives tag 5 and text "a:b". ParseNumber keeps
// the tag within [low, high], and every range used here lies within 0-255, so the narrowing to
// uint8_t keeps its value.
std::pair<uint8_t, std::string> SplitTag(const std::string& option, const std::string& value, long low, long high)
{
    const size_t colon = value.find(':');
    if (colon == std::string::npos)
        UsageError(option + " expects N:VALUE, not '" + value + "'");
    const long tag = ParseNumber(value.substr(0, colon), low, high, option + " tag");
    return {static_cast<uint8_t>(tag), value.substr(colon + 1)};
}

// Names are compared exactly against ShowModes; UsageError is reached only when none matches.
uint8_t ParseShowMode(const std::string& name)
{
    for (const ShowMode& m : ShowModes) {
        if (name == m.name)
            return m.value;
    }
    UsageError("--show: expected normal, min, max or inherit, not '" + name + "'");
}

// Parses a list such as "startup,shutdown" into OR-ed flag bits. An empty list, a doubled comma or
// a trailing comma each yields an empty piece, and that piece is refused as unknown. A name given
// twice is harmless, since OR-ing a bit again changes nothing.
uint8_t ParseExports(const std::string& list)
{
    uint8_t flags = 0;
    size_t start = 0;
    while (start <= list.size()) {
        const size_t comma = list.find(',', start);
        // When no comma follows, comma - start is huge, so substr takes the rest of the string as
        // the last name.
        const std::string name = list.substr(start, comma - start);
        bool known = false;
        for (const ExportName& e : ExportNames) {
            if (name == e.name) {
                flags |= e.flag;
                known = true;
            }
        }
        if (!known)
            UsageError("--extension-exports: expected startup, unpack and/or shutdown, not '" + name + "'");
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return flags;
}

uint64_t ParseSize(const std::string& option, const std::string& text)
{
    // Sizes run from 1 to 0x7FFFFFFF bytes; zero is refused instead of meaning "no limit".
    return static_cast<uint64_t>(ParseNumber(text, 1, 0x7FFFFFFF, option));
}

// Uses the file's bytes up to the first CR or LF, so "secret\r\n" gives "secret". A file with no
// line break is used whole, and an empty first line gives an empty password, which RunBuildCommand
// refuses.
std::string ReadPasswordFile(const std::string& path)
{
    const Bytes bytes = ReadWholeFile(path);
    std::string text(bytes.begin(), bytes.end());
    const size_t end = text.find_first_of("\r\n");
    return end == std::string::npos ? text : text.substr(0, end);
}

// One option: how it reads its value into the options. The same table serves
// the command line ("--name") and project files ("name=").
struct OptionSpec {
    const char* name;
    bool takesValue;
    bool isPath; // relative to the project file when read from one
    void (*apply)(BuildOptions&, const std::string&);
};

// FindOption matches names exactly, so the order of this table does not matter. An option given
// twice keeps its last value, except cab and the tag options, which append.
const OptionSpec OptionSpecs[] = {
    {"stub", true, true, [](BuildOptions& o, const std::string& v) { o.stub = v; }},
    {"output", true, true, [](BuildOptions& o, const std::string& v) { o.output = v; }},
    {"cab", true, true, [](BuildOptions& o, const std::string& v) { o.cabinets.push_back(v); }},
    {"title", true, false, [](BuildOptions& o, const std::string& v) { o.title = v; }},
    {"prompt", true, false, [](BuildOptions& o, const std::string& v) { o.prompt = v; }},
    {"license", true, true, [](BuildOptions& o, const std::string& v) { o.licenseFile = v; }},
    {"run", true, false, [](BuildOptions& o, const std::string& v) { o.run = v; }},
    {"args", true, false, [](BuildOptions& o, const std::string& v) { o.args = v; }},
    {"dest", true, false, [](BuildOptions& o, const std::string& v) { o.dest = v; }},
    {"welcome", true, true, [](BuildOptions& o, const std::string& v) { o.welcomeFile = v; }},
    {"language", true, true, [](BuildOptions& o, const std::string& v) { o.languageFile = v; }},
    {"extension", true, true, [](BuildOptions& o, const std::string& v) { o.extensionFile = v; }},
    {"extension-exports", true, false,
     [](BuildOptions& o, const std::string& v) { o.extensionEntries = ParseExports(v); }},
    {"password", true, false, [](BuildOptions& o, const std::string& v) { o.password = v; }},
    {"password-file", true, true, [](BuildOptions& o, const std::string& v) { o.password = ReadPasswordFile(v); }},
    {"keep-tree", false, false, [](BuildOptions& o, const std::string&) { o.keepTree = true; }},
    {"skip-welcome", false, false, [](BuildOptions& o, const std::string&) { o.skipWelcome = true; }},
    {"welcome-page", false, false, [](BuildOptions& o, const std::string&) { o.welcomePage = true; }},
    {"no-crc", false, false, [](BuildOptions& o, const std::string&) { o.noCrc = true; }},
    {"quiet", false, false, [](BuildOptions& o, const std::string&) { o.quiet = true; }},
    {"show", true, false, [](BuildOptions& o, const std::string& v) { o.show = ParseShowMode(v); }},
    {"method", true, false, [](BuildOptions& o, const std::string& v) { o.method = ParseMethod(v); }},
    {"max-cabinet-size", true, false,
     [](BuildOptions& o, const std::string& v) { o.maxCabinetSize = ParseSize("--max-cabinet-size", v); }},
    {"folder-size", true, false,
     [](BuildOptions& o, const std::string& v) { o.folderSize = ParseSize("--folder-size", v); }},
    {"epoch", true, false,
     [](BuildOptions& o, const std::string& v) { o.epoch = ParseNumber(v, 0, 0x7FFFFFFF, "--epoch"); }},
    {"tag", true, false,
     [](BuildOptions& o, const std::string& v) {
         // Tags 0-127 carry text, and each text is checked against the record limit before it is
         // stored.
         auto [tag, text] = SplitTag("--tag", v, 0, 127);
         CheckTextLimit("--tag " + std::to_string(tag), text.size());
         o.rawRecords.push_back(TextRecord(tag, text));
     }},
    {"tag-file", true, false,
     [](BuildOptions& o, const std::string& v) {
         auto [tag, file] = SplitTag("--tag-file", v, 0, 127);
         // The file name is used as given; unlike isPath entries it is never resolved against a
         // project file, and ApplyConfig refuses tag keys anyway.
         Bytes payload = ReadWholeFile(file);
         CheckTextLimit(file, payload.size());
         o.rawRecords.push_back({tag, std::move(payload)});
     }},
    {"tag-byte", true, false,
     [](BuildOptions& o, const std::string& v) {
         auto [tag, text] = SplitTag("--tag-byte", v, 128, 255);
         // Tags 128-255 carry a single byte, whose value is parsed separately as 0-255.
         o.rawRecords.push_back(ByteRecord(tag, static_cast<uint8_t>(ParseNumber(text, 0, 255, "--tag-byte value"))));
     }},
};

// Returns nullptr for an unknown name so that each caller can report the name in its own words.
const OptionSpec* FindOption(const std::string& name)
{
    for (const OptionSpec& spec : OptionSpecs) {
        if (name == spec.name)
            return &spec;
    }
    return nullptr;
}

// Applies the entries ReadConfigFile returns for path, in order. files= adds an input, password=
// and the tag keys are refused, path-valued keys are resolved against the file's folder, and
// switches take yes/no spellings.
void ApplyConfig(BuildOptions& o, const std::string& path)
{
    const fs::path base = fs::path(path).parent_path();
    // With the project file at conf/app.ini, license=docs/eula.txt becomes conf/docs/eula.txt, and
    // an absolute value stays absolute because operator/ replaces the base with it. An empty value
    // stays empty instead of becoming the folder itself.
    auto resolve = [&](const std::string& v) { return v.empty() ? v : (base / v).lexically_normal().string(); };
    for (const ConfigEntry& e : ReadConfigFile(path)) {
        const std::string where = path + ":" + std::to_string(e.line) + ": ";
        if (e.key == "files") {
            o.inputs.push_back(resolve(e.value));
            continue;
        }
        if (e.key == "password")
            throw PackError(where + "a password is not kept in a project file; put it in a file of its own and "
                                    "name that with password-file=");
        const OptionSpec* spec = FindOption(e.key);
        // FindOption knows the tag keys, but they are refused here and can only be given on the
        // command line.
        if (!spec || e.key == "tag" || e.key == "tag-file" || e.key == "tag-byte")
            throw PackError(where + "unknown key '" + e.key + "'");
        if (spec->takesValue)
            spec->apply(o, spec->isPath ? resolve(e.value) : e.value);
        else if (e.value.empty() || e.value == "1" || e.value == "yes" || e.value == "true")
            spec->apply(o, "");
        else if (e.value != "0" && e.value != "no" && e.value != "false")
            throw PackError(where + e.key + "= takes yes or no");
    }
}

BuildOptions ParseBuildOptions(const std::vector<std::string>& raw)
{
    // A project file is read first, whatever its place, so that the command
    // line overrides it.
    BuildOptions o;
    for (size_t i = 0; i < raw.size(); ++i) {
        std::string name, value;
        const bool hasInline = SplitInlineValue(raw[i], &name, &value);
        if (name == "--config") {
            // --config=FILE carries its value inline; a bare --config as the last argument has no
            // value and is a usage error.
            if (!hasInline && i + 1 >= raw.size())
                UsageError("--config needs a value");
            ApplyConfig(o, hasInline ? value : raw[i + 1]);
        }
    }
    // Inputs and cabinets from project files are set aside so that any given on the command line
    // replace them instead of adding to them. They come back only if the command line names none.
    const std::vector<std::string> configInputs = o.inputs;
    const std::vector<std::string> configCabinets = o.cabinets;
    o.inputs.clear();
    o.cabinets.clear();

    // In the second pass, every argument not starting with '-' is an input, and an option's value
    // is taken inline or from the next argument by args.value.
    Arguments args(raw);
    while (!args.done()) {
        std::string name, inlineValue;
        const bool hasInline = SplitInlineValue(args.take(), &name, &inlineValue);
        if (name.empty() || name[0] != '-') {
            o.inputs.push_back(name);
            continue;
        }
        if (name == "--config") {
            // Project files were already applied in the first pass, so this only consumes the
            // value so that it is not taken for an input.
            args.value(name, inlineValue, hasInline);
            continue;
        }
        if (name == "-o")
            name = "--output";
        // Only "--" spellings reach the table, so a single-dash name other than -o is reported as
        // unknown.
        const OptionSpec* spec = name.rfind("--", 0) == 0 ? FindOption(name.substr(2)) : nullptr;
        if (!spec)
            UsageError("build: unknown option '" + name + "' (see qbpack build --help)");
        spec->apply(o, spec->takesValue ? args.value(name, inlineValue, hasInline) : "");
    }
    if (o.inputs.empty())
        o.inputs = configInputs;
    if (o.cabinets.empty())
        o.cabinets = configCabinets;
    // The output is required, but it may come from a project file as well as from -o.
    if (o.output.empty())
        UsageError("build: -o OUT.exe is required");
    return o;
}

// Searches in this order: --stub, then a non-empty QBPACK_STUB, then qbstub.exe beside the running
// program, then win32/bin two folders up. A stub given explicitly is not checked here; reading it
// later reports any problem.
std::string FindStub(const std::string& given)
{
    if (!given.empty())
        return given;
    if (const char* env = std::getenv("QBPACK_STUB"); env && *env)
        return env;
    fs::path self = ProgramPath;
    std::error_code ec;
    // When started through PATH, argv[0] has no folder, and /proc/self/exe gives the real
    // location. If reading that link fails, read_symlink returns an empty path and the candidates
    // are looked for relative to the current folder.
    if (!self.has_parent_path() && fs::exists("/proc/self/exe", ec))
        self = fs::read_symlink("/proc/self/exe", ec);
    const fs::path folder = self.parent_path();
    for (const fs::path& candidate : {folder / "qbstub.exe", folder / ".." / ".." / "win32" / "bin" / "qbstub.exe"}) {
        if (fs::exists(candidate, ec))
            return candidate.lexically_normal().string();
    }
    // A stub that cannot be found is reported with the usage exit code.
    throw PackError("no stub found: give --stub PATH to qbstub.exe", ExitUsage);
}

// The payload records hold their files in the compressed-file format that
// the platform's LZ routines expand.
HeaderRecord PayloadRecord(uint8_t tag, const std::string& path)
{
    const Bytes file = ReadWholeFile(path);
    // SzddCompress takes a 32-bit size, so larger files are refused before the cast.
    if (file.size() > 0x7FFFFFFF)
        throw PackError(path + ": too large");
    // The buffer starts at SzddBound, the most the encoder may write, and is then shrunk to the
    // length SzddCompress returns.
    Bytes packed(SzddBound(static_cast<uint32_t>(file.size())));
    const std::string name = fs::path(path).filename().string();
    // The lower-cased last character of the file name is passed to the encoder; an empty name
    // passes 0.
    const auto last = static_cast<uint8_t>(name.empty() ? 0 : std::tolower(static_cast<unsigned char>(name.back())));
    auto work = std::make_unique<SzddEncoderWork>();
    packed.resize(SzddCompress(file.data(), static_cast<uint32_t>(file.size()), packed.data(), last, work.get()));
    // The record limit is checked after compression, so a file larger than a record still fits if
    // it compresses well enough.
    if (packed.size() > MaxTextPayload)
        throw PackError(path + ": compresses to " + std::to_string(packed.size()) +
                        " bytes, over the 65535 a header record holds");
    return {tag, std::move(packed)};
}

void AddText(std::vector<HeaderRecord>& records, uint8_t tag, const char* option,
             const std::optional<std::string>& text)
{
    // An absent option adds nothing, while a present one, even an empty string, adds a record
    // after the size check.
    if (!text)
        return;
    CheckTextLimit(option, text->size());
    records.push_back(TextRecord(tag, *text));
}

std::string DigestText(const std::string& password)
{
    char text[16];
    // Formats the digest as eight upper-case hex digits, so a digest of 0x1A2B3C4D gives
    // "1A2B3C4D"; the 16-byte buffer holds those digits and the terminator.
    std::snprintf(text, sizeof text, "%08X", ComputePasswordDigest(password.c_str()));
    return text;
}

// Builds the setting records in a fixed order and ends with the raw --tag records. The welcome,
// language, licence and extension files are read and checked here, before any cabinet is made, so
// a missing or oversized file fails early.
std::vector<HeaderRecord> SettingRecords(const BuildOptions& o)
{
    std::vector<HeaderRecord> records;
    AddText(records, TagTitle, "--title", o.title);
    AddText(records, TagStartPrompt, "--prompt", o.prompt);
    if (o.licenseFile) {
        Bytes license = ReadWholeFile(*o.licenseFile);
        CheckTextLimit(*o.licenseFile, license.size());
        records.push_back({TagLicenseText, std::move(license)});
    }
    AddText(records, TagCommand, "--run", o.run);
    AddText(records, TagCommandArgs, "--args", o.args);
    AddText(records, TagDestinationDir, "--dest", o.dest);
    // --keep-tree writes two things: this empty cue record and the KeepFolderTree bit in
    // TagOptions below.
    if (o.keepTree)
        records.push_back(TextRecord(TagFolderTreeCue, ""));
    const int options = (o.keepTree ? KeepFolderTree : 0) | (o.skipWelcome ? SkipWelcome : 0);
    // TagOptions is written only when at least one bit is set; --skip-welcome alone, for example,
    // stores just SkipWelcome.
    if (options)
        records.push_back(ByteRecord(TagOptions, static_cast<uint8_t>(options)));
    if (o.show)
        records.push_back(ByteRecord(TagLaunchShowMode, *o.show));
    if (o.welcomePage)
        records.push_back(TextRecord(TagWelcomeCue3, ""));
    if (o.welcomeFile)
        records.push_back(PayloadRecord(TagWelcomeText, *o.welcomeFile));
    if (o.languageFile)
        records.push_back(PayloadRecord(TagLanguageFile, *o.languageFile));
    // The exports byte is written only right after its DLL record; exports given without
    // --extension are a usage error.
    if (o.extensionFile) {
        records.push_back(PayloadRecord(TagExtensionDll, *o.extensionFile));
        if (o.extensionEntries)
            records.push_back(ByteRecord(TagExtensionEntries, *o.extensionEntries));
    } else if (o.extensionEntries) {
        UsageError("--extension-exports needs --extension");
    }
    // Only the digest of the password goes into the header, never its text.
    if (o.password)
        records.push_back(TextRecord(TagPasswordDigest, DigestText(*o.password)));
    records.insert(records.end(), o.rawRecords.begin(), o.rawRecords.end());
    return records;
}

// Refuses an output that is one of the files read.
void CheckOutputIsNew(const BuildOptions& o, const std::vector<InputFile>& inputs)
{
    std::error_code ec;
    // weakly_canonical resolves the existing part of a path and normalises the rest. Differently
    // spelled paths to the same file therefore compare equal, even while the output does not exist
    // yet.
    const fs::path output = fs::weakly_canonical(o.output, ec);
    auto check = [&](const fs::path& p) {
        if (fs::weakly_canonical(p, ec) == output)
            throw PackError(o.output + ": the output would overwrite an input (" + p.string() + ")");
    };
    for (const InputFile& f : inputs)
        check(f.path);
    // Besides the inputs, every other file read for the package is compared: payload files, extra
    // cabinets and the stub.
    for (const auto& p : {o.licenseFile, o.welcomeFile, o.languageFile, o.extensionFile}) {
        if (p)
            check(*p);
    }
    for (const std::string& c : o.cabinets)
        check(c);
    check(o.stub);
}

}

int RunBuildCommand(const std::vector<std::string>& args)
{
    // Help is recognised only as the first argument; anywhere else, --help is reported as an
    // unknown option.
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(BuildHelp, stdout);
        return 0;
    }
    BuildOptions o = ParseBuildOptions(args);
    o.stub = FindStub(o.stub);
    // The password is checked before any file is read. It is refused if it is longer than
    // MaxPasswordLength, or if it is empty, as an empty password file gives.
    if (o.password && o.password->size() > MaxPasswordLength)
        throw PackError("--password: " + std::to_string(o.password->size()) + " bytes is over the limit of 127");
    if (o.password && o.password->empty())
        throw PackError("--password: the password is empty");

    Bytes stub = ReadWholeFile(o.stub);
    std::string why;
    // ImageEnd reports where the PE image ends, and the stub is cut there, so any bytes appended
    // after the image do not reach the new package.
    const std::optional<uint32_t> imageEnd = ImageEnd(stub, &why);
    if (!imageEnd)
        throw PackError(o.stub + ": not a PE image (" + why + ")");
    stub.resize(*imageEnd);

    InputOptions inputOptions;
    // An epoch from --epoch or epoch= takes precedence over SourceDateEpoch().
    inputOptions.epoch = o.epoch ? o.epoch : SourceDateEpoch();
    const std::vector<InputFile> inputs = CollectInputs(o.inputs, inputOptions);
    // This runs after CollectInputs, so folders given as inputs have already been expanded into
    // the files compared.
    CheckOutputIsNew(o, inputs);
    const std::vector<HeaderRecord> records = SettingRecords(o);

    uint64_t total = 0;
    for (const InputFile& f : inputs)
        total += f.size;
    // Progress counts input bytes, and the writer reports them through cabOptions.progress as it
    // goes.
    Progress progress("packing", total, !o.quiet && total > ProgressThreshold);
    CabWriteOptions cabOptions;
    cabOptions.method = o.method;
    cabOptions.maxCabinetSize = o.maxCabinetSize;
    cabOptions.folderSize = o.folderSize;
    cabOptions.progress = [&progress](uint64_t n) { progress.Advance(n); };

    std::vector<Bytes> cabinets;
    // With no inputs no cabinet is generated, so a package may consist of --cab cabinets only, or
    // of no cabinets at all when none is given.
    if (!inputs.empty()) {
        for (const CabinetImage& image : WriteSelfContainedCabinets(inputs, cabOptions))
            cabinets.push_back(SerializeCabinet(image));
    }
    progress.Finish();
    // Extra cabinets follow the generated ones and are copied byte for byte; when a password is
    // set they are scrambled below like the rest.
    for (const std::string& path : o.cabinets)
        cabinets.push_back(ReadWholeFile(path));
    // The count includes the --cab files, so they count toward the limit of 255 too.
    if (cabinets.size() > 255)
        throw PackError("the package would need " + std::to_string(cabinets.size()) +
                        " cabinets, over the limit of 255; give a larger --max-cabinet-size");

    HeaderContent header;
    std::vector<uint32_t> crcs;
    uint64_t packageSize = stub.size();
    for (Bytes& cab : cabinets) {
        // Each cabinet is scrambled in place before its size and CRC are taken, so the stored CRCs
        // cover the scrambled bytes.
        if (o.password)
            ScrambleBuffer(cab.data(), static_cast<uint32_t>(cab.size()), o.password->c_str());
        packageSize += cab.size();
        // The running total starts at the stub's size, so the 4 GB check covers the stub plus the
        // cabinets but not the header.
        if (packageSize > 0xFFFFFFFFu)
            throw PackError("the package would be larger than 4 GB");
        header.cabinetSizes.push_back(static_cast<uint32_t>(cab.size()));
        crcs.push_back(Crc32Of(cab.data(), static_cast<uint32_t>(cab.size())));
    }
    // CRCs are always computed, but they are stored only without --no-crc.
    if (!o.noCrc)
        header.cabinetCrcs = crcs;
    header.records = records;
    const Bytes plainHeader = EncodeHeader(header);

    // Commit comes only after WritePackage has written the stub, the header and every cabinet.
    AtomicOutput out(o.output);
    WritePackage(out, stub, plainHeader, cabinets);
    out.Commit();
    if (!o.quiet)
        std::fprintf(stderr, "qbpack: made %s: %zu files in %zu cabinet%s, %llu bytes (%s)\n", o.output.c_str(),
                     inputs.size(), cabinets.size(), cabinets.size() == 1 ? "" : "s",
                     static_cast<unsigned long long>(packageSize + 4 + plainHeader.size()),
                     DescribeMethod(o.method).c_str());
    return 0;
}
