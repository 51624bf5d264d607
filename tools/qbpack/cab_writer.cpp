/*
 * Turns input files into cabinet images and serializes them. FolderStream reads each file into a
 * folder's pending bytes and compresses whole blocks through the shared BlockCodec in batches,
 * keeping up to one block of recent data as history. SelfContainedWriter fills cabinets that each
 * decode alone, closing a folder or cabinet when counts, the folder size or the maximum cabinet
 * size are reached. SpanningWriter instead splits a block across two cabinets and marks the
 * entries that run on. SerializeCabinet writes an image as header, set names, folder entries, file
 * entries and checksummed blocks, and CabinetSize gives that length without building it.
 */
#include "qbpack/cab_writer.h"

#include <algorithm>
#include <fstream>

#include "cab/cab_checksum.h"
#include "extract/crc32.h"
#include "qbpack/errors.h"
#include "startup/byte_order.h"

namespace {

constexpr uint32_t HeaderSize = 36;
constexpr uint32_t FolderEntrySize = 8;
constexpr uint32_t FileEntryFixed = 16;
constexpr uint32_t BlockHeaderSize = 8;
constexpr uint16_t FlagPrevious = 0x0001;
constexpr uint16_t FlagNext = 0x0002;
// Counts and byte totals must fit the 16-bit and 32-bit fields they are written into.
constexpr uint16_t MaxEntries = 0xFFFF;
constexpr uint32_t MaxFolderBlocks = 0xFFFF;
constexpr uint64_t MaxFolderBytes = 0xFFFFFFFFull;
// Blocks are compressed in batches of this many, side by side.
constexpr size_t BatchBlocks = 64;
// Files are read 16 MiB at a time, or in a single chunk when smaller.
constexpr size_t ReadChunk = 16u << 20;
// Room a cabinet of a set keeps for the first piece of a split block: its
// header and at least one byte, so that a folder never runs on into the
// next cabinet on a whole-block boundary.
constexpr uint64_t SplitRoom = BlockHeaderSize + 1;

// Both helpers append little-endian bytes, which is how every multi-byte field here is written.
void Put16(Bytes& out, uint16_t v)
{
    uint8_t b[2];
    StoreLe16(b, v);
    out.insert(out.end(), b, b + 2);
}

void Put32(Bytes& out, uint32_t v)
{
    uint8_t b[4];
    StoreLe32(b, v);
    out.insert(out.end(), b, b + 4);
}

void PutName(Bytes& out, const std::string& name)
{
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(0);
}

// Two names with their terminators: "a.cab" and "Disk 1" take 5 + 6 + 2 = 13 bytes.
uint64_t NamesSize(const std::optional<std::pair<std::string, std::string>>& names)
{
    return names ? names->first.size() + names->second.size() + 2 : 0;
}

// A 16-byte fixed part, then the name and its zero byte, so "a.txt" takes 22 bytes.
uint64_t EntrySize(const std::string& name)
{
    return FileEntryFixed + name.size() + 1;
}

uint64_t BlockSize(const EncodedBlock& b)
{
    return BlockHeaderSize + b.data.size();
}

// A folder's data as it is added file by file: full blocks are compressed
// in batches, the tail waits for more data or for the folder's end.
class FolderStream {
public:
    // Starts a folder on the shared codec, so the codec's folder state restarts whenever a stream
    // is made; progress may be null.
    FolderStream(BlockCodec& codec, const std::function<void(uint64_t)>* progress)
        : codec_(codec), progress_(progress)
    {
        codec_.StartFolder();
    }

