// qbpack cab: listing, extracting under a folder (never outside it),
// choosing files, following sets, and reporting damage.
#include <gtest/gtest.h>

#include <cstdio>

#include <unistd.h>

#include "cabtest/cab_builder.h"
#include "native/shell.h"
#include "native/temp_dir.h"
#include "qbpack/cab_command.h"
#include "qbpack/errors.h"
#include "qbpack/safe_path.h"

namespace fs = std::filesystem;
using cabtest::Bytes;

namespace {

// Copies the characters of s into a byte vector, one byte per char, so text can be stored in
// cabinets and compared with what comes out.
Bytes Text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// Runs `qbpack cab ARGS...` in-process, capturing what it prints.
struct CabRun {
    // The exit status: either the value RunCabCommand returned or the exit code of the PackError
    // it threw.
    int code;
    // Everything written to standard output while the command ran.
    std::string out;
};

// Redirects file descriptor 1 into a fresh temporary file for the length of the call, then
// restores it and reads the file back. Only output through descriptor 1 is captured; standard
// error is not.
CabRun Cab(std::vector<std::string> args)
{
    // Flushes pending stdio output first, so text the test printed earlier does not end up in the
    // capture file.
    std::fflush(stdout);
    // mkstemp rewrites the XXXXXX in place, so the template must be a writable array rather than a
    // pointer to a string literal.
    char path[] = "/tmp/qbcab-outXXXXXX";
    const int fd = mkstemp(path);
    // Keeps a duplicate of the real standard output so it can be put back after the command.
    const int saved = dup(1);
    dup2(fd, 1);
    int code;
    try {
        code = RunCabCommand(args);
    } catch (const PackError& e) {
        code = e.exitCode();
    }
    // Flushes again before descriptor 1 is restored. Without this, output still buffered in stdout
    // would reach the real standard output instead of the capture.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(fd);
    const Bytes out = ReadBytes(path);
    // The capture file is removed once it has been read, so runs leave nothing behind in /tmp.
    std::remove(path);
    return {code, std::string(out.begin(), out.end())};
}

// Each case pairs a stored cabinet name with the relative path it must become, or with null when
// SafeRelativePath must refuse it. Backslashes become slashes. Parent steps, leading separators,
// drive letters with or without a separator, empty or "." components, an empty name, a trailing
// separator and a UNC-style name are all refused, while "..." passes as an ordinary name.
TEST(SafeRelativePath, RefusesEveryWayOut)
{
    struct Case {
        const char* name;
        const char* expected; // none: refused
    };
    const Case cases[] = {
        {"a.txt", "a.txt"},     {"dir\\sub\\a.txt", "dir/sub/a.txt"}, {"dir/a.txt", "dir/a.txt"},
        {"..\\evil", nullptr},  {"a\\..\\..\\b", nullptr},          {"\\root.txt", nullptr},
        {"/root.txt", nullptr}, {"C:\\x.txt", nullptr},             {"C:x.txt", nullptr},
        {"a\\\\b", nullptr},    {"a\\.\\b", nullptr},               {"", nullptr},
        {"dir\\", nullptr},     {"\\\\server\\share\\x", nullptr},  {"...", "..."},
    };
    for (const Case& c : cases) {
        const auto path = SafeRelativePath(c.name);
        if (c.expected) {
            ASSERT_TRUE(path) << c.name;
            EXPECT_EQ(path->generic_string(), c.expected) << c.name;
        } else {
            // gtest evaluates the streamed message only when the check fails, which is exactly
            // when a path came back, so the dereference then has a value to read.
            EXPECT_FALSE(path) << c.name << " gave " << path->string();
        }
    }
}

class CabCommand : public ::testing::Test {
protected:
    // Writes bytes to name inside the test's temporary folder and returns the full path, ready to
    // pass to the command.
    std::string Put(const std::string& name, const Bytes& bytes)
    {
        const std::string path = dir_ / name;
        WriteBytes(path, bytes);
        return path;
    }

