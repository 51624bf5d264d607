// The cabinet decoder over cabinets made in memory: structure, notifications
// and their answers, data blocks, sets of cabinets, and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "cab/cab_decoder.h"
#include "cabtest/cab_builder.h"
#include "cabtest/memory_io.h"

namespace cabtest {
namespace {

Bytes Pattern(size_t size, uint32_t seed)
{
    // Each seed gives a fixed pseudo-random sequence, so a test can rebuild the expected bytes by
    // calling Pattern again with the same size and seed.
    Bytes b(size);
    uint32_t x = seed * 2654435761u + 1;
    for (uint8_t& v : b) {
        x = x * 1103515245u + 12345u;
        // Each output byte is taken from bits 16 to 23 of the generator state.
        v = static_cast<uint8_t>(x >> 16);
    }
    return b;
}

Bytes Text(size_t size)
{
    // The subtraction of one below keeps the string's terminator out of the output.
    static const char words[] = "cabinet folder block history window literal length distance ";
    Bytes b(size);
    for (size_t i = 0; i < size; ++i)
        b[i] = static_cast<uint8_t>(words[(i * 7 + i / 61) % (sizeof words - 1)]);
    return b;
}

// One folder, files laid end to end.
Cabinet OneFolder(const std::vector<std::pair<std::string, Bytes>>& files, uint16_t method)
{
    // PackFiles lays the files end to end in one stream and gives their entries. MakeBlocks cuts
    // that stream into data blocks of the given method.
    const FolderContent content = PackFiles(files);
    Cabinet c;
    c.folders.push_back({method, MakeBlocks(content.data, method)});
    c.files = content.files;
    return c;
}

void Put(const std::string& name, const Bytes& bytes)
{
    // Cabinets are opened by name from Files.inputs, so a name never put here is a missing
    // cabinet.
    Files.inputs[name] = bytes;
}

void Put(const std::string& name, const Cabinet& cabinet)
{
    Put(name, Serialize(cabinet));
}

std::vector<std::pair<std::string, Bytes>> TwoFiles()
{
    return {{"one.txt", Text(1000)}, {"two.bin", Pattern(40000, 2)}};
}

class Decoder : public ::testing::Test {
protected:
    // Each test starts from empty inputs and outputs and zeroed counters, which the TearDown
    // checks depend on.
    void SetUp() override { Files.Reset(); }
    void TearDown() override
    {
        // Every copy, failed or not, closes what it opened and frees what
        // it allocated once the decoder is destroyed.
        EXPECT_EQ(Files.openHandles, 0) << "handles left open";
        EXPECT_EQ(Files.liveAllocations, 0) << "blocks left allocated";
    }

    int Copy(const std::string& name = "a.cab")
    {
        // Clears any code left by an earlier copy in the same test, so each check sees only this
        // copy's error.
        error_ = CabError{};
        return ExtractAll(name, &error_, &recorder_);
    }

    // The error code of each next-cabinet notification, in order.
    std::vector<int> NextCabinetCodes() const
    {
        std::vector<int> codes;
        for (const Notification& n : recorder_.seen) {
            if (n.type == CabNotifyNextCabinet)
                codes.push_back(n.errorCode);
        }
        return codes;
    }