    // Appends the file's bytes to pending_, which is encoded once it holds 64 full blocks. A file
    // that reads short, or has bytes past its recorded size, throws. An empty file reads nothing
    // and only goes through the final check.
    void Add(const InputFile& file)
    {
        std::ifstream in(file.path, std::ios::binary);
        if (!in)
            throw PackError(file.path.string() + ": cannot be read");
        uint64_t read = 0;
        Bytes chunk(static_cast<size_t>(std::min<uint64_t>(ReadChunk, file.size)));
        while (read < file.size) {
            const auto want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), file.size - read));
            in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(want));
            if (static_cast<size_t>(in.gcount()) != want)
                throw PackError(file.path.string() + ": changed or could not be read while the package was made");
            pending_.insert(pending_.end(), chunk.begin(), chunk.begin() + static_cast<long>(want));
            read += want;
            size_ += want;
            if (pending_.size() >= BatchBlocks * CabBlockSize)
                EncodeFullBlocks();
            if (progress_ && *progress_)
                (*progress_)(want);
        }
        // Catches a file that grew after its size was taken.
        if (in.peek() != std::char_traits<char>::eof())
            throw PackError(file.path.string() + ": changed while the package was made");
    }

    // Encodes whole blocks only, leaving a partial tail that later data can complete.
    void Flush() { EncodeFullBlocks(); }

    // Also encodes the partial tail, which ends the folder's data.
    void Finish()
    {
        EncodeFullBlocks();
        if (!pending_.empty())
            Encode(pending_.size());
    }

    // Blocks encoded so far, taken out of the stream.
    std::vector<EncodedBlock> TakeBlocks()
    {
        std::vector<EncodedBlock> taken;
        taken.swap(blocks_);
        return taken;
    }

    uint64_t size() const { return size_; }
    // The partial tail counts as a block: with 2 blocks encoded and 1.5 blocks pending, the count
    // is 4.
    uint64_t blockCount() const { return encodedCount_ + (pending_.size() + CabBlockSize - 1) / CabBlockSize; }
    // The most the data not yet encoded can take in a cabinet: stored.
    uint64_t PendingBound() const
    {
        // Each pending block is allowed the codec's maximum expansion plus its header, and the
        // last partial block its own length plus the same allowance: 1.5 blocks pending give
        // pending + 2 × (8 + MaxBlockBytes − CabBlockSize).
        const uint64_t blocks = (pending_.size() + CabBlockSize - 1) / CabBlockSize;
        return pending_.size() + blocks * (BlockHeaderSize + codec_.MaxBlockBytes() - CabBlockSize);
    }
    uint64_t EncodedBytes() const { return encodedBytes_; }
    // What the data not yet encoded takes if the folder ends here, found by
    // encoding it with a copy of the codec.
    uint64_t PendingExact() const
    {
        // The clone encodes with the current history and leaves the real codec, the history and
        // the pending bytes as they were.
        if (pending_.empty())
            return 0;
        std::unique_ptr<BlockCodec> trial = codec_.Clone();
        uint64_t bytes = 0;
        for (const EncodedBlock& b : trial->Encode(pending_.data(), pending_.size(), history_.data(), history_.size()))
            bytes += BlockSize(b);
        return bytes;
    }

private:
    void EncodeFullBlocks()
    {
        const size_t full = pending_.size() / CabBlockSize * CabBlockSize;
        if (full)
            Encode(full);
    }

    // Encodes the first n pending bytes against the history, then keeps up to CabBlockSize bytes
    // ending where the encoded data ends as history for the next call. With 100 bytes of history
    // and n of 200, history grows to 300 bytes if that fits one block; otherwise it holds only the
    // 200 new bytes.
    void Encode(size_t n)
    {
        std::vector<EncodedBlock> encoded = codec_.Encode(pending_.data(), n, history_.data(), history_.size());
        for (EncodedBlock& b : encoded) {
            encodedBytes_ += BlockSize(b);
            blocks_.push_back(std::move(b));
        }
        encodedCount_ += encoded.size();
        const size_t keep = std::min<size_t>(CabBlockSize, n);
        if (keep == CabBlockSize || history_.size() + keep > CabBlockSize)
            history_.clear();
        history_.insert(history_.end(), pending_.begin() + static_cast<long>(n - keep), pending_.begin() + static_cast<long>(n));
        if (history_.size() > CabBlockSize)
            history_.erase(history_.begin(), history_.end() - CabBlockSize);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(n));
    }

    BlockCodec& codec_;
    const std::function<void(uint64_t)>* progress_;
    Bytes pending_;
    Bytes history_;
    std::vector<EncodedBlock> blocks_;
    uint64_t size_ = 0;
    uint64_t encodedBytes_ = 0;
    uint64_t encodedCount_ = 0;
};

