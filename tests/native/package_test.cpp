// Packages made by qbpack build and read back by qbpack list, verify and
// extract; cabinets checked by cabextract as a black box; reproducible
// output; and the inputs qbpack refuses.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "native/fake_pe.h"
#include "native/shell.h"
#include "native/temp_dir.h"
#include "qbpack/build_command.h"
#include "qbpack/cab_command.h"
#include "qbpack/errors.h"
#include "qbpack/package_commands.h"
#include "qbpack/package_reader.h"

namespace fs = std::filesystem;

namespace {

// This is the size of the fake stub's image. Packages built here are expected to start right after
// it.
constexpr uint32_t StubSize = 1536;

// The same seed gives the same bytes on every run, and these bytes compress poorly.
Bytes Random(size_t n, uint32_t seed)
{
    std::mt19937 r(seed);
    Bytes b(n);
    for (uint8_t& v : b)
        v = static_cast<uint8_t>(r());
    return b;
}

// Makes repeating text from a fixed phrase, so compression has patterns to find. Stepping by 3,
// with a drift of one every 97 bytes, avoids a single short period. For example, i = 0, 1, 2 picks
// words[0], words[3] and words[6].
Bytes Text(size_t n)
{
    static const std::string words = "the quill writes to the box and the box keeps what it is given ";
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(words[(i * 3 + i / 97) % words.size()]);
    return b;
}

// Works like a command-line entry point: a PackError becomes its message on stderr and its exit
// code, so tests compare codes instead of catching errors.
int Invoke(int (*command)(const std::vector<std::string>&), const std::vector<std::string>& args)
{
    try {
        return command(args);
    } catch (const PackError& e) {
        std::fprintf(stderr, "qbpack: %s\n", e.what());
        return e.exitCode();
    }
}

// Does the same for qbpack's package verbs, such as extract and verify.
int Package(const std::string& verb, const std::vector<std::string>& args)
{
    try {
        return RunPackageCommand(verb, args);
    } catch (const PackError& e) {
        std::fprintf(stderr, "qbpack: %s\n", e.what());
        return e.exitCode();
    }
}

// Every file below `root`, by relative path.
std::map<std::string, Bytes> Tree(const fs::path& root)
{
    // Directories are skipped, so two trees compare by their files and bytes alone. An empty file
    // still counts as an entry.
    std::map<std::string, Bytes> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file())
            files[fs::relative(e.path(), root).generic_string()] = ReadBytes(e.path().string());
    }
    return files;
}

class Packages : public ::testing::Test {
protected:
    // The inputs mix compressible text, incompressible random data, subfolders and an empty file.
    // The stub is written at exactly StubSize, the end of its section.
    void SetUp() override
    {
        WriteBytes(dir_ / "stub.exe", FakePeImage({{512, 1024}}, StubSize));
        WriteBytes(dir_ / "tree/readme.txt", Text(2000));
        WriteBytes(dir_ / "tree/bin/app.bin", Random(70000, 1));
        WriteBytes(dir_ / "tree/bin/data.bin", Random(30000, 4));
        WriteBytes(dir_ / "tree/docs/guide.txt", Text(150000));
        WriteBytes(dir_ / "tree/empty.dat", {});
        WriteBytes(dir_ / "license.rtf", Text(300));
        WriteBytes(dir_ / "welcome.txt", Text(500));
        WriteBytes(dir_ / "lang.ini", Text(800));
        WriteBytes(dir_ / "ext.dll", Random(3000, 2));
    }

    int Build(const std::string& out, std::vector<std::string> args)
    {
        // Each build uses the fake stub, quiet output and the tree folder, with the case's options
        // after them.
        args.insert(args.begin(), {"--stub", dir_ / "stub.exe", "-o", out, "--quiet", dir_ / "tree"});
        return Invoke(RunBuildCommand, args);
    }

    TempDir dir_;
};

struct PackageCase {
    const char* name;
    std::vector<std::string> options;
    const char* password; // or none
    size_t cabinets;
};