    CabError error_{};
    Recorder recorder_;
};

// ---- Structure: a table of cabinets, the result and the error code ----

struct StructureCase {
    // Shown by PrintTo and turned into the test name by CaseName.
    const char* name;
    std::function<void()> put; // puts "a.cab" (and more) into Files.inputs
    int result;
    int code;
    // Runs after the copy with its notifications. By default it checks nothing more.
    std::function<void(const Recorder&)> check = [](const Recorder&) {};
};

// Lets gtest print a case by its name instead of dumping the structure's bytes.
void PrintTo(const StructureCase& c, std::ostream* os)
{
    *os << c.name;
}

const StructureCase StructureCases[] = {
    {"stored folder extracts",
     [] { Put("a.cab", OneFolder(TwoFiles(), MethodNone)); }, 1, CabErrNone,
     [](const Recorder&) {
         // Files.outputs holds, by file name, what the copy wrote.
         EXPECT_EQ(Files.outputs["one.txt"], Text(1000));
         EXPECT_EQ(Files.outputs["two.bin"], Pattern(40000, 2));
     }},
    {"MSZIP folder extracts",
     [] { Put("a.cab", OneFolder(TwoFiles(), MethodMszip)); }, 1, CabErrNone,
     [](const Recorder&) {
         EXPECT_EQ(Files.outputs["one.txt"], Text(1000));
         EXPECT_EQ(Files.outputs["two.bin"], Pattern(40000, 2));
     }},
    {"flags 0: empty set names in every notification",
     [] { Put("a.cab", OneFolder({{"f", Text(10)}}, MethodNone)); }, 1, CabErrNone,
     [](const Recorder& r) {
         // Without set names the cabinet notification has empty strings, and the copy notification
         // gives the file's name and size.
         ASSERT_EQ(r.Types(), (std::vector<int>{CabNotifyCabinetInfo, CabNotifyCopyFile, CabNotifyCloseFile}));
         EXPECT_EQ(r.seen[0].str1, "");
         EXPECT_EQ(r.seen[0].str2, "");
         EXPECT_EQ(r.seen[0].setId, 0x1234);
         EXPECT_EQ(r.seen[1].str1, "f");
         EXPECT_EQ(r.seen[1].str2, "");
         EXPECT_EQ(r.seen[1].str3, "");
         EXPECT_EQ(r.seen[1].size, 10);
     }},
    {"set names reach the notifications",
     [] {
         Cabinet c = OneFolder({{"f", Text(10)}}, MethodNone);
         c.previous = SetName{"prev.cab", "Disk 1"};
         c.next = SetName{"next.cab", "Disk 3"};
         c.index = 1;
         Put("a.cab", c);
     },
     1, CabErrNone,
     [](const Recorder& r) {
         // The cabinet notification carries the next cabinet and its disk. The copy notification
         // carries the previous ones in str2 and str3.
         EXPECT_EQ(r.seen[0].str1, "next.cab");
         EXPECT_EQ(r.seen[0].str2, "Disk 3");
         EXPECT_EQ(r.seen[0].cabinetIndex, 1);
         EXPECT_EQ(r.seen[1].str2, "prev.cab");
         EXPECT_EQ(r.seen[1].str3, "Disk 1");
     }},
    {"cFiles 0: only the cabinet notification",
     [] {
         // The folder and its block remain, but with no entries nothing is offered for copying.
         Cabinet c = OneFolder({{"f", Text(10)}}, MethodNone);
         c.files.clear();
         Put("a.cab", c);
     },
     1, CabErrNone, [](const Recorder& r) { EXPECT_EQ(r.Types(), std::vector<int>{CabNotifyCabinetInfo}); }},
    {"a 255-character name",
     [] { Put("a.cab", OneFolder({{std::string(255, 'n'), Text(5)}}, MethodNone)); }, 1, CabErrNone,
     [](const Recorder&) { EXPECT_EQ(Files.outputs[std::string(255, 'n')], Text(5)); }},
    {"a 256-byte name without terminator",
     [] {
         // 255 characters pass in the case above. 256 without a terminator is refused as corrupt.
         Cabinet c = OneFolder({{std::string(256, 'n'), Text(5)}}, MethodNone);
         c.files[0].terminated = false;
         Put("a.cab", c);
     },
     0, CabErrCorruptCabinet},
    {"a name cut off by the end of the file",
     [] {
         Bytes b = Serialize(OneFolder({{"name", Text(5)}}, MethodNone));
         // With no blocks, the unterminated name is the last thing in the file and runs into its
         // end.
         Cabinet c = OneFolder({{"name", Text(5)}}, MethodNone);
         c.folders[0].blocks.clear();
         c.files[0].terminated = false;
         Put("a.cab", Serialize(c));
     },
     0, CabErrCorruptCabinet},
    {"bad signature", [] { Put("a.cab", OneFolder({{"f", Text(5)}}, MethodNone)); Files.inputs["a.cab"][0] = 'X'; },
     0, CabErrNotCabinet},
    {"header cut short", [] { Put("a.cab", Bytes{'M', 'S', 'C', 'F', 0, 0}); }, 0, CabErrNotCabinet},
    {"version 1.2",
     [] {
         Cabinet c = OneFolder({{"f", Text(5)}}, MethodNone);
         // The copy reads the version as 1 × 256 + 2 = 258, which the VersionDetail test checks as
         // the error detail.
         c.versionMinor = 2;
         Put("a.cab", c);
     },
     0, CabErrBadVersion},
    {"missing cabinet", [] {}, 0, CabErrCabinetNotFound},
    {"checksum 0 is never tested: altered data reaches the file",
     [] {
         Cabinet c = OneFolder({{"f", Text(100)}}, MethodNone);
         // A stored sum of zero disables the check, so flipping byte 3 passes unnoticed and the
         // output differs.
         c.folders[0].blocks[0].sum = DataBlock::Sum::Zero;
         c.folders[0].blocks[0].data[3] ^= 0xFF;
         Put("a.cab", c);
     },
     1, CabErrNone, [](const Recorder&) { EXPECT_NE(Files.outputs["f"], Text(100)); }},
    {"checksum mismatch is a corrupt cabinet, not a failed decompression",
     [] {
         Cabinet c = OneFolder({{"f", Text(100)}}, MethodMszip);
         // The wrong sum is caught before the MSZIP data is decoded, hence corrupt rather than a
         // decompression failure.
         c.folders[0].blocks[0].sum = DataBlock::Sum::Wrong;
         Put("a.cab", c);
     },
     0, CabErrCorruptCabinet},
    {"stored block whose cbData differs from cbUncomp",
     [] {
         Cabinet c = OneFolder({{"f", Text(100)}}, MethodNone);
         // The file size is lowered too, so only the block's own sizes disagree: 100 stored bytes
         // against 99 claimed.
         c.folders[0].blocks[0].uncompressedSize = 99;
         c.files[0].size = 99;
         Put("a.cab", c);
     },
     0, CabErrDecompressFailed},
    {"MSZIP block that decodes to another size than cbUncomp",
     [] {
         Cabinet c = OneFolder({{"f", Text(100)}}, MethodMszip);
         // The block decodes to 100 bytes but claims 101.
         c.folders[0].blocks[0].uncompressedSize = 101;
         Put("a.cab", c);
     },
     0, CabErrDecompressFailed},
    {"unknown method",
     [] {
         Cabinet c = OneFolder({{"f", Text(10)}}, MethodNone);
         c.folders[0].typeCompress = 3;
         Put("a.cab", c);
     },
     0, CabErrBadCompressionType},
    {"a folder of method 15, the decoder's own mark for none",
     [] {
         Cabinet c = OneFolder({{"f", Text(10)}}, MethodNone);
         // Only the low four bits, 15 here, choose the method, and the copy refuses it.
         c.folders[0].typeCompress = 0xFFFF;
         Put("a.cab", c);
     },
     0, CabErrBadCompressionType},
    {"iFolder beyond cFolders",
     [] {
         Cabinet c = OneFolder({{"f", Text(10)}}, MethodNone);
         // Folder index 1 with only folder 0 present.
         c.files[0].folder = 1;
         Put("a.cab", c);
     },
     0, CabErrCorruptCabinet},
    {"a file starting before the block in hand",
     [] {
         // The second entry goes back to the folder's first block after the
         // first entry moved on to the second.
         Cabinet c = OneFolder({{"late", Pattern(40000, 1)}}, MethodNone);
         // Blocks hold 32768 bytes each, so "late" at offset 35000 lies in the second block.
         // "early" at offset 10 would need the first block again after the copy has passed it.
         c.files = {{"late", 100, 35000, 0}, {"early", 100, 10, 0}};
         Put("a.cab", c);
     },
     0, CabErrCorruptCabinet,
     [](const Recorder&) { EXPECT_EQ(Files.outputs["late"].size(), 100u); }},
    {"file entries cut off",
     [] {
         Cabinet c = OneFolder({{"f", Text(10)}}, MethodNone);
         // The header claims five entries for one, so reading the entries runs on past the end of
         // the file.
         c.overrides.fileCount = 5;
         Bytes b = Serialize(c);
         b.resize(b.size() - 10); // cut the data block, which comes last
         Put("a.cab", b);
     },
     0, CabErrCorruptCabinet},
    {"data block cut off",
     [] {
         Bytes b = Serialize(OneFolder({{"f", Text(1000)}}, MethodNone));
         // One byte short of the block data.
         b.resize(b.size() - 1);
         Put("a.cab", b);
     },
     0, CabErrCorruptCabinet},
    {"a block larger than the compressed buffer",
     [] {
         Cabinet c = OneFolder({{"f", Text(10)}}, MethodNone);
         // A stored block one byte over 32768, claiming 10 uncompressed bytes.
         c.folders[0].blocks[0] = DataBlock{Pattern(32769, 3), 10};
         Put("a.cab", c);
     },
     0, CabErrCorruptCabinet},
    {"a file whose first byte lies in a later block",
     [] { Put("a.cab", OneFolder({{"skip", Pattern(70000, 4)}, {"tail", Text(300)}}, MethodMszip)); }, 1,
     CabErrNone, [](const Recorder&) { EXPECT_EQ(Files.outputs["tail"], Text(300)); }},
    {"a file of size 0 still sets up its folder",
     [] {
         Cabinet c = OneFolder({{"empty", Bytes{}}}, MethodMszip);
         // Even a zero-length file makes the copy set up its folder and read the first block, so a
         // block that fails to decode still fails the copy.
         c.folders[0].blocks = {MszipBlockFromDeflate(Bytes{0xFF, 0xFF}, 10)};
         Put("a.cab", c);
     },
     0, CabErrDecompressFailed},
    {"a folder without data blocks holding an empty file",
     [] {
         Cabinet c = OneFolder({{"empty", Bytes{}}}, MethodMszip);
         // The first folder has no blocks, yet its empty file must not make the copy look for a
         // next cabinet.
         c.folders[0].blocks.clear();
         c.folders.push_back({MethodNone, MakeBlocks(Text(10), MethodNone)});
         c.files.push_back({"ten", 10, 0, 1});
         Put("a.cab", c);
     },
     1, CabErrNone,
     [](const Recorder& r) {
         EXPECT_EQ(Files.outputs.count("empty"), 1u);
         EXPECT_TRUE(Files.outputs["empty"].empty());
         EXPECT_EQ(Files.outputs["ten"], Text(10));
         for (const Notification& n : r.seen)
             EXPECT_NE(n.type, CabNotifyNextCabinet);
     }},
    {"data that runs out in a cabinet naming no next one",
     [] {
         Cabinet c = OneFolder({{"f", Text(100)}}, MethodNone);
         // The entry asks for 200 bytes where the folder has 100. With no next cabinet named, this
         // is corruption and never a request for one.
         c.files[0].size = 200;
         Put("a.cab", c);
     },
     0, CabErrCorruptCabinet,
     [](const Recorder& r) {
         for (const Notification& n : r.seen)
             EXPECT_NE(n.type, CabNotifyNextCabinet);
     }},
    {"attribute 0x40 is reported by the close notification",
     [] {
         Cabinet c = OneFolder({{"run.exe", Text(3)}}, MethodNone);
         // 0x40 | 0x21 is 0x61.
         c.files[0].attributes = 0x40 | 0x21;
         Put("a.cab", c);
     },
     1, CabErrNone,
     [](const Recorder& r) {
         ASSERT_EQ(r.seen.back().type, CabNotifyCloseFile);
         // The close notification sees 0x21 with 0x40 taken out, and size set to 1. The copy
         // notification saw all of 0x61.
         EXPECT_EQ(r.seen.back().size, 1);
         EXPECT_EQ(r.seen.back().attributes, 0x21);
         EXPECT_EQ(r.seen[1].attributes, 0x61);
     }},
    {"an entry continued from a previous cabinet is only reported",
     [] {
         Cabinet c = OneFolder({{"whole", Text(10)}}, MethodNone);
         // The continued entry is reported as partial, with the previous cabinet's name in str2,
         // and is never written.
         c.files.insert(c.files.begin(), FileEntry{"tail", 50, 0, ContinuedFromPrevious});
         c.previous = SetName{"prev.cab", "Disk 0"};
         Put("a.cab", c);
     },
     1, CabErrNone,
     [](const Recorder& r) {
         ASSERT_EQ(r.Types(), (std::vector<int>{CabNotifyCabinetInfo, CabNotifyPartialFile, CabNotifyCopyFile,
                                                CabNotifyCloseFile}));
         EXPECT_EQ(r.seen[1].str1, "tail");
         EXPECT_EQ(r.seen[1].str2, "prev.cab");
         EXPECT_EQ(Files.outputs.count("tail"), 0u);
     }},
};

// Joins the fixture's handle and allocation checks with one StructureCase per instance.
class StructureCaseTest : public Decoder, public ::testing::WithParamInterface<StructureCase> {};

TEST_P(StructureCaseTest, Copies)
{
    GetParam().put();
    EXPECT_EQ(Copy(), GetParam().result);
    EXPECT_EQ(error_.code, GetParam().code) << CabErrorName(error_.code);
    // isError must be 1 exactly when a code other than none is expected.
    EXPECT_EQ(error_.isError, GetParam().code != CabErrNone ? 1 : 0);
    GetParam().check(recorder_);
}

std::string CaseName(const ::testing::TestParamInfo<StructureCase>& info)
{
    // The index prefix keeps names unique. For example, case 2 becomes
    // "2_flags_0__empty_set_names_in_every_notification".
    std::string name = std::to_string(info.index) + "_";
    for (const char* p = info.param.name; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Cabinets, StructureCaseTest, ::testing::ValuesIn(StructureCases), CaseName);

TEST_F(Decoder, VersionDetailIsTheVersionFound)
{
    Cabinet c = OneFolder({{"f", Text(5)}}, MethodNone);
    c.versionMinor = 2;
    Put("a.cab", c);
    EXPECT_EQ(Copy(), 0);
    EXPECT_EQ(error_.code, CabErrBadVersion);
    // Version 1.2 read as 1 × 256 + 2.
    EXPECT_EQ(error_.detail, 258);
}

// ---- Reserve fields ----

TEST_F(Decoder, EveryReserveCombinationExtracts)
{
    // 2 methods × 3 header sizes × 3 folder sizes × 3 block sizes make 54 cabinets, each copied
    // from a fresh Files.
    for (uint16_t method : {MethodNone, MethodMszip}) {
        for (size_t header : {0, 1, 60}) {
            for (uint8_t folder : {0, 3, 255}) {
                for (uint8_t data : {0, 1, 8}) {
                    Cabinet c = OneFolder(TwoFiles(), method);
                    c.reserve = Reserve{Pattern(header, 9), folder, data};
                    for (DataBlock& b : c.folders[0].blocks)
                        b.reserve = Pattern(data, 5);
                    Files.Reset();
                    Put("a.cab", c);
                    // Names the failing combination, since all 54 share one test.
                    const std::string label = "method " + std::to_string(method) + " reserve " +
                                              std::to_string(header) + "/" + std::to_string(folder) + "/" +
                                              std::to_string(data);
                    EXPECT_EQ(Copy(), 1) << label << ": " << CabErrorName(error_.code);
                    EXPECT_EQ(Files.outputs["two.bin"], Pattern(40000, 2)) << label;
                }
            }
        }
    }
}

struct DecryptLog {
    std::vector<CabDecryptInfo> calls;
    std::vector<Bytes> reserves;
    // -1 refuses no call unless a test sets a kind.
    int abortOnKind = -1;
};
// The hook takes only its info pointer, so the log has to be reachable without a context argument.
DecryptLog Decrypts;

int LogDecrypt(CabDecryptInfo* info)
{
    Decrypts.calls.push_back(*info);
    // The reserve bytes are copied during the call. A null reserve yields an empty vector.
    Decrypts.reserves.emplace_back(info->reserve, info->reserve + (info->reserve ? info->reserveSize : 0));
    // An answer of -1 aborts the copy; 0 lets it go on.
    return info->kind == Decrypts.abortOnKind ? -1 : 0;
}

int CopyWithDecrypt(CabError* error, Recorder* r)
{
    CabDecoder* d = CreateMemoryDecoder(error);
    // Uses the same memory decoder as Copy, but passes LogDecrypt as the decrypt hook.
    const int result = CabDecoderCopy(d, "a.cab", "", 0, Recorder::Notify, LogDecrypt, r);
    CabDecoderDestroy(d);
    return result;
}

TEST_F(Decoder, DecryptHookSeesEveryReserve)
{
    // 40000 stored bytes make two blocks, 32768 and 7232 bytes long, so the hook sees one call per
    // block.
    Cabinet c = OneFolder({{"f", Pattern(40000, 1)}}, MethodNone);
    c.reserve = Reserve{Bytes{1, 2, 3}, 2, 4};
    c.folders[0].reserve = Bytes{7, 8};
    for (DataBlock& b : c.folders[0].blocks)
        b.reserve = Bytes{9, 9, 9, 9};
    Put("a.cab", c);
    Decrypts = {};
    ASSERT_EQ(CopyWithDecrypt(&error_, &recorder_), 1);
    ASSERT_EQ(Decrypts.calls.size(), 4u); // cabinet, folder, two blocks
    EXPECT_EQ(Decrypts.calls[0].kind, CabDecryptNewCabinet);
    EXPECT_EQ(Decrypts.reserves[0], (Bytes{1, 2, 3}));
    EXPECT_EQ(Decrypts.calls[0].setId, 0x1234);
    EXPECT_EQ(Decrypts.calls[1].kind, CabDecryptNewFolder);
    EXPECT_EQ(Decrypts.reserves[1], (Bytes{7, 8}));
    EXPECT_EQ(Decrypts.calls[2].kind, CabDecryptData);
    EXPECT_EQ(Decrypts.reserves[2], (Bytes{9, 9, 9, 9}));
    // A full block. isSplit 0, since this cabinet continues nothing.
    EXPECT_EQ(Decrypts.calls[2].dataSize, 32768);
    EXPECT_EQ(Decrypts.calls[2].isSplit, 0);
    EXPECT_EQ(Decrypts.calls[3].dataSize, 40000 - 32768);
}

TEST_F(Decoder, DecryptHookWithoutReserveGetsNone)
{
    Put("a.cab", OneFolder({{"f", Text(10)}}, MethodNone));
    Decrypts = {};
    ASSERT_EQ(CopyWithDecrypt(&error_, &recorder_), 1);
    ASSERT_EQ(Decrypts.calls.size(), 3u);
    EXPECT_EQ(Decrypts.calls[0].reserve, nullptr);
    EXPECT_EQ(Decrypts.calls[0].reserveSize, 0xFFFF); // no cabinet has had reserve fields
    EXPECT_EQ(Decrypts.calls[1].reserve, nullptr);
    EXPECT_EQ(Decrypts.calls[2].reserve, nullptr);
}

TEST_F(Decoder, DecryptHookMayChangeTheData)
{
    Put("a.cab", OneFolder({{"f", Text(10)}}, MethodNone));
    CabDecoder* d = CreateMemoryDecoder(&error_);
    // Changes the block bytes in place before they reach the output. Answering 0 lets the copy go
    // on.
    auto upper = [](CabDecryptInfo* info) {
        if (info->kind == CabDecryptData) {
            for (uint16_t i = 0; i < info->dataSize; ++i)
                info->data[i] = static_cast<uint8_t>(std::toupper(info->data[i]));
        }
        return 0;
    };
    ASSERT_EQ(CabDecoderCopy(d, "a.cab", "", 0, Recorder::Notify, upper, &recorder_), 1);
    CabDecoderDestroy(d);
    Bytes expected = Text(10);
    // The expected file gets the same change.
    for (uint8_t& b : expected)
        b = static_cast<uint8_t>(std::toupper(b));
    EXPECT_EQ(Files.outputs["f"], expected);
}

TEST_F(Decoder, DecryptHookAnsweringMinusOneAborts)
{
    // Each kind is refused in turn on fresh inputs. Whichever stage answers -1, the copy ends with
    // UserAbort.
    for (int kind : {CabDecryptNewCabinet, CabDecryptNewFolder, CabDecryptData}) {
        Files.Reset();
        Put("a.cab", OneFolder({{"f", Text(10)}}, MethodNone));
        Decrypts = {};
        Decrypts.abortOnKind = kind;
        error_ = {};
        EXPECT_EQ(CopyWithDecrypt(&error_, &recorder_), 0) << kind;
        EXPECT_EQ(error_.code, CabErrUserAbort) << kind;
    }
}

// A decoder keeps the per-folder and per-block reserve sizes of the first
// cabinet it opens.
TEST_F(Decoder, ReserveSizesMustMatchAcrossCopies)
{
    Cabinet first = OneFolder({{"f", Text(10)}}, MethodNone);
    first.reserve = Reserve{Bytes{}, 2, 0};
    // b.cab changes the per-folder reserve from 2 to 3 and c.cab only the header reserve, all
    // copied by one decoder.
    Cabinet second = first;
    second.reserve->folderSize = 3;
    Cabinet third = first;
    third.reserve->header = Bytes{1, 2, 3, 4};
    Put("a.cab", first);
    Put("b.cab", second);
    Put("c.cab", third);

    CabDecoder* d = CreateMemoryDecoder(&error_);
    EXPECT_EQ(CabDecoderCopy(d, "a.cab", "", 0, Recorder::Notify, nullptr, &recorder_), 1);
    EXPECT_EQ(CabDecoderCopy(d, "b.cab", "", 0, Recorder::Notify, nullptr, &recorder_), 0);
    EXPECT_EQ(error_.code, CabErrReserveMismatch);
    // Only the header reserve differs: the cabinet opens.
    recorder_.seen.clear();
    // Its result is not checked; the cabinet notification alone shows it opened.
    CabDecoderCopy(d, "c.cab", "", 0, Recorder::Notify, nullptr, &recorder_);
    ASSERT_FALSE(recorder_.seen.empty());
    EXPECT_EQ(recorder_.seen[0].type, CabNotifyCabinetInfo);
    CabDecoderDestroy(d);
}

TEST_F(Decoder, HeaderReserveOfTheLargestSize)
{
    Cabinet c = OneFolder({{"f", Text(10)}}, MethodNone);
    // 65535, the largest header reserve a 16-bit size allows. Copying it twice on one decoder
    // shows a second copy of that size also succeeds.
    c.reserve = Reserve{Pattern(65535, 4), 0, 0};
    Put("a.cab", c);
    CabDecoder* d = CreateMemoryDecoder(&error_);
    for (int copy = 0; copy < 2; ++copy)
        EXPECT_EQ(CabDecoderCopy(d, "a.cab", "", 0, Recorder::Notify, nullptr, &recorder_), 1) << copy;
    CabDecoderDestroy(d);
    EXPECT_EQ(Files.outputs["f"], Text(10));
}

TEST_F(Decoder, AFailedHeaderReserveAllocationLeavesTheSizeUnknown)
{
    Cabinet c = OneFolder({{"f", Text(10)}}, MethodNone);
    c.reserve = Reserve{Pattern(40000, 4), 0, 0};
    Put("a.cab", c);
    CabDecoder* d = CreateMemoryDecoder(&error_);
    // The 40000-byte header reserve cannot be allocated. The retry with allocation allowed must
    // succeed, so the failed copy left no reserve size that would mismatch.
    Files.refuseAllocationsFrom = 40000;
    EXPECT_EQ(CabDecoderCopy(d, "a.cab", "", 0, Recorder::Notify, nullptr, &recorder_), 0);
    EXPECT_EQ(error_.code, CabErrOutOfMemory);
    Files.refuseAllocationsFrom = 0;
    EXPECT_EQ(CabDecoderCopy(d, "a.cab", "", 0, Recorder::Notify, nullptr, &recorder_), 1);
    CabDecoderDestroy(d);
    EXPECT_EQ(Files.outputs["f"], Text(10));
}

// ---- Answers ----

TEST_F(Decoder, CopyAnsweredZeroWritesNothing)
{
    Put("a.cab", OneFolder(TwoFiles(), MethodMszip));
    recorder_.answer = [](int type, CabNotifyInfo* info) -> intptr_t {
        // Answering 0 to a copy notification skips that file. Only two.bin is written and closed.
        if (type == CabNotifyCopyFile && std::string(info->str1) == "one.txt")
            return 0;
        return Recorder::Standard(type, info);
    };
    ASSERT_EQ(Copy(), 1);
    EXPECT_EQ(Files.outputs.count("one.txt"), 0u);
    EXPECT_EQ(Files.outputs["two.bin"], Pattern(40000, 2));
    const std::vector<int> types = recorder_.Types();
    EXPECT_EQ(std::count(types.begin(), types.end(), CabNotifyCloseFile), 1);
}

TEST_F(Decoder, MinusOneToAnyNotificationAborts)
{
    for (int refused : {CabNotifyCabinetInfo, CabNotifyPartialFile, CabNotifyCopyFile, CabNotifyCloseFile}) {
        Files.Reset();
        Cabinet c = OneFolder({{"f", Text(10)}}, MethodNone);
        // A continued entry is inserted so that the partial notification is also sent and can be
        // refused.
        c.files.insert(c.files.begin(), FileEntry{"tail", 50, 0, ContinuedFromPrevious});
        Put("a.cab", c);
        recorder_ = Recorder{};
        recorder_.answer = [refused](int type, CabNotifyInfo* info) -> intptr_t {
            if (type == refused)
                return -1;
            return Recorder::Standard(type, info);
        };
        EXPECT_EQ(Copy(), 0) << refused;
        EXPECT_EQ(error_.code, CabErrUserAbort) << refused;
        // A close answered -1 leaves the handle to the decoder, which closes it.
        EXPECT_EQ(Files.openHandles, 0) << refused;
    }
}

TEST_F(Decoder, CloseAnsweredZeroIsATargetFileError)
{
    Put("a.cab", OneFolder({{"f", Text(10)}}, MethodNone));
    recorder_.answer = [](int type, CabNotifyInfo* info) -> intptr_t {
        if (type == CabNotifyCloseFile) {
            // After answering 0 the decoder does not close the handle, so the callback closes it
            // to keep TearDown's count at zero.
            MemoryClose(info->fileHandle); // the handle stays the callback's
            return 0;
        }
        return Recorder::Standard(type, info);
    };
    EXPECT_EQ(Copy(), 0);
    EXPECT_EQ(error_.code, CabErrTargetFile);
}

TEST_F(Decoder, ShortWriteIsATargetFileError)
{
    Put("a.cab", OneFolder({{"f", Text(1000)}}, MethodNone));
    // Writes are held to 999 bytes, one less than the file needs.
    Files.writeLimit = 999;
    EXPECT_EQ(Copy(), 0);
    EXPECT_EQ(error_.code, CabErrTargetFile);
}

// ---- Sets of cabinets ----

// One MSZIP folder over three files, spread over cabinets cut as given.
SpanningFolder ThreeFileFolder(std::vector<Cut> cuts, uint16_t method = MethodMszip)
{
    // 30000 + 50000 + 20000 = 100000 bytes in one folder, which MakeBlocks cuts into blocks.
    const FolderContent content = PackFiles({{"f1", Pattern(30000, 1)}, {"f2", Text(50000)}, {"f3", Pattern(20000, 3)}});
    SpanningFolder s;
    s.typeCompress = method;
    s.blocks = MakeBlocks(content.data, method);
    s.files = content.files;
    s.cuts = std::move(cuts);
    return s;
}

void PutSet(const SpanningFolder& s)
{
    // The cabinets are named set1.cab, set2.cab and so on, in set order.
    const std::vector<Bytes> cabinets = SpanningSet(s);
    for (size_t i = 0; i < cabinets.size(); ++i)
        Put("set" + std::to_string(i + 1) + ".cab", cabinets[i]);
}

intptr_t FollowSet(int type, CabNotifyInfo* info)
{
    // The first request for a cabinet carries code 0. A second request means the first answer
    // failed.
    if (type == CabNotifyNextCabinet && info->errorCode != 0)
        return -1; // give up after the first failed attempt
    return Recorder::Standard(type, info);
}

TEST_F(Decoder, SplitBlockAcrossTwoCabinets)
{
    PutSet(ThreeFileFolder({{1, 7}}));
    recorder_.answer = FollowSet;
    // f1 and f2 come out whole only if the copy followed the set across the crossing.
    ASSERT_EQ(Copy("set1.cab"), 1) << CabErrorName(error_.code);
    EXPECT_EQ(Files.outputs["f1"], Pattern(30000, 1));
    EXPECT_EQ(Files.outputs["f2"], Text(50000));
    const std::vector<int> types = recorder_.Types();
    EXPECT_NE(std::find(types.begin(), types.end(), CabNotifyNextCabinet), types.end());

    // A copy of the second cabinet reports the continued file as partial and
    // offers the file that begins there.
    recorder_ = Recorder{};
    // Answering 0 to every copy notification keeps this copy from writing f3.
    recorder_.answer = [](int type, CabNotifyInfo* info) -> intptr_t {
        return type == CabNotifyCopyFile ? 0 : Recorder::Standard(type, info);
    };
    ASSERT_EQ(Copy("set2.cab"), 1) << CabErrorName(error_.code);
    // Only the cabinet, partial and copy notifications are expected.
    ASSERT_EQ(recorder_.seen.size(), 3u);
    EXPECT_EQ(recorder_.seen[1].type, CabNotifyPartialFile);
    EXPECT_EQ(recorder_.seen[1].str1, "f2");
    EXPECT_EQ(recorder_.seen[1].str2, "set1.cab");
    EXPECT_EQ(recorder_.seen[2].type, CabNotifyCopyFile);
    EXPECT_EQ(recorder_.seen[2].str1, "f3");
}

TEST_F(Decoder, ThreeCabinetsWithPassedOverEntries)
{
    // f1 and f2 both continue into set2; f2 continues into set3 as well.
    PutSet(ThreeFileFolder({{1, 7}, {2, 5}}));
    recorder_.answer = [](int type, CabNotifyInfo* info) -> intptr_t {
        if (type == CabNotifyCopyFile && std::string(info->str1) == "f1")
            return 0;
        return FollowSet(type, info);
    };
    ASSERT_EQ(Copy("set1.cab"), 1) << CabErrorName(error_.code);
    EXPECT_EQ(Files.outputs.count("f1"), 0u);
    EXPECT_EQ(Files.outputs["f2"], Text(50000));
    std::vector<std::string> copies;
    for (const Notification& n : recorder_.seen) {
        if (n.type == CabNotifyCopyFile)
            copies.push_back(n.str1);
    }
    // After the crossing the skipped f1 and the running f2 are passed over;
    // nothing else of set2 is offered within this copy.
    EXPECT_EQ(copies, (std::vector<std::string>{"f1", "f2"}));
    // One crossing from set1 to set2 and one from set2 to set3.
    int crossings = 0;
    for (const Notification& n : recorder_.seen)
        crossings += n.type == CabNotifyNextCabinet;
    EXPECT_EQ(crossings, 2);
}

TEST_F(Decoder, MissingNextCabinetIsAskedForAgain)
{
    PutSet(ThreeFileFolder({{1, 7}}));
    Files.inputs.erase("set2.cab");
    recorder_.answer = FollowSet;
    // set2 is asked for twice: first with code none, then with CabinetNotFound. FollowSet answers
    // -1 to the second request, which gives UserAbort.
    EXPECT_EQ(Copy("set1.cab"), 0);
    EXPECT_EQ(error_.code, CabErrUserAbort);
    std::vector<int> codes;
    for (const Notification& n : recorder_.seen) {
        if (n.type == CabNotifyNextCabinet) {
            codes.push_back(n.errorCode);
            EXPECT_EQ(n.str1, "set2.cab");
            EXPECT_EQ(n.cabinetIndex, 1);
            EXPECT_EQ(n.setId, 0x1234);
        }
    }
    EXPECT_EQ(codes, (std::vector<int>{CabErrNone, CabErrCabinetNotFound}));
}

TEST_F(Decoder, WrongNextCabinetThenTheRightOne)
{
    SpanningFolder s = ThreeFileFolder({{1, 7}});
    PutSet(s);
    s.setId = 0x9999;
    // A cabinet laid out like set2 but with another set id.
    Put("other.cab", SpanningSet(s)[1]); // the second cabinet of another set
    int asked = 0;
    recorder_.answer = [&asked](int type, CabNotifyInfo* info) -> intptr_t {
        if (type == CabNotifyNextCabinet) {
            // The first answer names the foreign cabinet. The decoder reports WrongCabinet and
            // asks again, and the second answer names set2.
            std::strcpy(info->str1, ++asked == 1 ? "other.cab" : "set2.cab");
            return 0;
        }
        return Recorder::Standard(type, info);
    };
    ASSERT_EQ(Copy("set1.cab"), 1) << CabErrorName(error_.code);
    EXPECT_EQ(Files.outputs["f2"], Text(50000));
    EXPECT_EQ(NextCabinetCodes(), (std::vector<int>{CabErrNone, CabErrWrongCabinet}));
}

TEST_F(Decoder, FailingCloseAtACrossingIsCorrupt)
{
    PutSet(ThreeFileFolder({{1, 7}}));
    // The memory close reports failure, so closing set1 at the crossing fails the copy.
    Files.closeAnswer = 1;
    recorder_.answer = FollowSet;
    EXPECT_EQ(Copy("set1.cab"), 0);
    EXPECT_EQ(error_.code, CabErrCorruptCabinet);
}

TEST_F(Decoder, ReserveMismatchInTheNextCabinet)
{
    SpanningFolder s = ThreeFileFolder({{1, 7}});
    std::vector<Cabinet> cabinets = SpanningCabinets(s);
    // set2 declares a per-folder reserve of 4, unlike set1. The second request reports the
    // mismatch and FollowSet gives up.
    cabinets[1].reserve = Reserve{Bytes{}, 4, 0};
    Put("set1.cab", cabinets[0]);
    Put("set2.cab", cabinets[1]);
    recorder_.answer = FollowSet;
    EXPECT_EQ(Copy("set1.cab"), 0);
    EXPECT_EQ(NextCabinetCodes(), (std::vector<int>{CabErrNone, CabErrReserveMismatch}));
}

TEST_F(Decoder, AContinuedFolderKeepsItsMethod)
{
    SpanningFolder s = ThreeFileFolder({{1, 7}});
    std::vector<Cabinet> cabinets = SpanningCabinets(s);
    // The folder continued into set2 claims a method other than the one it began with in set1.
    cabinets[1].folders[0].typeCompress = MethodNone;
    Put("set1.cab", cabinets[0]);
    Put("set2.cab", cabinets[1]);
    recorder_.answer = FollowSet;
    EXPECT_EQ(Copy("set1.cab"), 0);
    EXPECT_EQ(NextCabinetCodes(), (std::vector<int>{CabErrNone, CabErrCorruptCabinet}));
}

// ---- Creation, cabinet test, memory ----

TEST_F(Decoder, CreateWithoutMemory)
{
    // Refusing allocations from 1 byte up leaves creation nothing, so it answers null.
    Files.refuseAllocationsFrom = 1;
    EXPECT_EQ(CreateMemoryDecoder(&error_), nullptr);
    EXPECT_EQ(error_.code, CabErrOutOfMemory);
}

TEST_F(Decoder, BlockBuffersWithoutMemory)
{
    Put("a.cab", OneFolder({{"f", Text(10)}}, MethodMszip));
    // Refusing allocations of 32768 bytes keeps the block buffers from being allocated.
    Files.refuseAllocationsFrom = 32768;
    EXPECT_EQ(Copy(), 0);
    EXPECT_EQ(error_.code, CabErrOutOfMemory);
}

TEST_F(Decoder, IsCabinetReadsTheHeader)
{
    Cabinet c = OneFolder(TwoFiles(), MethodNone);
    c.next = SetName{"n.cab", "d"};
    c.previous = SetName{"p.cab", "d"};
    // An empty Reserve still marks the cabinet as having reserve fields.
    c.reserve = Reserve{};
    c.index = 7;
    Put("a.cab", c);
    Put("short.cab", Bytes(35, 'M'));
    Bytes other = Serialize(c);
    other[1] = 'X';
    Put("other.cab", other);
    Cabinet old = c;
    old.versionMinor = 2;
    Put("old.cab", old);

    CabDecoder* d = CreateMemoryDecoder(&error_);
    auto test = [d](const std::string& name, CabinetInfo* info) {
        // The test opens and closes the handle itself; CabDecoderIsCabinet is only handed it.
        const intptr_t h = MemoryInput(name);
        const int r = CabDecoderIsCabinet(d, h, info);
        MemoryClose(h);
        return r;
    };
    CabinetInfo info{};
    ASSERT_EQ(test("a.cab", &info), 1);
    EXPECT_EQ(info.cabinetSize, static_cast<int32_t>(Files.inputs["a.cab"].size()));
    EXPECT_EQ(info.folderCount, 1);
    EXPECT_EQ(info.fileCount, 2);
    EXPECT_EQ(info.setId, 0x1234);
    EXPECT_EQ(info.cabinetIndex, 7);
    EXPECT_EQ(info.hasReserve, 1);
    EXPECT_EQ(info.hasPrevious, 1);
    EXPECT_EQ(info.hasNext, 2);

    EXPECT_EQ(test("short.cab", &info), 0);
    EXPECT_EQ(test("other.cab", &info), 0);
    // Failing the signature or the length is not an error; only the version check records one.
    EXPECT_EQ(error_.isError, 0) << "short and foreign files record nothing";
    EXPECT_EQ(test("old.cab", &info), 0);
    EXPECT_EQ(error_.code, CabErrBadVersion);
    EXPECT_EQ(error_.detail, 258);
    CabDecoderDestroy(d);
}

// Nothing is allocated per block, and a method's state carries over folders
// of the same type.
TEST_F(Decoder, AllocationsDoNotGrowWithBlocks)
{
    // A second folder repeats the first's blocks and holds "g". The method is set up again or
    // reused depending on secondFolderType.
    auto allocationsFor = [this](size_t size, uint16_t secondFolderType) {
        Files.Reset();
        Cabinet c = OneFolder({{"f", Pattern(size, 6)}}, MethodMszip);
        Folder second = c.folders[0];
        second.typeCompress = secondFolderType;
        c.folders.push_back(second);
        c.files.push_back(FileEntry{"g", static_cast<uint32_t>(size), 0, 1});
        Put("a.cab", c);
        EXPECT_EQ(Copy(), 1) << CabErrorName(error_.code);
        EXPECT_EQ(Files.outputs["g"], Pattern(size, 6));
        return Files.allocationCalls;
    };
    const int small = allocationsFor(100, MethodMszip);
    // 20 × 32768 bytes span many more blocks than 100 bytes, yet must take as many allocation
    // calls.
    const int large = allocationsFor(20 * 32768, MethodMszip);
    EXPECT_EQ(small, large);
    // Another 16-bit type (bits 4-7 differ) sets the method up again.
    EXPECT_GT(allocationsFor(100, MethodMszip | 0x0010), small);
}

TEST_F(Decoder, MszipWorkingSetBeyondTheBlockBuffers)
{
    Put("a.cab", OneFolder({{"f", Text(100000)}}, MethodMszip));
    ASSERT_EQ(Copy(), 1);
    // The two block buffers, 32768 and 32780 bytes. Anything MSZIP needs beyond them must stay
    // under 65536 bytes.
    constexpr uint64_t BlockBuffers = 32768 + 32780;
    EXPECT_LT(Files.peakBytes - BlockBuffers, 64u * 1024u) << "peak " << Files.peakBytes;
}

TEST_F(Decoder, AFailedCopyClosesTheFileItWasWriting)
{
    // 70000 stored bytes fill two full blocks and part of a third. Spoiling the second block's sum
    // stops the copy after the first block's 32768 bytes, and TearDown confirms the output handle
    // was closed.
    Cabinet c = OneFolder({{"f", Pattern(70000, 1)}}, MethodNone);
    c.folders[0].blocks[1].sum = DataBlock::Sum::Wrong;
    Put("a.cab", c);
    EXPECT_EQ(Copy(), 0);
    EXPECT_EQ(error_.code, CabErrCorruptCabinet);
    EXPECT_EQ(Files.outputs["f"].size(), 32768u);
}

}
}