// Size and offset are narrowed to the 32-bit fields of a file entry; folder may also be one of the
// continuation marks.
CabEntry EntryFor(const InputFile& f, uint16_t folder, uint64_t offset)
{
    return CabEntry{f.storedName, static_cast<uint32_t>(f.size), static_cast<uint32_t>(offset), folder, f.date,
                    f.time, f.attributes};
}

// True when f would push the folder past 32-bit bytes, or its block count past 65535, with f's
// bytes counted as whole blocks and one block kept to spare.
bool FolderWouldOverflow(const FolderStream& stream, const InputFile& f)
{
    return stream.size() + f.size > MaxFolderBytes ||
           stream.blockCount() + (f.size + CabBlockSize - 1) / CabBlockSize + 1 > MaxFolderBlocks;
}

// ---- Self-contained cabinets ----

class SelfContainedWriter {
public:
    // Each writer makes its own codec from the chosen method and holds a reference to files, which
    // must outlive it.
    SelfContainedWriter(const std::vector<InputFile>& files, const CabWriteOptions& options)
        : files_(files), options_(options), codec_(MakeBlockCodec(options.method))
    {
    }

    // Always returns at least one cabinet, because CloseCabinet keeps an empty image when none
    // exists yet; an empty input therefore gives one empty cabinet.
    std::vector<CabinetImage> Run()
    {
        StartCabinet();
        for (size_t i = 0; i < files_.size(); ++i)
            AddFile(i);
        CloseCabinet();
        return std::move(cabinets_);
    }

private:
    void StartCabinet()
    {
        current_ = CabinetImage{};
        StartFolder();
    }

    void StartFolder()
    {
        stream_ = std::make_unique<FolderStream>(*codec_, &options_.progress);
        folderFiles_.clear();
    }

    // A folder without files makes nothing; otherwise its tail is encoded and its blocks move into
    // the current image.
    void CloseFolder()
    {
        if (folderFiles_.empty())
            return;
        stream_->Finish();
        current_.folders.push_back({codec_->TypeCompress(), stream_->TakeBlocks()});
        StartFolder();
    }

    void CloseCabinet()
    {
        CloseFolder();
        if (!current_.files.empty() || cabinets_.empty())
            cabinets_.push_back(std::move(current_));
        StartCabinet();
    }

    // The open folder's index equals the number of folders already closed in this cabinet.
    uint16_t OpenFolderIndex() const { return static_cast<uint16_t>(current_.folders.size()); }

    // The cabinet's size with the open folder, its tail counted at the most
    // it can take, or exactly.
    uint64_t SizeWithOpenFolder(bool exact) const
    {
        // The open folder counts as its entry, its encoded blocks and its tail; current_.files
        // already holds the entries for its files.
        return CabinetSize(current_) + FolderEntrySize + stream_->EncodedBytes() +
               (exact ? stream_->PendingExact() : stream_->PendingBound());
    }

    // Before the entry is added at the folder's current size, the folder is closed when it reached
    // folderSize or would overflow, and the cabinet when it holds 65535 entries or folders.
    void AddFile(size_t i)
    {
        const InputFile& f = files_[i];
        const bool folderFull = options_.folderSize && stream_->size() >= *options_.folderSize;
        if (!folderFiles_.empty() && (folderFull || FolderWouldOverflow(*stream_, f)))
            CloseFolder();
        if (current_.files.size() == MaxEntries) {
            if (!options_.maxCabinetSize)
                throw PackError(f.path.string() + ": more than 65535 files in one cabinet; give "
                                                  "--max-cabinet-size to spread them over several");
            CloseCabinet();
        }
        if (current_.folders.size() == MaxEntries)
            CloseCabinet();

        current_.files.push_back(EntryFor(f, OpenFolderIndex(), stream_->size()));
        stream_->Add(f);
        folderFiles_.push_back(i);
        if (!options_.maxCabinetSize)
            return;
        // Only whole blocks are encoded, so the tail stays open for the next file; the cheap bound
        // is tried before the trial encoding.
        stream_->Flush();
        if (SizeWithOpenFolder(false) <= *options_.maxCabinetSize ||
            SizeWithOpenFolder(true) <= *options_.maxCabinetSize)
            return;

        // A file that does not fit a cabinet holding nothing else can never fit, so it stops the
        // packing.
        if (current_.files.size() == 1)
            throw PackError(f.path.string() + ": does not fit a cabinet of " + std::to_string(*options_.maxCabinetSize) +
                            " bytes");
        // The file goes to the next cabinet: the folder is made again
        // without it, which happens once per cabinet.
        current_.files.pop_back();
        folderFiles_.pop_back();
        const std::vector<size_t> keep = folderFiles_;
        // The stream's history and pending data already hold the dropped file, so the kept files
        // are encoded again in a fresh stream; it gets no progress callback, so their bytes are
        // not counted twice.
        stream_ = std::make_unique<FolderStream>(*codec_, nullptr); // counted once already
        for (size_t k : keep)
            stream_->Add(files_[k]);
        CloseCabinet();
        // In the new cabinet the file is the first entry, so this call either fits it or throws,
        // and the recursion goes no deeper.
        AddFile(i);
    }

