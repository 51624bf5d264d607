/*
 * Turns data into cabinet data blocks for qbpack's three methods: stored, MSZIP through zlib, and
 * Quantum through its own compressor. ParseMethod reads the --method text into a MethodChoice, and
 * MakeBlockCodec builds the matching BlockCodec. StartFolder precedes a folder's Encode calls.
 * Encode splits a run of data into CabBlockSize pieces and answers one EncodedBlock per piece,
 * with that piece's uncompressed size. MSZIP spreads its blocks over worker threads, each with its
 * own zlib stream, while Quantum keeps its state across calls and codes in order.
 */
#include "qbpack/block_codec.h"

#include <zlib.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>

#include "qbpack/arguments.h"
#include "qbpack/errors.h"
#include "qbpack/quantum_compressor.h"

namespace {

// Negative window bits make raw deflate, with no zlib header or checksum; 15 bits is a 32 KB
// window. Each MSZIP block is just "CK" followed by this data.
constexpr int ZlibWindowBits = -15; // raw deflate, 32 KB window
// Memory level 9 lets zlib use the most memory for speed.
constexpr int ZlibMemLevel = 9;
constexpr uint8_t MszipSignature[2] = {'C', 'K'};
constexpr size_t MaxThreads = 16;

class StoredCodec final : public BlockCodec {
public:
    uint16_t TypeCompress() const override { return TypeNone; }
    std::unique_ptr<BlockCodec> Clone() const override { return std::make_unique<StoredCodec>(); }
    void StartFolder() override {}
    std::vector<EncodedBlock> Encode(const uint8_t* data, size_t size, const uint8_t*, size_t) override
    {
        std::vector<EncodedBlock> blocks;
        // Copies the data in CabBlockSize pieces. The last piece may be shorter, and empty input
        // gives no blocks.
        for (size_t at = 0; at < size; at += CabBlockSize) {
            const size_t n = std::min<size_t>(CabBlockSize, size - at);
            blocks.push_back({Bytes(data + at, data + at + n), static_cast<uint16_t>(n)});
        }
        return blocks;
    }
};

// One zlib stream per worker thread, reused from block to block.
class Deflater {
public:
    explicit Deflater(int level)
    {
        if (deflateInit2(&z_, level, Z_DEFLATED, ZlibWindowBits, ZlibMemLevel, Z_DEFAULT_STRATEGY) != Z_OK)
            throw PackError("zlib could not be set up");
    }
    ~Deflater() { deflateEnd(&z_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // "CK" and the block's deflate data, finished, with the previous block
    // as dictionary; a stored deflate block when compressing does not pay.
    EncodedBlock Block(const uint8_t* data, size_t size, const uint8_t* dictionary, size_t dictionarySize)
    {
        // Resetting makes each block a finished, independent deflate stream, primed only by the
        // dictionary.
        deflateReset(&z_);
        if (dictionarySize)
            deflateSetDictionary(&z_, dictionary, static_cast<uInt>(dictionarySize));
        EncodedBlock block;
        block.uncompressedSize = static_cast<uint16_t>(size);
        // The output room of twice the block size, after the two signature bytes, must hold the
        // finished stream; otherwise PackError is thrown.
        block.data.resize(2 * CabBlockSize);
        block.data[0] = MszipSignature[0];
        block.data[1] = MszipSignature[1];
        z_.next_in = const_cast<uint8_t*>(data);
        z_.avail_in = static_cast<uInt>(size);
        z_.next_out = block.data.data() + 2;
        z_.avail_out = static_cast<uInt>(block.data.size() - 2);
        if (deflate(&z_, Z_FINISH) != Z_STREAM_END)
            throw PackError("zlib failed to compress a block");
        // `used` includes the two signature bytes.
        const size_t used = block.data.size() - z_.avail_out;
        if (used <= MaxBlockData) {
            block.data.resize(used);
            return block;
        }
        // zlib can spend a few bytes more than storing the block.
        const auto n = static_cast<uint16_t>(size);
        // Falls back to one final stored deflate block: byte 0x01 (final, stored), then LEN and
        // its complement NLEN in little-endian order, then the raw bytes. For size 1000 (0x03E8),
        // the length bytes are E8 03 17 FC.
        block.data = {MszipSignature[0], MszipSignature[1], 0x01, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                      static_cast<uint8_t>(~n), static_cast<uint8_t>(~n >> 8)};
        block.data.insert(block.data.end(), data, data + size);
        return block;
    }

private:
    z_stream z_{};
};

// MSZIP blocks depend only on the previous block's input, never on its
// output, so the blocks of a batch are compressed side by side.
class MszipCodec final : public BlockCodec {
public:
    explicit MszipCodec(int level) : level_(level)
    {
        // hardware_concurrency may report 0, so the count is clamped to 1..16. One Deflater per
        // thread is built up front and reused for every Encode.
        const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, MaxThreads);
        for (size_t i = 0; i < threads; ++i)
            deflaters_.push_back(std::make_unique<Deflater>(level_));
    }
    uint16_t TypeCompress() const override { return TypeMszip; }
    std::unique_ptr<BlockCodec> Clone() const override { return std::make_unique<MszipCodec>(level_); }
    void StartFolder() override {}

    std::vector<EncodedBlock> Encode(const uint8_t* data, size_t size, const uint8_t* history,
                                     size_t historySize) override
    {
        // Rounds up, so 2.5 blocks of data give 3 blocks and an empty run gives none.
        const size_t count = (size + CabBlockSize - 1) / CabBlockSize;
        std::vector<EncodedBlock> blocks(count);
        auto encodeRange = [&](Deflater& z, size_t first, size_t last) {
            for (size_t i = first; i < last; ++i) {
                const size_t at = i * CabBlockSize;
                const size_t n = std::min<size_t>(CabBlockSize, size - at);
                // Block 0 uses the caller's history as its dictionary. Each later block uses the
                // previous block of this same input. Since no block needs another block's output,
                // ranges can be coded in any order and on any thread.
                if (i == 0)
                    blocks[i] = z.Block(data, n, history, historySize);
                else
                    blocks[i] = z.Block(data + at, n, data + at - CabBlockSize, CabBlockSize);
            }
        };
        const size_t workers = std::min(deflaters_.size(), count);
        // With one worker or fewer, all coding runs on this thread; with zero blocks, nothing is
        // coded.
        if (workers <= 1) {
            if (count)
                encodeRange(*deflaters_[0], 0, count);
            return blocks;
        }
        std::vector<std::thread> threads;
        std::exception_ptr failure;
        std::mutex failureLock;
        for (size_t w = 0; w < workers; ++w) {
            // Contiguous, near-equal ranges: with 10 blocks and 4 workers, the ranges are 0-2,
            // 2-5, 5-7 and 7-10.
            const size_t first = count * w / workers;
            const size_t last = count * (w + 1) / workers;
            // Each thread writes only its own slots of `blocks` and uses only its own Deflater.
            // They share only `failure`, which the mutex guards. One recorded exception is
            // rethrown once all threads have joined.
            threads.emplace_back([&, w, first, last] {
                try {
                    encodeRange(*deflaters_[w], first, last);
                } catch (...) {
                    std::lock_guard<std::mutex> lock(failureLock);
                    failure = std::current_exception();
                }
            });
        }
        for (std::thread& t : threads)
            t.join();
        if (failure)
            std::rethrow_exception(failure);
        return blocks;
    }

private:
    int level_;
    std::vector<std::unique_ptr<Deflater>> deflaters_;
};

// Quantum's models and window run through the whole folder, so its blocks
// are made one after the other, with the compressor's own history.
class QuantumCodec final : public BlockCodec {
public:
    explicit QuantumCodec(int windowBits) : compressor_(windowBits) {}
    uint16_t TypeCompress() const override
    {
        return QuantumTypeCompress(compressor_.windowBits(), compressor_.level());
    }
    uint32_t MaxBlockBytes() const override { return MaxQuantumBlockData; }
    // The clone copies the compressor, including its current state.
    std::unique_ptr<BlockCodec> Clone() const override { return std::make_unique<QuantumCodec>(*this); }
    void StartFolder() override { compressor_.StartFolder(); }

