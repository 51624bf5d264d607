#include "qbpack/build_command.h"

#include <cstdio>
#include <optional>

#include "extract/crc32.h"
#include "qbpack/arguments.h"
#include "qbpack/errors.h"
#include "qbpack/file_util.h"
#include "qbpack/package_writer.h"
#include "qbpack/pe_image.h"
#include "startup/package_format.h"

namespace fs = std::filesystem;

const char BuildHelp[] =
    "usage: qbpack build --stub PATH -o OUT.exe [options] [--cab FILE]...\n"
    "\n"
    "Makes a self-extracting package: the stub's PE image, then the header and\n"
    "the cabinets given with --cab, in order.\n"
    "\n"
    "  --stub PATH          the stub program (qbstub.exe)\n"
    "  -o, --output PATH    the package to write\n"
    "  --cab FILE           a cabinet to attach (repeatable, at most 255)\n"
    "  --title TEXT         caption of every window and message\n"
    "  --prompt TEXT        a Yes/No question asked before anything else\n"
    "  --license FILE       licence text (plain or RTF) the user must accept\n"
    "  --run COMMAND        command started after extraction\n"
    "  --args TEXT          arguments for that command\n"
    "  --dest FOLDER        destination folder; %N% stands for a known folder\n"
    "                       (%1% program files, %2% common files, %3% Windows,\n"
    "                       %4% system, %5% Windows\\SYSTEM32, %6% temporary)\n"
    "  --keep-tree          extracted files keep their stored folder names\n"
    "  --skip-welcome       leave out the welcome page\n"
    "  --show MODE          window of the command: normal, min, max or inherit\n"
    "  --no-crc             write no CRC table (cabinets are checked by size only)\n"
    "  --tag N:TEXT         a raw text record with tag N (0-127)\n"
    "  --tag-file N:FILE    a raw record with tag N (0-127) holding FILE's bytes\n"
    "  --tag-byte N:VALUE   a raw byte record with tag N (128-255)\n"
    "\n"
    "Raw records follow the named settings, in the order given; a repeated tag\n"
    "overrides the earlier one when the stub reads the header.\n";