    const std::vector<InputFile>& files_;
    CabWriteOptions options_;
    std::unique_ptr<BlockCodec> codec_;
    std::vector<CabinetImage> cabinets_;
    CabinetImage current_;
    std::unique_ptr<FolderStream> stream_;
    std::vector<size_t> folderFiles_;
};

// ---- Spanning sets ----

// One folder runs on from cabinet to cabinet: a block that does not fit is
// split, its first piece ending one cabinet and its second starting the
// next, and the files whose data reaches into it are marked as continued.
// Once the file being added when that happened is complete, the folder
// ends, so that every file starting in a later cabinet lies in a folder of
// its own there, which that cabinet alone can decode.
class SpanningWriter {
public:
    // names_ gives the file name of the cabinet at an index, and is also asked for the index one
    // past the last cabinet while space is worked out.
    SpanningWriter(const std::vector<InputFile>& files, const CabWriteOptions& options,
                   const std::function<std::string(size_t)>& names)
        : files_(files), options_(options), names_(names), codec_(MakeBlockCodec(options.method)),
          max_(*options.maxCabinetSize)
    {
    }

    std::vector<CabinetImage> Run()
    {
        cabinets_.emplace_back();
        StartFolder();
        for (size_t i = 0; i < files_.size(); ++i) {
            const InputFile& f = files_[i];
            const bool folderFull = options_.folderSize && stream_->size() >= *options_.folderSize;
            if (!folder_.empty() && (folderFull || FolderWouldOverflow(*stream_, f)))
                FinishFolder();
            if (cabinets_.back().files.size() == MaxEntries)
                throw PackError(f.path.string() + ": more than 65535 files in one cabinet");
            // Records the file's span in the folder's uncompressed bytes; its entry is placed
            // later, together with the block that holds its first byte.
            folder_.push_back({i, stream_->size(), stream_->size() + f.size});
            stream_->Add(f);
            stream_->Flush();
            // Places each whole block as soon as it is encoded, so the cabinet's remaining space
            // is known while files are still being added.
            PlaceEncoded(false);
            // After a split the folder ends with this file, so the files after it start a folder
            // that the next cabinet holds whole.
            if (splitInFolder_)
                FinishFolder();
        }
        FinishFolder();
        NameTheSet();
        return std::move(cabinets_);
    }

private:
    // input indexes files_; start and end are offsets in the folder's uncompressed data; cabinet
    // and entry locate the entry to mark when a later split carries the file on.
    struct FolderFile {
        size_t input;
        uint64_t start, end;
        size_t cabinet = 0; // where its latest entry is
        size_t entry = 0;
        bool placed = false;
    };

    void StartFolder()
    {
        stream_ = std::make_unique<FolderStream>(*codec_, &options_.progress);
        folder_.clear();
        placedUpTo_ = 0;
        splitInFolder_ = false;
        folderOpenIn_ = SIZE_MAX;
    }

    void FinishFolder()
    {
        if (folder_.empty())
            return;
        stream_->Finish();
        PlaceEncoded(true);
        StartFolder();
    }