    std::vector<EncodedBlock> Encode(const uint8_t* data, size_t size, const uint8_t*, size_t) override
    {
        // Encoded chunk i is paired with the i-th CabBlockSize piece of the input; the last piece
        // may be shorter.
        std::vector<std::vector<uint8_t>> encoded = compressor_.Compress(data, size);
        std::vector<EncodedBlock> blocks(encoded.size());
        for (size_t i = 0; i < encoded.size(); ++i) {
            if (encoded[i].size() > MaxQuantumBlockData)
                throw PackError("Quantum cannot code this data within the limit of a block; use --method mszip");
            blocks[i].uncompressedSize = static_cast<uint16_t>(std::min<size_t>(CabBlockSize, size - i * CabBlockSize));
            blocks[i].data = std::move(encoded[i]);
        }
        return blocks;
    }

private:
    QuantumCompressor compressor_;
};

}

// The name is the text before the first colon, and the parameter is the text after it. "none"
// takes no parameter, mszip takes level 1..9 and quantum takes window bits 10..21. Fields that are
// not given keep MethodChoice's defaults. "quantum:21" sets windowBits to 21, while "none:1" or
// "zip" is a usage error.
MethodChoice ParseMethod(const std::string& text)
{
    MethodChoice m;
    const size_t colon = text.find(':');
    const std::string name = text.substr(0, colon);
    const bool hasParameter = colon != std::string::npos;
    const std::string parameter = hasParameter ? text.substr(colon + 1) : "";
    if (name == "none" && !hasParameter) {
        m.type = TypeNone;
    } else if (name == "mszip") {
        m.type = TypeMszip;
        if (hasParameter)
            m.level = static_cast<int>(ParseNumber(parameter, 1, 9, "--method mszip level"));
    } else if (name == "quantum") {
        m.type = TypeQuantum;
        if (hasParameter)
            m.windowBits = static_cast<int>(ParseNumber(parameter, 10, 21, "--method quantum window bits"));
    } else {
        UsageError("--method: expected none, mszip[:LEVEL] or quantum[:BITS], not '" + text + "'");
    }
    return m;
}

std::string DescribeMethod(const MethodChoice& method)
{
    switch (method.type) {
    case TypeNone:
        return "none";
    case TypeMszip:
        return "mszip:" + std::to_string(method.level);
    // Any type other than none or MSZIP is described as quantum.
    default:
        return "quantum:" + std::to_string(method.windowBits);
    }
}

std::unique_ptr<BlockCodec> MakeBlockCodec(const MethodChoice& method)
{
    switch (method.type) {
    case TypeNone:
        return std::make_unique<StoredCodec>();
    case TypeMszip:
        return std::make_unique<MszipCodec>(method.level);
    // Any type other than none or MSZIP gets the Quantum codec.
    default:
        return std::make_unique<QuantumCodec>(method.windowBits);
    }
}
