/*
 * Implements qbpack cab. The create verb collects inputs and writes either one cabinet or a
 * spanning set through WriteSpanningCabinets. The list verb prints a cabinet's directory as read
 * by ReadCabDirectory, and the extract and test verbs both go through CabExtractor, with test
 * setting checksumOnly. RunCabCommand dispatches on the verb: create parses its own options, while
 * the other verbs share one loop that takes the first non-option argument as the cabinet.
 */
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
#include "qbpack/cab_extract.h"
#include "qbpack/cab_writer.h"
#include "qbpack/input_files.h"
#include "qbpack/progress.h"
#include "qbpack/errors.h"
#include "qbpack/file_util.h"

namespace fs = std::filesystem;

namespace {

// Inputs over 4 << 20 = 4194304 bytes (4 MiB) get a progress bar.
constexpr uint64_t ProgressThreshold = 4u << 20;
// A cabinet of a set must hold at least a whole data block and its entries.
constexpr long MinSetCabinet = 65536;

}

// Printed to stdout for --help or -h, and to stderr when no verb is given at all.
const char CabHelp[] =
    "usage: qbpack cab create [--method M] [--max-cabinet-size N] [--folder-size N]\n"
    "                         [--epoch SECONDS] [--quiet] -o OUT.cab INPUT...\n"
    "       qbpack cab list CAB\n"
    "       qbpack cab extract CAB [-d DIR] [NAME...]\n"
    "       qbpack cab test CAB\n"
    "\n"
    "Makes and reads plain cabinet files with Quillbox's own code.\n"
    "\n"
    "  create    a cabinet of the files and folders given (method as for\n"
    "            qbpack build; default mszip:6). With --max-cabinet-size, a set\n"
    "            OUT.cab, OUT2.cab ... whose folders run on from cabinet to\n"
    "            cabinet (at least 65536 bytes each)\n"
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

// Prints the directory without decoding any data; a cabinet that ReadCabDirectory rejects becomes
// a PackError carrying its reason.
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
    // These are the cabinet format's header flag bits: 4 means reserve fields are present, 1 a
    // previous cabinet and 2 a next cabinet. Each adds its line only when set.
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
        // In the cabinet format, folder indexes 0xFFFD and above mark files continued from or into
        // another cabinet, so they are printed in hex instead of as a folder number.
        if (f.folder >= 0xFFFD)
            std::snprintf(folder, sizeof folder, "0x%04X", f.folder);
        else
            std::snprintf(folder, sizeof folder, "%u", f.folder);
        std::printf("  %10" PRIu32 "  %s  %s  0x%04X  %-6s  %s\n", f.size, DosDateText(f.date).c_str(),
                    DosTimeText(f.time).c_str(), f.attributes, folder, f.name.c_str());
    }
    return 0;
}