    CabinetImage& Current() { return cabinets_.back(); }

    // Space left in the last cabinet after reserving room for its next-cabinet names and, if the
    // open folder has no image there yet, a folder entry. With a maximum of 1000 and 900 used, 100
    // remain; at or past the maximum, 0 remains.
    uint64_t Remaining()
    {
        const size_t index = cabinets_.size() - 1;
        const uint64_t nextNames = names_(index + 1).size() + DiskName(index + 1).size() + 2;
        const uint64_t used = CabinetSize(Current()) + nextNames + (folderOpenIn_ == index ? 0 : FolderEntrySize);
        return used >= max_ ? 0 : max_ - used;
    }

    // Index 0 gives "Disk 1".
    static std::string DiskName(size_t index) { return "Disk " + std::to_string(index + 1); }

    // The folder's image in the current cabinet, made on first use.
    CabFolderImage& OpenFolder()
    {
        // A folder that spans cabinets gets one image in each, added when a block or entry first
        // needs it there.
        const size_t index = cabinets_.size() - 1;
        if (folderOpenIn_ != index) {
            Current().folders.push_back({codec_->TypeCompress(), {}});
            folderOpenIn_ = index;
        }
        return Current().folders.back();
    }

    uint16_t OpenFolderIndex()
    {
        OpenFolder();
        return static_cast<uint16_t>(Current().folders.size() - 1);
    }

    // Remembers which cabinet and entry hold the file, so PlaceBlock can mark that entry if a
    // later block is split.
    void PlaceEntry(FolderFile& f)
    {
        const uint16_t folder = OpenFolderIndex();
        Current().files.push_back(EntryFor(files_[f.input], folder, f.start));
        f.cabinet = cabinets_.size() - 1;
        f.entry = Current().files.size() - 1;
        f.placed = true;
    }

    // A file's entry goes into the cabinet holding the block that covers its first byte: with
    // blocks spanning [0, B) and [B, 2B), a file starting at B is placed with the second block. On
    // the last block of an ending folder, every remaining file is placed.
    void PlaceEncoded(bool folderEnds)
    {
        std::vector<EncodedBlock> blocks = stream_->TakeBlocks();
        for (size_t b = 0; b < blocks.size(); ++b) {
            const uint64_t start = placedUpTo_;
            const uint64_t end = start + blocks[b].uncompressedSize;
            const bool last = folderEnds && b + 1 == blocks.size();
            for (FolderFile& f : folder_) {
                if (!f.placed && (f.start < end || last))
                    PlaceEntry(f);
            }
            PlaceBlock(std::move(blocks[b]), start);
            placedUpTo_ = end;
        }
        // Files that start at the very end of a folder without data.
        for (FolderFile& f : folder_) {
            if (!f.placed && folderEnds)
                PlaceEntry(f);
        }
    }

    // A block fits whole only when room for a split piece is left after it. Otherwise the
    // compressed data is cut so that the head fills the cabinet exactly: with 100 bytes of room,
    // the head carries 92 bytes plus its 8-byte header. The head records 0 uncompressed bytes and
    // the tail records the whole block's.
    void PlaceBlock(EncodedBlock block, uint64_t start)
    {
        OpenFolder();
        const uint64_t room = Remaining();
        if (BlockSize(block) + SplitRoom <= room) {
            OpenFolder().blocks.push_back(std::move(block));
            return;
        }
        if (room < SplitRoom)
            throw PackError("--max-cabinet-size " + std::to_string(max_) + " is too small for the files' entries");
        const size_t firstPiece = static_cast<size_t>(room - BlockHeaderSize);
        EncodedBlock head{Bytes(block.data.begin(), block.data.begin() + static_cast<long>(firstPiece)), 0};
        EncodedBlock tail{Bytes(block.data.begin() + static_cast<long>(firstPiece), block.data.end()),
                          block.uncompressedSize};
        OpenFolder().blocks.push_back(std::move(head));

        const size_t from = cabinets_.size() - 1;
        std::vector<FolderFile*> continuing;
        for (FolderFile& f : folder_) {
            // Every file placed in this cabinet whose data reaches past the split point continues:
            // its entry becomes continued-to-next, or continued-both if it had already come from
            // the previous cabinet.
            if (f.placed && f.cabinet == from && f.end > start) {
                uint16_t& mark = cabinets_[from].files[f.entry].folder;
                mark = mark == ContinuedFromPrevious ? ContinuedBoth : ContinuedToNext;
                continuing.push_back(&f);
            }
        }
        // The new cabinet's index and previous names are set now so that Remaining counts them;
        // NameTheSet sets them again at the end.
        cabinets_.emplace_back();
        Current().index = static_cast<uint16_t>(cabinets_.size() - 1);
        Current().previous = std::make_pair(names_(from), DiskName(from));
        OpenFolder();
        // Each continuing file gets a new entry marked continued-from-previous, and its record now
        // points there in case of a further split.
        for (FolderFile* f : continuing) {
            Current().files.push_back(EntryFor(files_[f->input], ContinuedFromPrevious, f->start));
            f->cabinet = cabinets_.size() - 1;
            f->entry = Current().files.size() - 1;
        }
        if (BlockSize(tail) + SplitRoom > Remaining())
            throw PackError("--max-cabinet-size " + std::to_string(max_) + " is too small: a cabinet of a set must "
                                                                             "hold a whole data block");
        OpenFolder().blocks.push_back(std::move(tail));
        splitInFolder_ = true;
    }

