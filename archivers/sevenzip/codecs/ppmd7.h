// PPMd variant H with the range coder of 7z folders (coder id 03 04 01): encoder and decoder.
//
// The coder properties are 5 bytes: the model order, then the model memory size (32-bit LE).
// The stream carries no end marker: the decoder stops after the folder's declared size.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace szc {

// Receives output in pieces; returning false stops the coder.
using ByteSink = std::function<bool(const uint8_t* data, size_t size)>;
// Fills buf with up to size bytes; returns the count, 0 at the end of the input, <0 on error.
using ByteSource = std::function<long(uint8_t* buf, size_t size)>;

inline constexpr unsigned kPpmdMinOrder = 2;
inline constexpr unsigned kPpmdMaxOrder = 64;
inline constexpr uint32_t kPpmdMinMemory = 1u << 11;
inline constexpr uint32_t kPpmdMaxMemory = 0xFFFFFFFFu - 12 * 3;
// What our writer uses: order 6 and 16 MiB, the memory cut down for small inputs.
inline constexpr unsigned kPpmdDefaultOrder = 6;
inline constexpr uint32_t kPpmdDefaultMemory = 16u << 20;
// The decoder refuses streams that declare more model memory than this.
inline constexpr uint32_t kPpmdDecodeMemoryLimit = 1u << 30;

struct PpmdProps {
    unsigned order = kPpmdDefaultOrder;
    uint32_t memory = kPpmdDefaultMemory;

    std::array<uint8_t, 5> Encode() const;
    // False when the bytes are not 5 or the values are out of range.
    static bool Parse(const uint8_t* data, size_t size, PpmdProps& out);
    // Order 6; 16 MiB, or the smallest power of two from 64 KiB up that is at least 16 times
    // the input, whichever is smaller: a small input gets a small model that starts fast.
    static PpmdProps ForInput(uint64_t inputSize);
};

class PpmdModel; // the shared context model

class PpmdEncoder {
public:
    explicit PpmdEncoder(ByteSink sink);
    ~PpmdEncoder();
    PpmdEncoder(const PpmdEncoder&) = delete;
    PpmdEncoder& operator=(const PpmdEncoder&) = delete;

    // Allocates the model memory; false when it cannot be had or props are out of range.
    bool Init(const PpmdProps& props);
    // False once the sink has refused data.
    bool Write(const uint8_t* data, size_t size);
    // Flushes the range coder; the stream is complete after this.
    bool Finish();
    uint64_t PackedSize() const { return packed_ + buffer_.size(); }

private:
    bool Drain();
    struct RangeEncoder;
    std::unique_ptr<PpmdModel> model_;
    std::unique_ptr<RangeEncoder> rc_;
    ByteSink sink_;
    std::vector<uint8_t> buffer_;
    uint64_t packed_ = 0;
    bool failed_ = false;
};

enum class PpmdStatus {
    Ok,
    BadProps,      // properties malformed or out of range
    TooMuchMemory, // the declared model memory exceeds the limit
    NoMemory,      // the model memory could not be allocated
    DataError,     // the stream is corrupt or truncated
    ReadError,     // the source reported an error
    Aborted,       // the sink refused the data
};

// Pull-style decoder: hands out the decoded bytes in the pieces the caller asks for.
class PpmdDecoder {
public:
    PpmdDecoder();
    ~PpmdDecoder();
    PpmdDecoder(const PpmdDecoder&) = delete;
    PpmdDecoder& operator=(const PpmdDecoder&) = delete;

    // Checks the properties, allocates the model and reads the first bytes of the stream.
    PpmdStatus Init(const uint8_t* props, size_t propsSize, uint64_t outSize, ByteSource source,
                    uint32_t memoryLimit = kPpmdDecodeMemoryLimit);
    // Decodes up to size bytes into out; 0 once outSize bytes have come out or on an error
    // (then Status() tells which). Bytes that follow a fault are never handed out.
    size_t Read(uint8_t* out, size_t size);
    PpmdStatus Status() const { return status_; }

private:
    class RangeDecoder;
    std::unique_ptr<PpmdModel> model_;
    std::unique_ptr<RangeDecoder> rc_;
    ByteSource source_;
    uint64_t left_ = 0;
    PpmdStatus status_ = PpmdStatus::Ok;
};

// Decodes exactly outSize bytes. Reads no more than the stream's bytes and never produces more
// than outSize bytes, whatever the input holds.
PpmdStatus PpmdDecode(const uint8_t* props, size_t propsSize, uint64_t outSize,
                      const ByteSource& source, const ByteSink& sink,
                      uint32_t memoryLimit = kPpmdDecodeMemoryLimit);

// Whole-buffer conveniences.
std::vector<uint8_t> PpmdEncodeBuffer(const uint8_t* data, size_t size, const PpmdProps& props);
PpmdStatus PpmdDecodeBuffer(const uint8_t* props, size_t propsSize, const uint8_t* in,
                            size_t inSize, uint64_t outSize, std::vector<uint8_t>& out,
                            uint32_t memoryLimit = kPpmdDecodeMemoryLimit);

} // namespace szc