    // Each test gets its own temporary folder, and the cabinets and every extraction target live
    // under it.
    TempDir dir_;
};

TEST_F(CabCommand, ExtractsWithFolderNamesAndDates)
{
    cabtest::Cabinet c;
    // PackFiles lays the two files out one after the other as the data of a single folder. The
    // nested backslash name must come out as sub/deep/x.bin.
    const auto content = cabtest::PackFiles({{"top.txt", Text("top")}, {"sub\\deep\\x.bin", Text("deep")}});
    c.folders.push_back({cabtest::MethodMszip, cabtest::MakeBlocks(content.data, cabtest::MethodMszip)});
    c.files = content.files;
    // DOS date packing puts the years since 1980 in the top seven bits, the month in the next four
    // and the day in the low five, so 40 << 9 | 6 << 5 | 15 = 20687.
    c.files[0].date = (2020 - 1980) << 9 | 6 << 5 | 15; // 2020-06-15
    // DOS time keeps seconds halved: 13 << 11 | 45 << 5 | 5 = 28069, so the stored count of 5
    // stands for 10 seconds.
    c.files[0].time = 13 << 11 | 45 << 5 | 10 / 2;     // 13:45:10
    const std::string cab = Put("a.cab", cabtest::Serialize(c));

    const CabRun r = Cab({"extract", cab, "-d", dir_ / "out"});
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(ReadBytes(dir_ / "out/top.txt"), Text("top"));
    EXPECT_EQ(ReadBytes(dir_ / "out/sub/deep/x.bin"), Text("deep"));
    const auto when = fs::last_write_time(dir_ / "out/top.txt");
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::file_clock::to_sys(when).time_since_epoch());
    // The expected value is that wall time taken as UTC, so the extractor must set the
    // modification time without any time zone shift.
    EXPECT_EQ(seconds.count(), 1592228710); // 2020-06-15 13:45:10 UTC
}

TEST_F(CabCommand, NamesThatLeaveTheFolderAreRefused)
{
    const std::string cab = Put(
        "evil.cab", cabtest::SimpleCabinet({{"..\\escape.txt", Text("x")},
                                            {"\\rooted.txt", Text("x")},
                                            {"C:\\drive.txt", Text("x")},
                                            {"fine.txt", Text("ok")}},
                                           cabtest::MethodNone));
    // Resolved under out, the name ..\escape.txt would land in dir_ itself, which is why the check
    // for it looks there.
    fs::create_directories(dir_ / "out");
    const CabRun r = Cab({"extract", cab, "-d", dir_ / "out"});
    // Refused names make the whole run fail, yet the allowed file is still written.
    EXPECT_EQ(r.code, ExitFailure);
    EXPECT_EQ(ReadBytes(dir_ / "out/fine.txt"), Text("ok"));
    EXPECT_FALSE(fs::exists(dir_ / "escape.txt"));
    EXPECT_FALSE(fs::exists("/rooted.txt"));
    // Counting every regular file under the temporary folder catches an escaped file written
    // anywhere below it, not only at the spots checked by name.
    size_t entries = 0;
    for (auto it = fs::recursive_directory_iterator(dir_.path()); it != fs::recursive_directory_iterator(); ++it)
        entries += it->is_regular_file();
    EXPECT_EQ(entries, 2u) << "only the cabinet and fine.txt";
}

TEST_F(CabCommand, OnlyTheNamedFiles)
{
    const std::string cab = Put("a.cab", cabtest::SimpleCabinet({{"a.txt", Text("a")},
                                                                 {"dir\\b.txt", Text("b")},
                                                                 {"c.txt", Text("c")}},
                                                                cabtest::MethodMszip));
    // The requested names use slashes yet still match the stored backslash names, and only those
    // two files are written.
    EXPECT_EQ(Cab({"extract", cab, "-d", dir_ / "o", "dir/b.txt", "c.txt"}).code, 0);
    EXPECT_FALSE(fs::exists(dir_ / "o/a.txt"));
    EXPECT_EQ(ReadBytes(dir_ / "o/dir/b.txt"), Text("b"));
    EXPECT_EQ(ReadBytes(dir_ / "o/c.txt"), Text("c"));
    // A name that is not there is an error.
    EXPECT_EQ(Cab({"extract", cab, "-d", dir_ / "o2", "missing.txt"}).code, ExitFailure);
}