    // Stamps every cabinet with the set id and its position, and links neighbours by name and disk
    // label; the first cabinet has no previous and the last no next.
    void NameTheSet()
    {
        const uint16_t setId = ContentSetId(files_);
        for (size_t i = 0; i < cabinets_.size(); ++i) {
            CabinetImage& c = cabinets_[i];
            c.setId = setId;
            c.index = static_cast<uint16_t>(i);
            if (i > 0)
                c.previous = std::make_pair(names_(i - 1), DiskName(i - 1));
            if (i + 1 < cabinets_.size())
                c.next = std::make_pair(names_(i + 1), DiskName(i + 1));
        }
    }

    const std::vector<InputFile>& files_;
    CabWriteOptions options_;
    std::function<std::string(size_t)> names_;
    std::unique_ptr<BlockCodec> codec_;
    uint64_t max_;
    std::vector<CabinetImage> cabinets_;
    std::unique_ptr<FolderStream> stream_;
    std::vector<FolderFile> folder_;
    uint64_t placedUpTo_ = 0;
    bool splitInFolder_ = false;
    size_t folderOpenIn_ = SIZE_MAX; // the cabinet holding the open folder's image
};

}

std::vector<CabinetImage> WriteSpanningCabinets(const std::vector<InputFile>& files, const CabWriteOptions& options,
                                                const std::function<std::string(size_t)>& names)
{
    // Without a maximum cabinet size there is nothing to span, so self-contained cabinets are
    // written.
    if (!options.maxCabinetSize)
        return WriteSelfContainedCabinets(files, options);
    return SpanningWriter(files, options, names).Run();
}

