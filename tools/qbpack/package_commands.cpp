/*
 * Reads a finished package back for the list, verify and extract verbs. Each verb parses its
 * options and then loads the whole file into memory. ReadPackageContents turns the header into a
 * PackageContents, and every cabinet is later sliced out of the same in-memory bytes by CabinetOf.
 * A password is checked against the header's digest before any cabinet is unscrambled. Cabinets
 * are unscrambled only in copies, so the loaded file keeps its stored bytes for CRC checks. List
 * gathers a CabinetListing per cabinet and prints it as text or JSON. Verify and extract feed the
 * cabinets to a CabExtractor.
 */
#include "qbpack/package_commands.h"

#include <cinttypes>
#include <cstdio>
#include <optional>

#include "extract/crc32.h"
#include "extract/password.h"
#include "qbpack/arguments.h"
#include "qbpack/cab_directory.h"
#include "qbpack/cab_extract.h"
#include "qbpack/errors.h"
#include "qbpack/package_reader.h"
#include "startup/package_format.h"
#include "startup/szdd.h"

namespace fs = std::filesystem;

const char PackageHelp[] =
    "usage: qbpack list [--json] [--password TEXT] PKG.exe\n"
    "       qbpack verify [--password TEXT] PKG.exe\n"
    "       qbpack extract [-d DIR] [--password TEXT] [--cabinets] PKG.exe\n"
    "\n"
    "  list      where the package starts, every header setting, the cabinet\n"
    "            table, and each cabinet's files (--json: one object for scripts)\n"
    "  verify    checks every cabinet's size and CRC-32 against the header and\n"
    "            decodes every file; exit 0 when all is well, 1 otherwise\n"
    "  extract   writes the files under DIR with their stored folder names\n"
    "            (--cabinets: the cabinets themselves, unscrambled, as cab1.cab,\n"
    "            cab2.cab ...). A package with a password needs the right one.\n"
    "\n"
    "--password-file FILE reads the password from FILE's first line.\n";