TEST_F(CabCommand, FollowsASetAndGivesUpOnAMissingCabinet)
{
    // big.bin spans the two cabinets in a folder of its own; the second
    // cabinet then starts a new folder for the files that begin there.
    const auto content = cabtest::PackFiles({{"big.bin", Bytes(50000, 7)}});
    cabtest::SpanningFolder s;
    s.typeCompress = cabtest::MethodMszip;
    s.blocks = cabtest::MakeBlocks(content.data, cabtest::MethodMszip);
    s.files = content.files;
    s.cuts = {{1, 3}};
    s.names = {"Part1.cab", "PART2.CAB"};
    std::vector<cabtest::Cabinet> set = cabtest::SpanningCabinets(s);
    set[1].folders.push_back({cabtest::MethodMszip, cabtest::MakeBlocks(Text("after"), cabtest::MethodMszip)});
    set[1].files.push_back({"after.txt", 5, 0, 1});
    const std::string first = Put("Part1.cab", cabtest::Serialize(set[0]));
    Put("part2.cab", cabtest::Serialize(set[1])); // found whatever the case of its stored name

    // Extraction starts from the first cabinet and must find the second one on its own, in the
    // same folder.
    ASSERT_EQ(Cab({"extract", first, "-d", dir_ / "o"}).code, 0);
    EXPECT_EQ(ReadBytes(dir_ / "o/big.bin"), Bytes(50000, 7));
    EXPECT_EQ(ReadBytes(dir_ / "o/after.txt"), Text("after"));

    // With the second cabinet gone, big.bin cannot be completed.
    fs::remove(dir_ / "part2.cab");
    const CabRun r = Cab({"extract", first, "-d", dir_ / "o2"});
    EXPECT_EQ(r.code, ExitFailure);
    EXPECT_FALSE(fs::exists(dir_ / "o2/big.bin")) << "the cut-off file is removed";
}