// Options may name LICENSE, WELCOME, LANG or EXT, which Options() swaps for paths in the temp
// folder. cabinets is the count the header must list.
const PackageCase Cases[] = {
    {"stored", {"--method", "none"}, nullptr, 1},
    {"mszip", {}, nullptr, 1},
    {"mszip level 9 with a password", {"--method", "mszip:9", "--password", "open sesame"}, "open sesame", 1},
    {"split into cabinets", {"--max-cabinet-size", "80000"}, nullptr, 2},
    {"split, stored, with a password", {"--max-cabinet-size", "160000", "--method", "none", "--password", "x"}, "x", 2},
    {"a folder every 40000 bytes", {"--folder-size", "40000"}, nullptr, 1},
    {"no CRC table", {"--no-crc"}, nullptr, 1},
    {"quantum", {"--method", "quantum"}, nullptr, 1},
    {"quantum window 12, split, with a password",
     {"--method", "quantum:12", "--max-cabinet-size", "80000", "--password", "q"}, "q", 2},
    {"every text, keep-tree and payloads",
     {"--title", "Acme", "--prompt", "Go?", "--run", "setup.exe", "--args", "/q", "--dest", "%1%\\Acme\\App",
      "--keep-tree", "--skip-welcome", "--show", "max", "--welcome-page", "--license", "LICENSE", "--welcome",
      "WELCOME", "--language", "LANG", "--extension", "EXT", "--extension-exports", "startup,shutdown"},
     nullptr, 1},
};

void PrintTo(const PackageCase& c, std::ostream* os)
{
    *os << c.name;
}

class PackageCaseTest : public Packages, public ::testing::WithParamInterface<PackageCase> {
protected:
    // The temp folder is known only inside each test, so the placeholders are replaced with real
    // paths here.
    std::vector<std::string> Options()
    {
        std::vector<std::string> options = GetParam().options;
        for (std::string& o : options) {
            if (o == "LICENSE")
                o = dir_ / "license.rtf";
            else if (o == "WELCOME")
                o = dir_ / "welcome.txt";
            else if (o == "LANG")
                o = dir_ / "lang.ini";
            else if (o == "EXT")
                o = dir_ / "ext.dll";
        }
        return options;
    }

    // Only cases with a password add --password, so one call site serves both kinds.
    std::vector<std::string> WithPassword(std::vector<std::string> args)
    {
        if (GetParam().password) {
            args.push_back("--password");
            args.push_back(GetParam().password);
        }
        return args;
    }
};

TEST_P(PackageCaseTest, RoundTrips)
{
    const std::string pkg = dir_ / "p.exe";
    ASSERT_EQ(Build(pkg, Options()), 0);
    const auto original = Tree(dir_ / "tree");

    // extract gives back the inputs
    ASSERT_EQ(Package("extract", WithPassword({pkg, "-d", dir_ / "out"})), 0);
    // Extraction must rebuild every file byte for byte, the empty one included.
    EXPECT_EQ(Tree(dir_ / "out"), original);

    // verify passes
    EXPECT_EQ(Package("verify", WithPassword({pkg})), 0);

    // the header reads back
    std::string why;
    const auto contents = ReadPackageContents(ReadBytes(pkg), &why);
    ASSERT_TRUE(contents) << why;
    // The stub has exactly StubSize bytes and nothing behind its section, so the package must
    // begin right there.
    EXPECT_EQ(contents->packageStart, StubSize);
    EXPECT_EQ(contents->cabinetSizes.size(), GetParam().cabinets);
    EXPECT_EQ(contents->passwordDigestText.has_value(), GetParam().password != nullptr);

    // the cabinets themselves, unscrambled, are plain cabinets
    ASSERT_EQ(Package("extract", WithPassword({pkg, "--cabinets", "-d", dir_ / "cabs"})), 0);
    for (size_t i = 1; i <= GetParam().cabinets; ++i) {
        const std::string cab = dir_ / ("cabs/cab" + std::to_string(i) + ".cab");
        ASSERT_TRUE(fs::exists(cab)) << cab;
        // Each cabinet is extracted on its own by qbpack's cab command into one shared folder.
        // Together they must yield the whole tree.
        ASSERT_EQ(Invoke(RunCabCommand, {"extract", cab, "-d", dir_ / "fromcabs"}), 0);
        // cabextract is optional. When it is not on the PATH, the outside check is skipped.
        if (OnPath("cabextract")) {
            ASSERT_EQ(Shell("cabextract -q -d " + Quoted(dir_ / "cabextracted") + " " + Quoted(cab)), 0);
        }
    }
    EXPECT_EQ(Tree(dir_ / "fromcabs"), original);
    if (OnPath("cabextract")) {
        // cabextract writes the empty file too, and uses the stored folder names.
        EXPECT_EQ(Tree(dir_ / "cabextracted"), original);
    }
}