namespace {

// Indexed by the header's launch show mode 0 to 3. ShowModeName prints larger values as numbers.
constexpr const char* ShowModeNames[] = {"normal", "min", "max", "inherit"};

// An absent password differs from an empty one: list only checks a password that was given. The
// output folder defaults to the current one.
struct PackageArguments {
    std::string package;
    std::string outputDir = ".";
    std::optional<std::string> password;
    bool json = false;
    bool cabinets = false;
};

// Arguments are taken in order, so a later --password or --password-file replaces an earlier one.
// Options that belong to another verb, such as --json given to extract, fall through to the
// unknown-option error. The first bare word is the package and a second one is a usage error.
PackageArguments ParsePackageArguments(const std::string& verb, const std::vector<std::string>& raw)
{
    PackageArguments a;
    Arguments args(raw);
    while (!args.done()) {
        std::string name, value;
        const bool hasInline = SplitInlineValue(args.take(), &name, &value);
        if (name == "--password") {
            a.password = args.value(name, value, hasInline);
        } else if (name == "--password-file") {
            const Bytes bytes = ReadWholeFile(args.value(name, value, hasInline));
            std::string text(bytes.begin(), bytes.end());
            // Only the text before the first CR or LF is kept, so "secret\r\nnext" gives "secret".
            // A file without a line break is taken whole.
            a.password = text.substr(0, text.find_first_of("\r\n"));
        } else if (verb == "list" && name == "--json") {
            a.json = true;
        } else if (verb == "extract" && (name == "-d" || name == "--dir")) {
            a.outputDir = args.value(name, value, hasInline);
        } else if (verb == "extract" && name == "--cabinets") {
            a.cabinets = true;
        } else if (!name.empty() && name[0] == '-') {
            UsageError(verb + ": unknown option '" + name + "' (see qbpack " + verb + " --help)");
        } else if (a.package.empty()) {
            a.package = name;
        } else {
            UsageError(verb + ": one package only");
        }
    }
    if (a.package.empty())
        UsageError(verb + ": which package?");
    return a;
}

struct LoadedPackage {
    Bytes file;
    PackageContents contents;
};

// The file is kept whole because cabinets are cut out of it by offset later. A read failure is
// rethrown with the path in front of the reader's reason.
LoadedPackage Load(const std::string& path)
{
    LoadedPackage p;
    p.file = ReadWholeFile(path);
    std::string why;
    std::optional<PackageContents> contents = ReadPackageContents(p.file, &why);
    if (!contents)
        throw PackError(path + ": " + why);
    p.contents = std::move(*contents);
    return p;
}

bool HasPassword(const PackageContents& p)
{
    // The digest text being present is what marks a package as password-protected. The numeric
    // digest alone is not used for this.
    return p.passwordDigestText.has_value();
}

// The checks of a password before anything is unscrambled, as the stub makes them.
void CheckPassword(const PackageContents& p, const std::optional<std::string>& password)
{
    // A package without a password accepts any given password, or none.
    if (!HasPassword(p))
        return;
    // A missing password is checked as the empty text. Overlong input is rejected before any
    // digest is computed.
    const std::string typed = password.value_or("");
    if (typed.size() > MaxPasswordLength || ComputePasswordDigest(typed.c_str()) != p.passwordDigest)
        throw PackError("Security error! Invalid password.");
}

// Cabinet `i` as the decoder must see it, or none when the file is cut off.
std::optional<Bytes> CabinetOf(const LoadedPackage& p, size_t i, const std::optional<std::string>& password)
{
    // The offset is the header end plus the sizes of all earlier cabinets. The sum is done in 64
    // bits, so a corrupt size cannot wrap around the end-of-file test.
    const uint64_t offset = CabinetOffset(p.contents, i);
    const uint64_t size = p.contents.cabinetSizes[i];
    if (offset + size > p.file.size())
        return std::nullopt;
    // A copy is taken so that unscrambling never changes the loaded file, which verify still needs
    // in its stored form.
    Bytes cab(p.file.begin() + static_cast<long>(offset), p.file.begin() + static_cast<long>(offset + size));
    // Without a password, or when none was given, the bytes are returned as stored, still
    // scrambled for a protected package.
    if (HasPassword(p.contents) && password && !cab.empty())
        UnscrambleBuffer(cab.data(), static_cast<uint32_t>(cab.size()), password->c_str());
    return cab;
}

std::string Json(const std::string& s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c >= 0x80) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// The reader fills launchShowMode only for values of zero or more, so the index below is never
// negative. A mode of 7, for example, is printed as "7".
std::string ShowModeName(const PackageContents& p)
{
    if (!p.launchShowMode)
        return "as the stub was started";
    if (*p.launchShowMode < 4)
        return ShowModeNames[*p.launchShowMode];
    return std::to_string(*p.launchShowMode);
}

// Joins the names of the set entry-point bits with commas. Flags holding the startup and shutdown
// bits give "startup,shutdown", and flags with none of the three bits give "none".
std::string ExportList(uint8_t flags)
{
    std::string list;
    for (auto [bit, name] : {std::pair<uint8_t, const char*>{EntryPackageStartup, "startup"},
                             {EntryUnpackFile, "unpack"},
                             {EntryPackageShutdown, "shutdown"}}) {
        if (flags & bit)
            list += (list.empty() ? "" : ",") + std::string(name);
    }
    return list.empty() ? "none" : list;
}

// ---- list ----

struct CabinetListing {
    // The file offset, as CabinetOffset computes it.
    uint64_t offset;
    uint32_t size;
    // Present only when the header has a CRC table with an entry for this cabinet.
    std::optional<uint32_t> crc;
    // Present only when the cabinet could be read and its directory parsed. When it is absent,
    // `problem` says why.
    std::optional<CabDirectory> directory;
    std::string problem;
};

std::vector<CabinetListing> ListCabinets(const LoadedPackage& p, const std::optional<std::string>& password)
{
    std::vector<CabinetListing> listings;
    // A protected package counts as readable here once any password is given. List checks that
    // password first, so a wrong one never reaches this point.
    const bool readable = !HasPassword(p.contents) || password;
    for (size_t i = 0; i < p.contents.cabinetSizes.size(); ++i) {
        CabinetListing l{CabinetOffset(p.contents, i), p.contents.cabinetSizes[i], std::nullopt, std::nullopt, ""};
        if (p.contents.cabinetCrcs && i < p.contents.cabinetCrcs->size())
            l.crc = (*p.contents.cabinetCrcs)[i];
        const std::optional<Bytes> cab = CabinetOf(p, i, password);
        // The cut-off test comes first, so a truncated cabinet is reported as cut off even when it
        // is also scrambled.
        if (!cab)
            l.problem = "cut off: the file ends inside this cabinet";
        else if (!readable)
            l.problem = "scrambled: give --password to list its files";
        else
            l.directory = ReadCabDirectory(cab->data(), cab->size(), &l.problem);
        listings.push_back(std::move(l));
    }
    return listings;
}

void PrintPayload(const char* what, const std::optional<Bytes>& stored)
{
    if (!stored)
        return;
    // Starts as the stored size, which is the figure printed if SzddExpandedSize leaves it
    // untouched.
    uint32_t expanded = static_cast<uint32_t>(stored->size());
    SzddExpandedSize(stored->data(), static_cast<uint32_t>(stored->size()), &expanded);
    std::printf("  %-18s %zu bytes stored, %" PRIu32 " expanded\n", what, stored->size(), expanded);
}

void PrintText(const char* what, const std::optional<std::string>& text)
{
    // The text is printed through Json so that quotes and control characters stay visible on one
    // line.
    if (text)
        std::printf("  %-18s %s\n", what, Json(*text).c_str());
}

int ListText(const std::string& path, const LoadedPackage& p, const std::vector<CabinetListing>& cabinets)
{
    const PackageContents& c = p.contents;
    std::printf("package %s\n", path.c_str());
    std::printf("  %-18s %" PRIu32 " (the stub's image), header %" PRIu32 " bytes, cabinets at %" PRIu64 "\n",
                "package start:", c.packageStart, c.headerLength, c.cabinetsStart);
    PrintText("title:", c.title);
    PrintText("start prompt:", c.startPrompt);
    if (c.licenseText)
        std::printf("  %-18s %zu bytes\n", "licence:", c.licenseText->size());
    PrintPayload("welcome text:", c.welcomeText);
    if (!c.welcomeCues.empty()) {
        std::printf("  %-18s", "welcome page cues:");
        for (int tag : c.welcomeCues)
            std::printf(" %d", tag);
        std::printf("\n");
    }
    PrintText("command:", c.command);
    PrintText("arguments:", c.commandArgs);
    PrintText("destination:", c.destinationDir);
    // "yes" needs both the folder-tree tag in the header and the KeepFolderTree option bit.
    std::printf("  %-18s %s\n", "keep folder tree:", c.folderTreeCue && (c.options & KeepFolderTree) ? "yes" : "no");
    std::printf("  %-18s %s\n", "skip welcome:", (c.options & SkipWelcome) ? "yes" : "no");
    std::printf("  %-18s %s\n", "show command:", ShowModeName(c).c_str());
    PrintPayload("language file:", c.languageFile);
    PrintPayload("extension DLL:", c.extensionDll);
    if (c.extensionEntryFlags)
        std::printf("  %-18s %s\n", "extension calls:", ExportList(*c.extensionEntryFlags).c_str());
    std::printf("  %-18s %s\n", "password:", HasPassword(c) ? "yes" : "no");
    std::printf("  %-18s %s\n", "CRC table:", c.cabinetCrcs ? "yes" : "no");
    for (size_t i = 0; i < cabinets.size(); ++i) {
        const CabinetListing& l = cabinets[i];
        std::printf("cabinet %zu: %" PRIu32 " bytes at %" PRIu64, i + 1, l.size, l.offset);
        if (l.crc)
            std::printf(", CRC-32 %08" PRIX32, *l.crc);
        std::printf("\n");
        // Scrambled, cut-off or unparsable cabinets print their problem in place of a file list.
        if (!l.directory) {
            std::printf("  (%s)\n", l.problem.c_str());
            continue;
        }
        for (const CabFileInfo& f : l.directory->files)
            std::printf("  %10" PRIu32 "  %s  %s  0x%04X  %s\n", f.size, DosDateText(f.date).c_str(),
                        DosTimeText(f.time).c_str(), f.attributes, f.name.c_str());
    }
    return 0;
}

// `first` is shared by every member of the object. Each call puts a comma before its member unless
// it is the first, then clears the flag.
void JsonText(const char* key, const std::optional<std::string>& text, bool& first)
{
    if (!text)
        return;
    std::printf("%s\n  %s: %s", first ? "" : ",", Json(key).c_str(), Json(*text).c_str());
    first = false;
}

// The value is written raw, so callers must pass a JSON literal such as a number, true, false or
// an array.
void JsonValue(const char* key, const std::string& value, bool& first)
{
    std::printf("%s\n  %s: %s", first ? "" : ",", Json(key).c_str(), value.c_str());
    first = false;
}

// Callers pass only a present payload, because `stored` is dereferenced without a check.
std::string JsonPayload(const std::optional<Bytes>& stored)
{
    uint32_t expanded = static_cast<uint32_t>(stored->size());
    SzddExpandedSize(stored->data(), static_cast<uint32_t>(stored->size()), &expanded);
    return "{\"storedSize\": " + std::to_string(stored->size()) + ", \"size\": " + std::to_string(expanded) + "}";
}

int ListJson(const LoadedPackage& p, const std::vector<CabinetListing>& cabinets)
{
    const PackageContents& c = p.contents;
    bool first = true;
    std::printf("{");
    // PackageStart is always written first, so the comma printed before "Cabinets" always follows
    // an earlier member.
    JsonValue("PackageStart", std::to_string(c.packageStart), first);
    JsonValue("HeaderLength", std::to_string(c.headerLength), first);
    JsonText("StartPrompt", c.startPrompt, first);
    JsonText("LicenseText", c.licenseText, first);
    JsonText("Title", c.title, first);
    JsonText("Command", c.command, first);
    JsonText("CommandArgs", c.commandArgs, first);
    JsonText("DestinationDir", c.destinationDir, first);
    JsonValue("FolderTreeCue", c.folderTreeCue ? "true" : "false", first);
    std::string cues = "[";
    // Builds a JSON array of the cue tags, for example [3, 10].
    for (size_t i = 0; i < c.welcomeCues.size(); ++i)
        cues += (i ? ", " : "") + std::to_string(c.welcomeCues[i]);
    JsonValue("WelcomeCues", cues + "]", first);
    JsonValue("Options", std::to_string(c.options), first);
    if (c.launchShowMode)
        JsonValue("LaunchShowMode", std::to_string(*c.launchShowMode), first);
    if (c.welcomeText)
        JsonValue("WelcomeText", JsonPayload(c.welcomeText), first);
    if (c.languageFile)
        JsonValue("LanguageFile", JsonPayload(c.languageFile), first);
    if (c.extensionDll)
        JsonValue("ExtensionDll", JsonPayload(c.extensionDll), first);
    if (c.extensionEntryFlags)
        JsonValue("ExtensionEntryFlags", std::to_string(*c.extensionEntryFlags), first);
    JsonValue("Password", HasPassword(c) ? "true" : "false", first);
    JsonValue("CabinetCount", std::to_string(c.cabinetSizes.size()), first);
    JsonValue("CrcTable", c.cabinetCrcs ? "true" : "false", first);
    JsonValue("FirstCabinetOffset", std::to_string(c.cabinetsStart), first);
    std::printf(",\n  \"Cabinets\": [");
    for (size_t i = 0; i < cabinets.size(); ++i) {
        const CabinetListing& l = cabinets[i];
        std::printf("%s\n    {\"Size\": %" PRIu32 ", \"Offset\": %" PRIu64, i ? "," : "", l.size, l.offset);
        if (l.crc)
            std::printf(", \"Crc\": %" PRIu32, *l.crc);
        if (!l.directory) {
            std::printf(", \"Problem\": %s}", Json(l.problem).c_str());
            continue;
        }
        std::printf(", \"Files\": [");
        for (size_t k = 0; k < l.directory->files.size(); ++k) {
            const CabFileInfo& f = l.directory->files[k];
            std::printf("%s\n      {\"Name\": %s, \"Size\": %" PRIu32 ", \"Date\": %s, \"Time\": %s, \"Attributes\": %u, "
                        "\"Folder\": %u}",
                        k ? "," : "", Json(f.name).c_str(), f.size, Json(DosDateText(f.date)).c_str(),
                        Json(DosTimeText(f.time)).c_str(), f.attributes, f.folder);
        }
        std::printf("]}");
    }
    std::printf("\n  ]\n}\n");
    return 0;
}

int List(const PackageArguments& a)
{
    const LoadedPackage p = Load(a.package);
    // Without a password the settings and cabinet table are still listed. Only the files inside
    // scrambled cabinets are withheld.
    if (a.password)
        CheckPassword(p.contents, a.password);
    const std::vector<CabinetListing> cabinets = ListCabinets(p, a.password);
    return a.json ? ListJson(p, cabinets) : ListText(a.package, p, cabinets);
}

// ---- verify ----

int Verify(const PackageArguments& a)
{
    const LoadedPackage p = Load(a.package);
    const PackageContents& c = p.contents;
    // Verify must decode every file, so a protected package without --password is a usage error,
    // not a failed check.
    if (HasPassword(c) && !a.password)
        UsageError(a.package + ": the package has a password; give --password to decode its files");
    CheckPassword(c, a.password);

    int problems = 0;
    // Each problem is printed at once and counted, so one run reports every fault it finds.
    auto problem = [&](const std::string& text) {
        std::fprintf(stderr, "qbpack: %s: %s\n", a.package.c_str(), text.c_str());
        ++problems;
    };
    for (const auto& [what, stored] : {std::pair{"extension DLL", c.extensionDll},
                                       std::pair{"language file", c.languageFile},
                                       std::pair{"welcome text", c.welcomeText}}) {
        uint32_t size = 0;
        // Only payloads that SzddExpandedSize recognises are expanded. ExpandPayload returns empty
        // bytes when decoding fails, and that shows up here as a size mismatch.
        if (stored && SzddExpandedSize(stored->data(), static_cast<uint32_t>(stored->size()), &size) &&
            ExpandPayload(*stored).size() != size)
            problem(std::string("the ") + what + " does not expand");
    }

    // End of the last cabinet. With cabinets starting at 1000 and sizes 200 and 300, the end is
    // 1500. A 1400-byte file is then reported as 100 bytes short.
    const uint64_t end = c.cabinetSizes.empty() ? c.cabinetsStart : CabinetOffset(c, c.cabinetSizes.size());
    if (end > p.file.size())
        problem("cut off: " + std::to_string(end - p.file.size()) + " bytes of the cabinets are missing");
    else if (end < p.file.size())
        std::fprintf(stderr, "qbpack: %s: note: %" PRIu64 " bytes follow the last cabinet\n", a.package.c_str(),
                     static_cast<uint64_t>(p.file.size() - end));

    // In checksum-only mode the extractor decodes and checks every file without writing anything.
    ExtractOptions options;
    options.checksumOnly = true;
    CabExtractor extractor(options);
    for (size_t i = 0; i < c.cabinetSizes.size(); ++i) {
        const uint64_t offset = CabinetOffset(c, i);
        // Cabinets lie one after another, so once one is cut off every later one is too. The
        // shortfall has already been counted above.
        if (offset + c.cabinetSizes[i] > p.file.size())
            break;
        const uint8_t* stored = p.file.data() + offset;
        // The CRC is computed over the stored bytes, still scrambled, just as they sit in the
        // file.
        if (c.cabinetCrcs && i < c.cabinetCrcs->size()) {
            const uint32_t crc = Crc32Of(stored, c.cabinetSizes[i]);
            if (crc != (*c.cabinetCrcs)[i]) {
                char text[96];
                std::snprintf(text, sizeof text, "cabinet %zu: CRC-32 %08" PRIX32 ", the header says %08" PRIX32,
                              i + 1, crc, (*c.cabinetCrcs)[i]);
                problem(text);
                // A cabinet that fails its CRC is not decoded, so it is reported only once.
                continue;
            }
        }
        // CabinetOf cannot return nothing here because the range was checked above. A false result
        // from the extractor counts as one more problem.
        if (!extractor.ExtractInMemory("cabinet " + std::to_string(i + 1), *CabinetOf(p, i, a.password)))
            ++problems;
    }
    if (problems) {
        std::fprintf(stderr, "qbpack: %s: FAILED\n", a.package.c_str());
        return ExitFailure;
    }
    // The file and byte totals are whatever the extractor counted across all cabinets.
    std::printf("%s: ok, %zu cabinet%s, %" PRIu64 " files, %" PRIu64 " bytes\n", a.package.c_str(),
                c.cabinetSizes.size(), c.cabinetSizes.size() == 1 ? "" : "s", extractor.files(), extractor.bytes());
    return 0;
}

// ---- extract ----

int Extract(const PackageArguments& a)
{
    const LoadedPackage p = Load(a.package);
    // With no --password, a protected package is checked against the empty text.
    CheckPassword(p.contents, a.password);
    std::error_code ec;
    // Errors from creating the folder are not reported here.
    fs::create_directories(a.outputDir, ec);
    // With --cabinets, each cabinet is written unscrambled through an AtomicOutput and committed
    // after its whole content has been written.
    if (a.cabinets) {
        for (size_t i = 0; i < p.contents.cabinetSizes.size(); ++i) {
            const std::optional<Bytes> cab = CabinetOf(p, i, a.password);
            if (!cab)
                throw PackError(a.package + ": cut off inside cabinet " + std::to_string(i + 1));
            AtomicOutput out(fs::path(a.outputDir) / ("cab" + std::to_string(i + 1) + ".cab"));
            out.Write(*cab);
            out.Commit();
        }
        return 0;
    }
    ExtractOptions options;
    options.outputDir = a.outputDir;
    CabExtractor extractor(options);
    // A cut-off cabinet stops extraction with an error. Files from the earlier cabinets have
    // already been written by then.
    for (size_t i = 0; i < p.contents.cabinetSizes.size(); ++i) {
        const std::optional<Bytes> cab = CabinetOf(p, i, a.password);
        if (!cab)
            throw PackError(a.package + ": cut off inside cabinet " + std::to_string(i + 1));
        extractor.ExtractInMemory(a.package + ": cabinet " + std::to_string(i + 1), *cab);
    }
    // The exit code comes from the extractor's Result once all cabinets have been handled.
    return extractor.Result();
}

}

int RunPackageCommand(const std::string& verb, const std::vector<std::string>& args)
{
    // Help is recognised only as the first argument. Anywhere else it is parsed as an option and
    // rejected.
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(PackageHelp, stdout);
        return 0;
    }
    const PackageArguments a = ParsePackageArguments(verb, args);
    if (verb == "list")
        return List(a);
    if (verb == "verify")
        return Verify(a);
    // Every verb other than list and verify runs extract. main passes only these three verbs.
    return Extract(a);
}