namespace {

struct ShowMode {
    const char* name;
    uint8_t value;
};

constexpr ShowMode ShowModes[] = {{"normal", 0}, {"min", 1}, {"max", 2}, {"inherit", 3}};

struct BuildOptions {
    std::string stub;
    std::string output;
    std::vector<std::string> cabinets;
    std::optional<std::string> title, prompt, licenseFile, run, args, dest;
    bool keepTree = false;
    bool skipWelcome = false;
    bool noCrc = false;
    std::optional<uint8_t> show;
    std::vector<HeaderRecord> rawRecords;
};

void CheckTextLimit(const std::string& what, size_t size)
{
    if (size > MaxTextPayload)
        throw PackError(what + ": " + std::to_string(size) + " bytes is over the limit of 65535");
}

// "N:REST" of the raw tag options.
std::pair<uint8_t, std::string> SplitTag(const std::string& option, const std::string& value, long low, long high)
{
    const size_t colon = value.find(':');
    if (colon == std::string::npos)
        UsageError(option + " expects N:VALUE, not '" + value + "'");
    const long tag = ParseNumber(value.substr(0, colon), low, high, option + " tag");
    return {static_cast<uint8_t>(tag), value.substr(colon + 1)};
}

uint8_t ParseShowMode(const std::string& name)
{
    for (const ShowMode& m : ShowModes) {
        if (name == m.name)
            return m.value;
    }
    UsageError("--show: expected normal, min, max or inherit, not '" + name + "'");
}

BuildOptions ParseBuildOptions(const std::vector<std::string>& raw)
{
    BuildOptions o;
    Arguments args(raw);
    while (!args.done()) {
        std::string name, inlineValue;
        const bool hasInline = SplitInlineValue(args.take(), &name, &inlineValue);
        auto value = [&] { return args.value(name, inlineValue, hasInline); };
        if (name == "--stub")
            o.stub = value();
        else if (name == "-o" || name == "--output")
            o.output = value();
        else if (name == "--cab")
            o.cabinets.push_back(value());
        else if (name == "--title")
            o.title = value();
        else if (name == "--prompt")
            o.prompt = value();
        else if (name == "--license")
            o.licenseFile = value();
        else if (name == "--run")
            o.run = value();
        else if (name == "--args")
            o.args = value();
        else if (name == "--dest")
            o.dest = value();
        else if (name == "--keep-tree")
            o.keepTree = true;
        else if (name == "--skip-welcome")
            o.skipWelcome = true;
        else if (name == "--no-crc")
            o.noCrc = true;
        else if (name == "--show")
            o.show = ParseShowMode(value());
        else if (name == "--tag") {
            auto [tag, text] = SplitTag(name, value(), 0, 127);
            CheckTextLimit("--tag " + std::to_string(tag), text.size());
            o.rawRecords.push_back(TextRecord(tag, text));
        } else if (name == "--tag-file") {
            auto [tag, file] = SplitTag(name, value(), 0, 127);
            Bytes payload = ReadWholeFile(file);
            CheckTextLimit(file, payload.size());
            o.rawRecords.push_back({tag, std::move(payload)});
        } else if (name == "--tag-byte") {
            auto [tag, text] = SplitTag(name, value(), 128, 255);
            o.rawRecords.push_back(ByteRecord(tag, static_cast<uint8_t>(ParseNumber(text, 0, 255, name + " value"))));
        } else
            UsageError("build: unknown option '" + name + "' (see qbpack build --help)");
    }
    if (o.stub.empty())
        UsageError("build: --stub PATH is required");
    if (o.output.empty())
        UsageError("build: -o OUT.exe is required");
    return o;
}

void AddText(std::vector<HeaderRecord>& records, uint8_t tag, const char* option, const std::optional<std::string>& text)
{
    if (!text)
        return;
    CheckTextLimit(option, text->size());
    records.push_back(TextRecord(tag, *text));
}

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
    if (o.keepTree)
        records.push_back(TextRecord(TagFolderTreeCue, ""));
    const int options = (o.keepTree ? KeepFolderTree : 0) | (o.skipWelcome ? SkipWelcome : 0);
    if (options)
        records.push_back(ByteRecord(TagOptions, static_cast<uint8_t>(options)));
    if (o.show)
        records.push_back(ByteRecord(TagLaunchShowMode, *o.show));
    records.insert(records.end(), o.rawRecords.begin(), o.rawRecords.end());
    return records;
}

}

int RunBuildCommand(const std::vector<std::string>& args)
{
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(BuildHelp, stdout);
        return 0;
    }
    const BuildOptions o = ParseBuildOptions(args);
    if (o.cabinets.size() > 255)
        throw PackError("a package holds at most 255 cabinets, not " + std::to_string(o.cabinets.size()));

    Bytes stub = ReadWholeFile(o.stub);
    std::string why;
    const std::optional<uint32_t> imageEnd = ImageEnd(stub, &why);
    if (!imageEnd)
        throw PackError(o.stub + ": not a PE image (" + why + ")");
    stub.resize(*imageEnd);

    HeaderContent header;
    std::vector<Bytes> cabinets;
    std::vector<uint32_t> crcs;
    for (const std::string& path : o.cabinets) {
        Bytes cab = ReadWholeFile(path);
        if (cab.size() > 0xFFFFFFFFu - stub.size())
            throw PackError(path + ": too large for a package");
        header.cabinetSizes.push_back(static_cast<uint32_t>(cab.size()));
        crcs.push_back(Crc32Of(cab.data(), static_cast<uint32_t>(cab.size())));
        cabinets.push_back(std::move(cab));
    }
    if (!o.noCrc)
        header.cabinetCrcs = crcs;
    header.records = SettingRecords(o);

    const Bytes package = EncodePackage(stub, EncodeHeader(header), cabinets);
    AtomicOutput out(o.output);
    out.Write(package);
    out.Commit();
    return 0;
}