TEST_F(CabCommand, TestPrintsTheCrcOfEveryFile)
{
    // "123456789" is the standard CRC-32 check string, so its CRC must be CBF43926. The empty file
    // e checks that a zero-length entry is reported with CRC 0 and size 0.
    const std::string cab = Put("a.cab", cabtest::SimpleCabinet({{"check.txt", Text("123456789")}, {"e", Bytes{}}},
                                                                cabtest::MethodMszip));
    const CabRun r = Cab({"test", cab});
    EXPECT_EQ(r.code, 0);
    // The expected line fixes the output format: eight uppercase hex digits, the size
    // right-aligned, two spaces, then the stored name.
    EXPECT_NE(r.out.find("CBF43926           9  check.txt"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("00000000           0  e"), std::string::npos) << r.out;
}

TEST_F(CabCommand, DamageIsReportedWithExitCodeOne)
{
    Bytes bytes = cabtest::SimpleCabinet({{"f.txt", Bytes(5000, 'x')}}, cabtest::MethodMszip);
    // Flips bits in one of the last bytes, which lie in the compressed data of the only file; both
    // test and extract must notice.
    bytes[bytes.size() - 3] ^= 0x55;
    const std::string cab = Put("bad.cab", bytes);
    EXPECT_EQ(Cab({"test", cab}).code, ExitFailure);
    EXPECT_EQ(Cab({"extract", cab, "-d", dir_ / "o"}).code, ExitFailure);
    EXPECT_FALSE(fs::exists(dir_ / "o/f.txt")) << "a partial file is removed";
    // A file that is not a cabinet at all, and a path that does not exist, must also fail rather
    // than print an empty result.
    EXPECT_EQ(Cab({"test", Put("not.cab", Text("plain text, not a cabinet"))}).code, ExitFailure);
    EXPECT_EQ(Cab({"list", dir_ / "none.cab"}).code, ExitFailure);
}

TEST_F(CabCommand, ListShowsHeaderAndFiles)
{
    cabtest::Cabinet c;
    const auto content = cabtest::PackFiles({{"dir\\file.txt", Text("hello")}});
    c.folders.push_back({cabtest::MethodMszip, cabtest::MakeBlocks(content.data, cabtest::MethodMszip)});
    c.files = content.files;
    c.files[0].attributes = 0x21;
    // Setting next makes the header carry a next-cabinet name and a disk label, and the listing
    // must print the name.
    c.next = cabtest::SetName{"next.cab", "disk 2"};
    const CabRun r = Cab({"list", Put("a.cab", cabtest::Serialize(c))});
    ASSERT_EQ(r.code, 0);
    // This test does not set the set id, date or time, so those expectations rely on the builder's
    // defaults. "folder 0: MSZIP (0x0001)" fixes how a method is shown: its name together with its
    // raw number.
    for (const char* expected : {"version 1.3", "set id 0x1234", "next cabinet 'next.cab'", "folder 0: MSZIP (0x0001)",
                                 "1 files:", "0x0021", "dir\\file.txt", "2025-01-01", "12:00:00"})
        EXPECT_NE(r.out.find(expected), std::string::npos) << expected << " in\n" << r.out;
}

TEST_F(CabCommand, CreatesASpanningSetThatBothExtractorsRead)
{
    // 90000 bytes from a fixed linear congruential sequence, taking the upper bits of each step.
    // They barely compress, so together with the other files they cannot fit into one 70000-byte
    // cabinet.
    cabtest::Bytes noise(90000);
    uint32_t x = 7;
    for (uint8_t& b : noise)
        b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
    std::string lines;
    // Multiplying by 7919 modulo 10007 scatters the numbers, so the lines are not trivially
    // repetitive but still compress well.
    for (int i = 0; i < 8000; ++i)
        lines += "line " + std::to_string(i * 7919 % 10007) + "\n";
    WriteBytes(dir_ / "in/a.txt", Text(lines));
    WriteBytes(dir_ / "in/b/noise.bin", noise);
    WriteBytes(dir_ / "in/c.txt", Text("after the long one"));
    // An empty file checks that zero-length entries survive in a spanning set.
    WriteBytes(dir_ / "in/empty", {});

    ASSERT_EQ(Cab({"create", "--quiet", "--method", "mszip", "--max-cabinet-size", "70000", "-o", dir_ / "set.cab",
                   dir_ / "in"})
                  .code,
              0);
    // The size limit must force at least a second cabinet, named by adding 2 to the stem of
    // set.cab.
    ASSERT_TRUE(fs::exists(dir_ / "set2.cab"));
    // A third cabinet may or may not exist, but every one that does must stay within the limit.
    for (const char* name : {"set.cab", "set2.cab", "set3.cab"}) {
        if (fs::exists(dir_ / name)) {
            EXPECT_LE(fs::file_size(dir_ / name), 70000u) << name;
        }
    }
    const CabRun first = Cab({"list", dir_ / "set.cab"});
    EXPECT_NE(first.out.find("next cabinet 'set2.cab'"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("0xFFFE"), std::string::npos) << first.out;
    const CabRun second = Cab({"list", dir_ / "set2.cab"});
    EXPECT_NE(second.out.find("previous cabinet 'set.cab'"), std::string::npos) << second.out;
    // The second cabinet must name the first one and report its own index in the set as 1.
    EXPECT_NE(second.out.find("index 1"), std::string::npos) << second.out;

    ASSERT_EQ(Cab({"extract", dir_ / "set.cab", "-d", dir_ / "ours"}).code, 0);
    for (const char* f : {"a.txt", "b/noise.bin", "c.txt", "empty"})
        EXPECT_EQ(ReadBytes(dir_ / (std::string("ours/") + f)), ReadBytes(dir_ / (std::string("in/") + f))) << f;
    // When cabextract is installed, it acts as a second reader of the same set and must give the
    // same files.
    if (OnPath("cabextract")) {
        ASSERT_EQ(Shell("cabextract -q -d " + Quoted(dir_ / "theirs") + " " + Quoted(dir_ / "set.cab")), 0);
        for (const char* f : {"a.txt", "b/noise.bin", "c.txt", "empty"})
            EXPECT_EQ(ReadBytes(dir_ / (std::string("theirs/") + f)), ReadBytes(dir_ / (std::string("in/") + f))) << f;
    }
}

TEST_F(CabCommand, UsageErrors)
{
    // An empty argument list, an unknown subcommand, a missing or extra cabinet name and an
    // unknown option are all usage errors, with an exit code distinct from ExitFailure.
    EXPECT_EQ(Cab({}).code, ExitUsage);
    EXPECT_EQ(Cab({"frobnicate", "a.cab"}).code, ExitUsage);
    EXPECT_EQ(Cab({"test"}).code, ExitUsage);
    EXPECT_EQ(Cab({"test", "a.cab", "b.cab"}).code, ExitUsage);
    EXPECT_EQ(Cab({"extract", "a.cab", "--bogus"}).code, ExitUsage);
}

}