TEST_P(PackageCaseTest, DamageFailsVerify)
{
    const std::string pkg = dir_ / "p.exe";
    ASSERT_EQ(Build(pkg, Options()), 0);
    const Bytes good = ReadBytes(pkg);

    Bytes flipped = good;
    // Flips one bit 200 bytes before the end of the package.
    flipped[good.size() - 200] ^= 0x10;
    WriteBytes(dir_ / "flipped.exe", flipped);
    EXPECT_EQ(Package("verify", WithPassword({dir_ / "flipped.exe"})), ExitFailure);

    // Cuts off the last 100 bytes. Verify must report ExitFailure for both damaged copies.
    Bytes truncated(good.begin(), good.end() - 100);
    WriteBytes(dir_ / "truncated.exe", truncated);
    EXPECT_EQ(Package("verify", WithPassword({dir_ / "truncated.exe"})), ExitFailure);
}

std::string CaseName(const ::testing::TestParamInfo<PackageCase>& info)
{
    std::string name = std::to_string(info.index) + "_";
    for (const char* p = info.param.name; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Kinds, PackageCaseTest, ::testing::ValuesIn(Cases), CaseName);

TEST_F(Packages, SettingsAndPayloadsReadBack)
{
    const std::string pkg = dir_ / "p.exe";
    ASSERT_EQ(Build(pkg, {"--title", "Acme", "--dest", "%6%\\Setup", "--keep-tree", "--show", "min", "--welcome",
                          dir_ / "welcome.txt", "--language", dir_ / "lang.ini", "--extension", dir_ / "ext.dll",
                          "--extension-exports", "startup,unpack,shutdown", "--welcome-page"}),
              0);
    std::string why;
    const auto c = ReadPackageContents(ReadBytes(pkg), &why);
    ASSERT_TRUE(c) << why;
    EXPECT_EQ(c->title, "Acme");
    EXPECT_EQ(c->destinationDir, "%6%\\Setup");
    EXPECT_TRUE(c->folderTreeCue);
    // --keep-tree alone reads back as options 1, and --show min reads back as 1.
    EXPECT_EQ(c->options, 1);
    EXPECT_EQ(c->launchShowMode, 1);
    // Three export names read back as flags 7, and --welcome-page reads back as welcome cue 3.
    EXPECT_EQ(c->extensionEntryFlags, 7);
    EXPECT_EQ(c->welcomeCues, std::vector<int>{3});
    ASSERT_TRUE(c->welcomeText && c->languageFile && c->extensionDll);
    // Payloads are stored compressed, and ExpandPayload must give back each input file exactly.
    EXPECT_EQ(ExpandPayload(*c->welcomeText), ReadBytes(dir_ / "welcome.txt"));
    EXPECT_EQ(ExpandPayload(*c->languageFile), ReadBytes(dir_ / "lang.ini"));
    EXPECT_EQ(ExpandPayload(*c->extensionDll), ReadBytes(dir_ / "ext.dll"));
    EXPECT_LT(c->languageFile->size(), 800u) << "text payloads are compressed";
}

TEST_F(Packages, ReproducibleFromAnotherFolder)
{
    ASSERT_EQ(Build(dir_ / "first.exe", {"--title", "R"}), 0);

    // The same files elsewhere, with the same modification times but read
    // (and their access times changed) since.
    fs::create_directories(dir_ / "elsewhere");
    // The loop walks directories as well as files, so every copied entry gets its source's
    // modification time back.
    fs::copy(dir_ / "tree", dir_ / "elsewhere/tree", fs::copy_options::recursive);
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "tree")) {
        const fs::path copy = dir_.path() / "elsewhere" / fs::relative(e.path(), dir_.path());
        fs::last_write_time(copy, fs::last_write_time(e.path()));
        if (e.is_regular_file())
            ReadBytes(copy.string());
    }
    const std::vector<std::string> args = {"--stub", dir_ / "stub.exe", "-o", dir_ / "second.exe", "--quiet",
                                           dir_ / "elsewhere/tree", "--title", "R"};
    ASSERT_EQ(Invoke(RunBuildCommand, args), 0);
    // Identical bytes show that the output depends neither on the input folder's path nor on
    // access times.
    EXPECT_EQ(ReadBytes(dir_ / "first.exe"), ReadBytes(dir_ / "second.exe"));
}