Bytes SerializeCabinet(const CabinetImage& c)
{
    const uint64_t total = CabinetSize(c);
    // The total goes into a 32-bit field, and images over 0x7FFFFFFF bytes are refused.
    if (total > 0x7FFFFFFFu)
        throw PackError("a cabinet would be larger than 2 GB");
    uint16_t flags = 0;
    if (c.previous)
        flags |= FlagPrevious;
    if (c.next)
        flags |= FlagNext;

    // File entries start after the header, both name pairs and the folder entries, and block data
    // starts after the file entries.
    uint64_t filesOffset = HeaderSize + NamesSize(c.previous) + NamesSize(c.next) + FolderEntrySize * c.folders.size();
    uint64_t dataOffset = filesOffset;
    for (const CabEntry& e : c.files)
        dataOffset += EntrySize(e.name);

    Bytes out;
    out.reserve(static_cast<size_t>(total));
    for (char c : {'M', 'S', 'C', 'F'})
        out.push_back(static_cast<uint8_t>(c));
    Put32(out, 0);
    Put32(out, static_cast<uint32_t>(total));
    Put32(out, 0);
    Put32(out, static_cast<uint32_t>(filesOffset));
    Put32(out, 0);
    // Minor version 3, then major version 1, the order in which the reader takes them.
    out.push_back(3);
    out.push_back(1);
    Put16(out, static_cast<uint16_t>(c.folders.size()));
    Put16(out, static_cast<uint16_t>(c.files.size()));
    Put16(out, flags);
    Put16(out, c.setId);
    Put16(out, c.index);
    for (const auto& names : {c.previous, c.next}) {
        if (names) {
            PutName(out, names->first);
            PutName(out, names->second);
        }
    }
    for (const CabFolderImage& f : c.folders) {
        // Each folder entry points at its first block; the offset then moves past that folder's
        // blocks, matching the folder-by-folder order in which the blocks are written below.
        Put32(out, static_cast<uint32_t>(dataOffset));
        Put16(out, static_cast<uint16_t>(f.blocks.size()));
        Put16(out, f.typeCompress);
        for (const EncodedBlock& b : f.blocks)
            dataOffset += BlockSize(b);
    }
    for (const CabEntry& e : c.files) {
        Put32(out, e.size);
        Put32(out, e.folderOffset);
        Put16(out, e.folder);
        Put16(out, e.date);
        Put16(out, e.time);
        Put16(out, e.attributes);
        PutName(out, e.name);
    }
    for (const CabFolderImage& f : c.folders) {
        for (const EncodedBlock& b : f.blocks) {
            uint8_t sizes[4];
            StoreLe16(sizes, static_cast<uint16_t>(b.data.size()));
            StoreLe16(sizes + 2, b.uncompressedSize);
            // The checksum covers the data first, seeded with 0, then the four size bytes, seeded
            // with that result; it is written ahead of the sizes.
            const uint32_t sum = CabChecksum(sizes, 4, CabChecksum(b.data.data(), static_cast<uint32_t>(b.data.size()), 0));
            Put32(out, sum);
            out.insert(out.end(), sizes, sizes + 4);
            out.insert(out.end(), b.data.begin(), b.data.end());
        }
    }
    return out;
}

// Must follow SerializeCabinet's layout byte for byte, because the writers check the maximum
// cabinet size against it.
uint64_t CabinetSize(const CabinetImage& c)
{
    uint64_t size = HeaderSize + NamesSize(c.previous) + NamesSize(c.next) + FolderEntrySize * c.folders.size();
    for (const CabEntry& e : c.files)
        size += EntrySize(e.name);
    for (const CabFolderImage& f : c.folders) {
        for (const EncodedBlock& b : f.blocks)
            size += BlockSize(b);
    }
    return size;
}

std::vector<CabinetImage> WriteSelfContainedCabinets(const std::vector<InputFile>& files, const CabWriteOptions& options)
{
    // Each cabinet stands alone, so only the set id and the index are stamped, with no neighbour
    // names.
    std::vector<CabinetImage> cabinets = SelfContainedWriter(files, options).Run();
    const uint16_t setId = ContentSetId(files);
    for (size_t i = 0; i < cabinets.size(); ++i) {
        cabinets[i].setId = setId;
        cabinets[i].index = static_cast<uint16_t>(i);
    }
    return cabinets;
}

// CRC-32 over each file's stored name, followed by 8 little-endian bytes of size (low 32 bits),
// date and time, so the same file list gives the same id on every run. The complemented CRC is
// folded to 16 bits by XORing its halves: 0x12345678 gives 0x5678 ^ 0x1234 = 0x444C.
uint16_t ContentSetId(const std::vector<InputFile>& files)
{
    BuildCrcTable();
    uint32_t crc = CrcPreset;
    for (const InputFile& f : files) {
        crc = Crc32Update(reinterpret_cast<const uint8_t*>(f.storedName.data()),
                          static_cast<uint32_t>(f.storedName.size()), crc);
        uint8_t fields[8];
        StoreLe32(fields, static_cast<uint32_t>(f.size));
        StoreLe16(fields + 4, f.date);
        StoreLe16(fields + 6, f.time);
        crc = Crc32Update(fields, sizeof fields, crc);
    }
    FreeCrcTable();
    return static_cast<uint16_t>(~crc ^ (~crc >> 16));
}