// Options and inputs may come in any order, and anything not starting with '-' is an input. The
// cabinet size may not be below MinSetCabinet, while the folder size may be as small as 1.
int CreateCabinet(Arguments& rest)
{
    CabWriteOptions options;
    std::string output;
    std::vector<std::string> inputs;
    std::optional<int64_t> epoch;
    bool quiet = false;
    while (!rest.done()) {
        std::string name, value;
        const bool hasInline = SplitInlineValue(rest.take(), &name, &value);
        if (name == "-o" || name == "--output")
            output = rest.value(name, value, hasInline);
        else if (name == "--method")
            options.method = ParseMethod(rest.value(name, value, hasInline));
        else if (name == "--max-cabinet-size")
            options.maxCabinetSize = ParseNumber(rest.value(name, value, hasInline), MinSetCabinet, 0x7FFFFFFF, name);
        else if (name == "--folder-size")
            options.folderSize = ParseNumber(rest.value(name, value, hasInline), 1, 0x7FFFFFFF, name);
        else if (name == "--epoch")
            epoch = ParseNumber(rest.value(name, value, hasInline), 0, 0x7FFFFFFF, name);
        else if (name == "--quiet")
            quiet = true;
        else if (!name.empty() && name[0] == '-')
            UsageError("cab create: unknown option '" + name + "'");
        else
            inputs.push_back(name);
    }
    if (output.empty())
        UsageError("cab create: -o OUT.cab is required");
    if (inputs.empty())
        UsageError("cab create: which files?");

    InputOptions inputOptions;
    inputOptions.epoch = epoch ? epoch : SourceDateEpoch();
    const std::vector<InputFile> files = CollectInputs(inputs, inputOptions);
    uint64_t total = 0;
    for (const InputFile& f : files)
        total += f.size;
    Progress progress("compressing", total, !quiet && total > ProgressThreshold);
    options.progress = [&progress](uint64_t n) { progress.Advance(n); };

    // A set is OUT.cab, OUT2.cab, OUT3.cab ... beside each other.
    const fs::path out(output);
    const std::string stem = out.stem().string();
    const std::string extension = out.extension().string();
    // For -o dist/app.cab, index 0 is app.cab and index 1 is app2.cab; the same naming is given to
    // the writer and used for the files written into dist/.
    auto nameOf = [&](size_t i) { return i == 0 ? out.filename().string() : stem + std::to_string(i + 1) + extension; };
    const std::vector<CabinetImage> cabinets = WriteSpanningCabinets(files, options, nameOf);
    progress.Finish();
    // Writing starts only after every cabinet has been built, and each file is committed on its
    // own.
    for (size_t i = 0; i < cabinets.size(); ++i) {
        AtomicOutput file(out.parent_path() / nameOf(i));
        file.Write(SerializeCabinet(cabinets[i]));
        file.Commit();
    }
    if (!quiet)
        std::fprintf(stderr, "qbpack: made %zu cabinet%s of %zu files\n", cabinets.size(),
                     cabinets.size() == 1 ? "" : "s", files.size());
    return 0;
}

}

int RunCabCommand(const std::vector<std::string>& args)
{
    // With no arguments, help goes to stderr and the exit code is ExitUsage; with --help, it goes
    // to stdout and the exit code is 0.
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        std::fputs(CabHelp, args.empty() ? stderr : stdout);
        return args.empty() ? ExitUsage : 0;
    }
    const std::string& verb = args[0];
    Arguments rest(std::vector<std::string>(args.begin() + 1, args.end()));
    if (verb == "create")
        return CreateCabinet(rest);

    std::string cabinet;
    ExtractOptions options;
    // The verb is checked only after this loop, so an unknown option is reported before an unknown
    // verb. A lone "-" counts as a name, not as an option.
    while (!rest.done()) {
        std::string name, inlineValue;
        const bool hasInline = SplitInlineValue(rest.take(), &name, &inlineValue);
        if (verb == "extract" && (name == "-d" || name == "--dir"))
            options.outputDir = rest.value(name, inlineValue, hasInline);
        else if (!name.empty() && name[0] == '-' && name != "-")
            UsageError("cab " + verb + ": unknown option '" + name + "'");
        else if (cabinet.empty())
            cabinet = name;
        else if (verb == "extract")
            options.wanted.insert(name);
        else
            UsageError("cab " + verb + ": one cabinet only");
    }
    if (verb != "list" && verb != "test" && verb != "extract")
        UsageError("cab: unknown command '" + verb + "' (create, list, extract or test)");
    if (cabinet.empty())
        UsageError("cab " + verb + ": which cabinet? (see qbpack cab --help)");

    if (verb == "list")
        return ListCabinet(cabinet);
    // test runs the same extraction path with checksumOnly set, so nothing is written, and
    // Result() supplies the exit code.
    options.checksumOnly = verb == "test";
    CabExtractor extractor(options);
    extractor.ExtractSet(cabinet);
    return extractor.Result();
}