TEST_F(Packages, EpochOverridesModificationTimes)
{
    ASSERT_EQ(Build(dir_ / "a.exe", {"--epoch", "1600000000"}), 0);
    // Moves readme's modification time back 50 hours. With the same --epoch, the package must not
    // change.
    fs::last_write_time(dir_ / "tree/readme.txt", fs::file_time_type::clock::now() - std::chrono::hours(50));
    ASSERT_EQ(Build(dir_ / "b.exe", {"--epoch", "1600000000"}), 0);
    EXPECT_EQ(ReadBytes(dir_ / "a.exe"), ReadBytes(dir_ / "b.exe"));
    ASSERT_EQ(Build(dir_ / "c.exe", {}), 0);
    // Without --epoch, the real modification times are stored, so this package differs.
    EXPECT_NE(ReadBytes(dir_ / "a.exe"), ReadBytes(dir_ / "c.exe"));
}

TEST_F(Packages, ReadOnlyFilesAreMarked)
{
    // Clears every write bit on readme.txt while leaving its read bits alone.
    fs::permissions(dir_ / "tree/readme.txt", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    ASSERT_EQ(Build(dir_ / "p.exe", {}), 0);
    ASSERT_EQ(Package("extract", {dir_ / "p.exe", "--cabinets", "-d", dir_ / "cabs"}), 0);
    testing::internal::CaptureStdout();
    Invoke(RunCabCommand, {"list", dir_ / "cabs/cab1.cab"});
    const std::string listing = testing::internal::GetCapturedStdout();
    // In cabinet file attributes, 0x0021 is the archive bit 0x20 plus the read-only bit 0x01. The
    // writable file has 0x20 alone, and stored names use backslashes.
    EXPECT_NE(listing.find("0x0021  0       readme.txt"), std::string::npos) << listing;
    EXPECT_NE(listing.find("0x0020  0       bin\\app.bin"), std::string::npos) << listing;
}

TEST_F(Packages, WrongPasswordIsRefused)
{
    ASSERT_EQ(Build(dir_ / "p.exe", {"--password", "right"}), 0);
    // Runs twice, once without a password and once with a wrong one. Both must fail with the same
    // message.
    for (const std::vector<std::string>& args : {std::vector<std::string>{dir_ / "p.exe", "-d", dir_ / "o"},
                                                 std::vector<std::string>{dir_ / "p.exe", "-d", dir_ / "o", "--password",
                                                                          "wrong"}}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(Package("extract", args), ExitFailure);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Security error! Invalid password."), std::string::npos);
    }
    // Neither refused run may have written an extracted file.
    EXPECT_FALSE(fs::exists(dir_ / "o/readme.txt"));
}

TEST_F(Packages, ProjectFile)
{
    WriteBytes(dir_ / "secret.txt", {'p', 'w', '\n'});
    // Command-line options win over the file: --title replaces its title and -o replaces its
    // output, so ignored.exe must never appear.
    const std::string config = "; a project\n[package]\ntitle = From File\nfiles = tree\nmethod = none\n"
                               "keep-tree = yes\npassword-file = secret.txt\noutput = ignored.exe\n";
    WriteBytes(dir_ / "project.ini", Bytes(config.begin(), config.end()));
    ASSERT_EQ(Invoke(RunBuildCommand, {"--config", dir_ / "project.ini", "--stub", dir_ / "stub.exe", "-o",
                                    dir_ / "p.exe", "--title", "From Command Line", "--quiet"}),
              0);
    EXPECT_FALSE(fs::exists(dir_ / "ignored.exe"));
    std::string why;
    const auto c = ReadPackageContents(ReadBytes(dir_ / "p.exe"), &why);
    ASSERT_TRUE(c) << why;
    EXPECT_EQ(c->title, "From Command Line");
    EXPECT_TRUE(c->folderTreeCue);
    // The trailing newline in the password file is not part of the password, so "pw" opens the
    // package.
    ASSERT_EQ(Package("extract", {dir_ / "p.exe", "-d", dir_ / "o", "--password", "pw"}), 0);
    EXPECT_EQ(Tree(dir_ / "o"), Tree(dir_ / "tree"));
}

struct Refusal {
    const char* name;
    // Creates what the case needs inside the temp folder and returns the extra build arguments.
    std::function<std::vector<std::string>(const TempDir&)> setUp; // the build's arguments
    int exitCode;
    const char* message;
};

const Refusal Refusals[] = {
    {"a missing input", [](const TempDir& d) { return std::vector<std::string>{d / "nowhere"}; }, ExitFailure,
     "nowhere: "},
    {"a link to nothing",
     [](const TempDir& d) {
         fs::create_directories(d / "in");
         fs::create_symlink(d / "missing", d / "in/dangling");
         return std::vector<std::string>{d / "in"};
     },
     ExitFailure, "dangling"},
    {"a special file",
     [](const TempDir& d) {
         fs::create_directories(d / "in");
         // A FIFO sits in the tree but is not a regular file.
         mkfifo((d / "in/pipe").c_str(), 0600);
         return std::vector<std::string>{d / "in"};
     },
     ExitFailure, "pipe: not a regular file"},
    {"a colon in a name",
     [](const TempDir& d) {
         WriteBytes(d / "in/ab:c.txt", {1});
         return std::vector<std::string>{d / "in"};
     },
     ExitFailure, "Windows does not allow"},
    {"a device name",
     [](const TempDir& d) {
         // con is a reserved Windows device name even with an extension.
         WriteBytes(d / "in/con.txt", {1});
         return std::vector<std::string>{d / "in"};
     },
     ExitFailure, "device name"},
    {"a non-ASCII name",
     [](const TempDir& d) {
         WriteBytes(d / "in/caf\xc3\xa9.txt", {1});
         return std::vector<std::string>{d / "in"};
     },
     ExitFailure, "non-ASCII"},
    {"a name over 255 bytes",
     [](const TempDir& d) {
         // The stored path is 200 + 1 + 60 = 261 bytes, over 255.
         WriteBytes(d / ("in/" + std::string(200, 'a') + "/" + std::string(60, 'b')), {1});
         return std::vector<std::string>{d / "in"};
     },
     ExitFailure, "over the limit of 255"},
    {"names that differ only in case",
     [](const TempDir& d) {
         WriteBytes(d / "in/Readme.txt", {1});
         // These two names become one name when case is ignored.
         WriteBytes(d / "in/README.TXT", {2});
         return std::vector<std::string>{d / "in"};
     },
     ExitFailure, "stored under the same name"},
    {"more than 255 cabinets",
     [](const TempDir& d) {
         // 256 incompressible 100-byte files with cabinets capped at 250 bytes need more than 255
         // cabinets.
         for (int i = 0; i < 256; ++i)
             WriteBytes(d / ("in/f" + std::to_string(1000 + i)), Random(100, static_cast<uint32_t>(i)));
         return std::vector<std::string>{d / "in", "--max-cabinet-size", "250"};
     },
     ExitFailure, "over the limit of 255"},
    {"a file larger than a cabinet",
     [](const TempDir& d) {
         WriteBytes(d / "in/big", Random(5000, 3));
         return std::vector<std::string>{d / "in", "--max-cabinet-size", "1000"};
     },
     ExitFailure, "does not fit a cabinet of 1000 bytes"},
    {"a licence over 65535 bytes",
     [](const TempDir& d) {
         // 70000 bytes is over the 65535 limit for a text.
         WriteBytes(d / "long.txt", Bytes(70000, 'x'));
         return std::vector<std::string>{"--license", d / "long.txt"};
     },
     ExitFailure, "over the limit of 65535"},
    {"an output that is an input",
     [](const TempDir& d) {
         WriteBytes(d / "in/x.txt", {1});
         // -o names a file that the build also reads as input.
         return std::vector<std::string>{d / "in", "-o", d / "in/x.txt"};
     },
     ExitFailure, "would overwrite an input"},
    {"a password over 127 bytes",
     [](const TempDir&) { return std::vector<std::string>{"--password", std::string(128, 'p')}; }, ExitFailure,
     "over the limit of 127"},
    {"a password in a project file",
     [](const TempDir& d) {
         const std::string text = "[package]\npassword = plain\n";
         WriteBytes(d / "p.ini", Bytes(text.begin(), text.end()));
         return std::vector<std::string>{"--config", d / "p.ini"};
     },
     ExitFailure, "password-file="},
    {"an unknown project key",
     [](const TempDir& d) {
         const std::string text = "[package]\ncolour = red\n";
         WriteBytes(d / "p.ini", Bytes(text.begin(), text.end()));
         return std::vector<std::string>{"--config", d / "p.ini"};
     },
     ExitFailure, "unknown key 'colour'"},
    {"a quantum window beyond 21 bits", [](const TempDir&) { return std::vector<std::string>{"--method", "quantum:22"}; },
     ExitUsage, "from 10 to 21"},
    {"a bad method", [](const TempDir&) { return std::vector<std::string>{"--method", "lzx"}; }, ExitUsage,
     "--method"},
    {"exports without an extension",
     [](const TempDir&) { return std::vector<std::string>{"--extension-exports", "startup"}; }, ExitUsage,
     "needs --extension"},
};

TEST(PackageRefusals, Table)
{
    for (const Refusal& r : Refusals) {
        // Each case gets a fresh folder, so files from one case cannot trip another.
        TempDir d;
        WriteBytes(d / "stub.exe", FakePeImage({{512, 1024}}, StubSize));
        std::vector<std::string> args = {"--stub", d / "stub.exe", "-o", d / "out.exe", "--quiet"};
        const std::vector<std::string> extra = r.setUp(d);
        args.insert(args.end(), extra.begin(), extra.end());
        // code stays 0 when the build does not throw, so a build that wrongly succeeds shows up as
        // a code mismatch.
        int code = 0;
        std::string message;
        try {
            code = RunBuildCommand(args);
        } catch (const PackError& e) {
            code = e.exitCode();
            message = e.what();
        }
        EXPECT_EQ(code, r.exitCode) << r.name << ": " << message;
        EXPECT_NE(message.find(r.message), std::string::npos) << r.name << ": " << message;
        EXPECT_FALSE(fs::exists(d / "out.exe")) << r.name << ": nothing is left half-written";
        // No temporary file named qbpack-tmp may be left in the folder after a refusal.
        for (const auto& e : fs::directory_iterator(d.path()))
            EXPECT_EQ(e.path().string().find("qbpack-tmp"), std::string::npos) << r.name;
    }
}

TEST(PackageRefusals, TooManyFilesForOneCabinet)
{
    TempDir d;
    WriteBytes(d / "stub.exe", FakePeImage({{512, 1024}}, StubSize));
    fs::create_directories(d / "in");
    // Creates 65536 empty files, one more than the 65535 a single cabinet takes.
    for (int i = 0; i < 65536; ++i)
        std::fclose(std::fopen((d / ("in/" + std::to_string(i))).c_str(), "w"));
    try {
        RunBuildCommand({"--stub", d / "stub.exe", "-o", d / "out.exe", "--quiet", d / "in"});
        ADD_FAILURE() << "65536 files went into one cabinet";
    } catch (const PackError& e) {
        EXPECT_EQ(e.exitCode(), ExitFailure);
        EXPECT_NE(std::string(e.what()).find("more than 65535 files"), std::string::npos) << e.what();
    }
    // Spread over cabinets, they fit.
    EXPECT_EQ(RunBuildCommand({"--stub", d / "stub.exe", "-o", d / "out.exe", "--quiet", d / "in",
                               "--max-cabinet-size", "100000000"}),
              0);
}

}
