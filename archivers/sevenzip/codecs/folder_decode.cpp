/*
 * Decodes 7z folders by building a chain of pull streams, one for each coder. Graph follows the
 * folder's bind pairs from the coder whose output nobody consumes back to the archive's packed
 * streams, and each Stream's Read pulls from the streams it owns; a failure is recorded in err and
 * passed upward. OwnDecodes runs that build with no file, checking every binding, coder id and set
 * of properties, and DecodeOwnFolder then builds the chain for real and pushes the folder's
 * declared size to a sink while checking its CRC. The second part splits a plain single-coder
 * LZMA2 folder at its dictionary resets into pieces that DecodeLzma2Piece can decode separately.
 */
#include "folder_decode.h"

#include "ppmd7.h"
#include "riscv_filter.h"

#include <bzlib.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace szc {

namespace {

using sz::Status;

// Dictionaries and models beyond this are refused rather than allocated.
constexpr uint64_t kMaxCoderMemory = 1ull << 30;
// Input buffers are 64 KiB. WrappedFilterStream relies on this: a stored LZMA2 chunk holds at most
// 65536 bytes, so its size less one always fits the 16-bit header field.
constexpr size_t kChunk = 1 << 16;

// A decoded stream read in pieces. Read returns the count, 0 at the end or on an error; err
// tells which.
class Stream {
public:
    virtual ~Stream() = default;
    virtual size_t Read(uint8_t* buf, size_t n) = 0;
    // A caller that gets 0 from Read checks err to tell a clean end from a failure. The stacked
    // streams copy their input's err upward, so the first failure is the one that surfaces.
    Status err = Status::Ok;
};

// One packed stream of the archive file.
class PackStream : public Stream {
public:
    // end_ is an absolute file offset. off_ moves toward it, so Read never returns bytes past the
    // packed stream's size.
    PackStream(int fd, uint64_t off, uint64_t size) : fd_(fd), off_(off), end_(off + size) {}
    size_t Read(uint8_t* buf, size_t n) override {
        n = static_cast<size_t>(std::min<uint64_t>(n, end_ - off_));
        while (n > 0) {
            // pread leaves the descriptor's file position alone. Several PackStreams over one fd,
            // such as the four inputs of BCJ2, can therefore be read interleaved.
            ssize_t r = pread(fd_, buf, n, static_cast<off_t>(off_));
            if (r < 0 && errno == EINTR)
                continue;
            // A zero return means the file ended before the declared packed size. It is reported
            // as ReadError, the same as a failed read.
            if (r <= 0) {
                err = Status::ReadError;
                return 0;
            }
            off_ += static_cast<uint64_t>(r);
            // Returns after one successful pread even when it is short; callers loop.
            return static_cast<size_t>(r);
        }
        // Reached only when off_ equals end_: err stays Ok, so this is a clean end.
        return 0;
    }

private:
    int fd_;
    uint64_t off_, end_;
};

// Reads a stream byte by byte.
class ByteReader {
public:
    explicit ByteReader(Stream& s) : s_(s) {}
    // False at the end of the stream.
    bool Byte(uint8_t& b) {
        // The 64 KiB buffer is refilled only after every buffered byte has been handed out.
        if (pos_ == end_) {
            end_ = s_.Read(buf_.data(), buf_.size());
            pos_ = 0;
            // End and failure look the same here; the owner checks the Stream's err to tell them
            // apart.
            if (end_ == 0)
                return false;
        }
        b = buf_[pos_++];
        return true;
    }

private:
    Stream& s_;
    std::vector<uint8_t> buf_ = std::vector<uint8_t>(kChunk);
    size_t pos_ = 0, end_ = 0;
};

// Copy: the input, cut at the declared size.
class CopyStream : public Stream {
public:
    CopyStream(std::unique_ptr<Stream> in, uint64_t size) : in_(std::move(in)), left_(size) {}
    size_t Read(uint8_t* buf, size_t n) override {
        if (left_ == 0)
            return 0;
        // Short reads pass through as they are. Only a 0 before left_ reaches zero counts as a
        // failure.
        size_t got = in_->Read(buf, static_cast<size_t>(std::min<uint64_t>(n, left_)));
        if (got == 0)
            err = in_->err != Status::Ok ? in_->err : Status::DataError;
        left_ -= got;
        return got;
    }

private:
    std::unique_ptr<Stream> in_;
    uint64_t left_;
};

// Any liblzma raw decoder chain over an input stream. Subclasses may reshape the input.
class LzmaStream : public Stream {
public:
    LzmaStream(std::unique_ptr<Stream> in, uint64_t size) : in_(std::move(in)), left_(size) {}
    ~LzmaStream() override { lzma_end(&strm_); }
    // Must be called once before Read. Both a chain over the memory cap and a chain liblzma
    // refuses leave err as NoMemory. The destructor's lzma_end is harmless on the untouched
    // LZMA_STREAM_INIT state.
    bool Init(const lzma_filter* filters) {
        // The estimate is checked before anything is allocated, so a header that asks for a huge
        // dictionary costs nothing.
        if (lzma_raw_decoder_memusage(filters) > kMaxCoderMemory) {
            err = Status::NoMemory;
            return false;
        }
        if (lzma_raw_decoder(&strm_, filters) != LZMA_OK) {
            err = Status::NoMemory;
            return false;
        }
        return true;
    }
    size_t Read(uint8_t* buf, size_t n) override {
        // n is limited to what remains of the declared size, so liblzma is never asked for bytes
        // past it. When left_ is 0, Read returns 0 with err Ok.
        n = static_cast<size_t>(std::min<uint64_t>(n, left_));
        if (n == 0 || err != Status::Ok)
            return 0;
        // Loops while liblzma takes in input without giving output, until output, an end or an
        // error turns up.
        for (;;) {
            // New input is fetched only after liblzma has taken all of the last buffer.
            if (strm_.avail_in == 0 && !inEnd_)
                Refill();
            if (err != Status::Ok)
                return 0;
            strm_.next_out = buf;
            strm_.avail_out = n;
            // LZMA_FINISH is used only once the input has run out, telling liblzma that no more
            // bytes will come.
            lzma_ret r = lzma_code(&strm_, inEnd_ ? LZMA_FINISH : LZMA_RUN);
            size_t got = n - strm_.avail_out;
            if (r != LZMA_OK && r != LZMA_STREAM_END) {
                err = r == LZMA_MEM_ERROR ? Status::NoMemory : Status::DataError;
                return 0;
            }
            if (got > 0) {
                left_ -= got;
                return got;
            }
            // No output: the stream ended before its declared size.
            if (r == LZMA_STREAM_END || (inEnd_ && strm_.avail_in == 0)) {
                err = Status::DataError;
                return 0;
            }
        }
    }

protected:
    // Fills inBuf_ from the input; sets inEnd_ at its end.
    virtual void Refill() {
        // A zero-length refill still resets next_in, with avail_in 0 and inEnd_ set, so the next
        // lzma_code runs with LZMA_FINISH.
        size_t got = in_->Read(inBuf_.data(), inBuf_.size());
        if (got == 0) {
            if (in_->err != Status::Ok)
                err = in_->err;
            inEnd_ = true;
        }
        strm_.next_in = inBuf_.data();
        strm_.avail_in = got;
    }

    std::unique_ptr<Stream> in_;
    uint64_t left_;
    lzma_stream strm_ = LZMA_STREAM_INIT;
    // The three spare bytes leave room for the stored-chunk header that WrappedFilterStream writes
    // in front of kChunk data bytes.
    std::vector<uint8_t> inBuf_ = std::vector<uint8_t>(kChunk + 3);
    // Set once the input has returned 0 and never cleared.
    bool inEnd_ = false;
};

// A liblzma filter (the branch converters, Delta) over any input: liblzma runs them only ahead
// of one of its own coders, so the input is handed over wrapped in stored LZMA2 chunks and the
// filter runs unchanged.
class WrappedFilterStream : public LzmaStream {
public:
    using LzmaStream::LzmaStream;

protected:
    void Refill() override {
        // After the end byte has been handed over, later refills only mark the input as finished.
        if (ended_) {
            inEnd_ = true;
            strm_.avail_in = 0;
            return;
        }
        // Data goes at offset 3, behind the chunk header written below.
        size_t got = in_->Read(inBuf_.data() + 3, kChunk);
        if (got == 0) {
            if (in_->err != Status::Ok)
                err = in_->err;
            inBuf_[0] = 0x00; // end of the LZMA2 stream
            strm_.next_in = inBuf_.data();
            strm_.avail_in = 1;
            ended_ = true;
            return;
        }
        inBuf_[0] = first_ ? 0x01 : 0x02; // stored chunk (the first one resets the dictionary)
        first_ = false;
        // The header holds the size less one, big-endian: 10 bytes give 0x00 0x09, and a full
        // 65536-byte chunk gives 0xFF 0xFF.
        inBuf_[1] = static_cast<uint8_t>((got - 1) >> 8);
        inBuf_[2] = static_cast<uint8_t>(got - 1);
        strm_.next_in = inBuf_.data();
        strm_.avail_in = got + 3;
    }

private:
    bool first_ = true;
    // Set once the end-of-stream byte is queued, so the input is not read again after it has
    // returned 0.
    bool ended_ = false;
};

// The RISC-V branch filter (not in this liblzma): our own converter over a buffer that keeps
// the few bytes it cannot decide yet until more input arrives.
class RiscvStream : public Stream {
public:
    // start is the address given to the first output byte. Before each decode, pos_ holds the
    // address of data_[0].
    RiscvStream(std::unique_ptr<Stream> in, uint64_t size, uint32_t start)
        : in_(std::move(in)), left_(size), pos_(start) {}
    size_t Read(uint8_t* buf, size_t n) override {
        for (;;) {
            if (err != Status::Ok)
                return 0;
            // Decoded bytes are handed out first, never more than the declared size allows. c is 0
            // only when n or left_ is 0.
            if (out_ < ready_) {
                size_t c = std::min({n, ready_ - out_, static_cast<size_t>(left_)});
                if (c == 0)
                    return 0;
                std::memcpy(buf, data_.data() + out_, c);
                out_ += c;
                left_ -= c;
                return c;
            }
            if (left_ == 0)
                return 0;
            // Moves the undecided tail to the front and frees the rest of the buffer for new
            // input. With filled_ 65536 and ready_ 65530, six bytes move and filled_ becomes 6.
            std::memmove(data_.data(), data_.data() + ready_, filled_ - ready_);
            filled_ -= ready_;
            ready_ = out_ = 0;
            // Once the input has ended it is not read again, and the tail left in data_ is
            // released as it is.
            if (!inEnd_) {
                size_t got = in_->Read(data_.data() + filled_, data_.size() - filled_);
                if (got == 0) {
                    if (in_->err != Status::Ok) {
                        err = in_->err;
                        return 0;
                    }
                    inEnd_ = true;
                }
                filled_ += got;
            }
            if (inEnd_ && filled_ == 0) {
                err = Status::DataError; // fewer bytes than the folder declares
                return 0;
            }
            // RiscvDecode converts in place, given pos_ as the address of data_[0]. It returns how
            // many leading bytes it has settled.
            size_t done = RiscvDecode(pos_, data_.data(), filled_);
            // At the end of the input the undecided tail stays as it is.
            ready_ = inEnd_ ? filled_ : done;
            // Moves pos_ to the address of the first byte that the memmove will bring to the
            // front.
            pos_ += static_cast<uint32_t>(ready_);
        }
    }

private:
    std::unique_ptr<Stream> in_;
    uint64_t left_;
    uint32_t pos_;
    std::vector<uint8_t> data_ = std::vector<uint8_t>(kChunk);
    size_t filled_ = 0, ready_ = 0, out_ = 0;
    bool inEnd_ = false;
};

// Deflate: zlib's raw inflate, cut at the declared size.
class DeflateStream : public Stream {
public:
    DeflateStream(std::unique_ptr<Stream> in, uint64_t size) : in_(std::move(in)), left_(size) {}
    ~DeflateStream() override {
        if (init_)
            inflateEnd(&z_);
    }
    bool Init() {
        // -15 selects raw deflate with a 32 KiB window and no zlib header or trailer.
        init_ = inflateInit2(&z_, -15) == Z_OK;
        if (!init_)
            err = Status::NoMemory;
        return init_;
    }
    size_t Read(uint8_t* buf, size_t n) override {
        // Capped at 1 GiB so the count fits zlib's 32-bit uInt.
        n = static_cast<size_t>(std::min<uint64_t>({n, left_, 1u << 30}));
        if (n == 0 || err != Status::Ok)
            return 0;
        for (;;) {
            if (z_.avail_in == 0 && !inEnd_) {
                size_t got = in_->Read(inBuf_.data(), inBuf_.size());
                if (got == 0) {
                    if (in_->err != Status::Ok) {
                        err = in_->err;
                        return 0;
                    }
                    inEnd_ = true;
                }
                z_.next_in = inBuf_.data();
                z_.avail_in = static_cast<uInt>(got);
            }
            z_.next_out = buf;
            z_.avail_out = static_cast<uInt>(n);
            const uInt inBefore = z_.avail_in;
            int r = inflate(&z_, Z_NO_FLUSH);
            size_t got = n - z_.avail_out;
            if (got == 0 && r != Z_STREAM_END && z_.avail_in == inBefore && inBefore > 0) {
                err = Status::DataError; // no progress at all: never loop on it
                return 0;
            }
            // Z_BUF_ERROR only says that no progress was possible with these buffers; the loop
            // refills and tries again.
            if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) {
                err = r == Z_MEM_ERROR ? Status::NoMemory : Status::DataError;
                return 0;
            }
            if (got > 0) {
                left_ -= got;
                return got;
            }
            if (r == Z_STREAM_END || (inEnd_ && z_.avail_in == 0)) {
                err = Status::DataError; // ended before its declared size
                return 0;
            }
        }
    }

private:
    std::unique_ptr<Stream> in_;
    uint64_t left_;
    // Zero-initialised, so zalloc, zfree and opaque are null and zlib uses its default allocator.
    z_stream z_{};
    // Guards inflateEnd in the destructor when Init failed or was never called.
    bool init_ = false;
    bool inEnd_ = false;
    std::vector<uint8_t> inBuf_ = std::vector<uint8_t>(kChunk);
};

// BZip2 through libbz2; 7z BZip2 data may be several bzip2 streams one after the other.
class Bzip2Stream : public Stream {
public:
    Bzip2Stream(std::unique_ptr<Stream> in, uint64_t size) : in_(std::move(in)), left_(size) {}
    ~Bzip2Stream() override {
        if (init_)
            BZ2_bzDecompressEnd(&bz_);
    }
    bool Init() {
        // Verbosity 0 and small 0 select libbz2's normal decoding mode rather than its
        // reduced-memory one.
        init_ = BZ2_bzDecompressInit(&bz_, 0, 0) == BZ_OK;
        if (!init_)
            err = Status::NoMemory;
        return init_;
    }
    size_t Read(uint8_t* buf, size_t n) override {
        n = static_cast<size_t>(std::min<uint64_t>({n, left_, 1u << 30}));
        if (n == 0 || err != Status::Ok)
            return 0;
        for (;;) {
            if (bz_.avail_in == 0 && !inEnd_) {
                size_t got = in_->Read(inBuf_.data(), inBuf_.size());
                if (got == 0) {
                    if (in_->err != Status::Ok) {
                        err = in_->err;
                        return 0;
                    }
                    inEnd_ = true;
                }
                bz_.next_in = reinterpret_cast<char*>(inBuf_.data());
                bz_.avail_in = static_cast<unsigned>(got);
            }
            // The restart happens only when input for the next stream is at hand; the refill above
            // may just have supplied it.
            if (streamEnded_) {
                // The next stream of the concatenation.
                if (bz_.avail_in == 0 && inEnd_) {
                    err = Status::DataError;
                    return 0;
                }
                // next and avail point into inBuf_, which this object owns. They stay valid across
                // the old decoder's teardown and are handed to the fresh one.
                char* next = bz_.next_in;
                unsigned avail = bz_.avail_in;
                BZ2_bzDecompressEnd(&bz_);
                // Clears the old state, so the new decoder starts with default allocators and
                // fresh counters.
                bz_ = bz_stream{};
                init_ = BZ2_bzDecompressInit(&bz_, 0, 0) == BZ_OK;
                if (!init_) {
                    err = Status::NoMemory;
                    return 0;
                }
                bz_.next_in = next;
                bz_.avail_in = avail;
                streamEnded_ = false;
            }
            bz_.next_out = reinterpret_cast<char*>(buf);
            bz_.avail_out = static_cast<unsigned>(n);
            const unsigned inBefore = bz_.avail_in;
            int r = BZ2_bzDecompress(&bz_);
            size_t got = n - bz_.avail_out;
            if (got == 0 && r == BZ_OK && bz_.avail_in == inBefore && inBefore > 0) {
                err = Status::DataError; // no progress at all: never loop on it
                return 0;
            }
            if (r != BZ_OK && r != BZ_STREAM_END) {
                err = r == BZ_MEM_ERROR ? Status::NoMemory : Status::DataError;
                return 0;
            }
            // Recorded even when output came with it; the restart then happens on the next call or
            // the next pass of the loop.
            streamEnded_ = r == BZ_STREAM_END;
            if (got > 0) {
                left_ -= got;
                return got;
            }
            // A stream end without output loops back to the restart above. Input that ran dry with
            // no stream end is truncated data.
            if (!streamEnded_ && inEnd_ && bz_.avail_in == 0) {
                err = Status::DataError;
                return 0;
            }
        }
    }

private:
    std::unique_ptr<Stream> in_;
    uint64_t left_;
    bz_stream bz_{};
    bool init_ = false;
    bool inEnd_ = false;
    bool streamEnded_ = false;
    std::vector<uint8_t> inBuf_ = std::vector<uint8_t>(kChunk);
};

// PPMd through PpmdDecoder, which pulls its input through a callback and is given the declared
// size at Init.
class PpmdStream : public Stream {
public:
    PpmdStream(std::unique_ptr<Stream> in) : in_(std::move(in)) {}
    bool Init(const std::vector<uint8_t>& props, uint64_t size) {
        // The callback keeps a raw pointer. in_ is declared before dec_, so it is destroyed after
        // the decoder it feeds.
        Stream* in = in_.get();
        PpmdStatus st =
            dec_.Init(props.data(), props.size(), size, [in](uint8_t* b, size_t n) -> long {
                size_t got = in->Read(b, n);
                // -1 reports an input failure; 0 with err Ok is a plain end of the packed bytes.
                return got == 0 && in->err != Status::Ok ? -1 : static_cast<long>(got);
            });
        if (st != PpmdStatus::Ok)
            err = Map(st);
        return st == PpmdStatus::Ok;
    }
    size_t Read(uint8_t* buf, size_t n) override {
        size_t got = dec_.Read(buf, n);
        // The input's own error takes precedence over the decoder's status, so a failed read is
        // not reported as corrupt data.
        if (got == 0 && dec_.Status() != PpmdStatus::Ok)
            err = in_->err != Status::Ok ? in_->err : Map(dec_.Status());
        return got;
    }

private:
    // BadProps becomes Unsupported, and any status not listed counts as corrupt data.
    static Status Map(PpmdStatus s) {
        switch (s) {
        case PpmdStatus::Ok:
            return Status::Ok;
        case PpmdStatus::BadProps:
            return Status::Unsupported;
        case PpmdStatus::TooMuchMemory:
        case PpmdStatus::NoMemory:
            return Status::NoMemory;
        case PpmdStatus::ReadError:
            return Status::ReadError;
        default:
            return Status::DataError;
        }
    }
    std::unique_ptr<Stream> in_;
    PpmdDecoder dec_;
};

// BCJ2 from its four input streams (main, call, jump, flags).
class Bcj2Stream : public Stream {
public:
    // in_ is declared before the four ByteReaders, so it is already filled when they bind to its
    // streams: 0 main, 1 call, 2 jump, 3 the range-coded flags.
    Bcj2Stream(std::vector<std::unique_ptr<Stream>> in, uint64_t size)
        : in_(std::move(in)), main_(*in_[0]), call_(*in_[1]), jump_(*in_[2]), rc_(*in_[3]),
          left_(size) {
        // The 11-bit probabilities, out of 2048, all start at 1024, an even chance.
        std::fill(std::begin(probs_), std::end(probs_), static_cast<uint16_t>(1024));
    }
    // Loads the first five range-coder bytes into code_; it must succeed before Read is used.
    bool Init() {
        for (int i = 0; i < 5; i++) {
            uint8_t b;
            if (!rc_.Byte(b))
                return Fail(3);
            code_ = (code_ << 8) | b;
        }
        return true;
    }
    size_t Read(uint8_t* buf, size_t n) override {
        size_t got = 0;
        while (got < n && err == Status::Ok) {
            // The address bytes of a converted branch are handed out before the next main byte.
            if (pendingPos_ < pendingLen_) {
                buf[got++] = pending_[pendingPos_++];
                continue;
            }
            if (left_ == 0)
                break;
            uint8_t b;
            if (!main_.Byte(b)) {
                Fail(0);
                break;
            }
            buf[got++] = b;
            left_--;
            outPos_++;
            // The candidates are E8 (call), E9 (jump) and 0F 80..8F (conditional jump); a 0F 8x
            // pair is recognised through the byte before it.
            const bool branch = (b & 0xFE) == 0xE8 || (prev_ == 0x0F && (b & 0xF0) == 0x80);
            // An opcode that is the very last output byte gets no flag, since no address can
            // follow it.
            if (!branch || left_ == 0) {
                prev_ = b;
                continue;
            }
            // Each E8 has its own probability for each preceding byte (256 slots). E9 uses slot
            // 256 and the conditional jumps slot 257.
            uint16_t& p = probs_[b == 0xE8 ? prev_ : (b == 0xE9 ? 256 : 257)];
            // Binary range decoding. With range_ 0xFFFFFFFF and p 1024, bound is 0x7FFFFC00. A
            // code_ below it decodes "not converted" and p rises by (2048 - p) >> 5, here to 1056.
            const uint32_t bound = (range_ >> 11) * p;
            bool converted;
            if (code_ < bound) {
                range_ = bound;
                p = static_cast<uint16_t>(p + ((2048 - p) >> 5));
                converted = false;
            } else {
                code_ -= bound;
                range_ -= bound;
                p = static_cast<uint16_t>(p - (p >> 5));
                converted = true;
            }
            // Keeps range_ at 2^24 or more by shifting in one flag-stream byte at a time.
            if (range_ < (1u << 24)) {
                uint8_t c;
                if (!rc_.Byte(c)) {
                    Fail(3);
                    break;
                }
                range_ <<= 8;
                code_ = (code_ << 8) | c;
            }
            if (!converted) {
                prev_ = b;
                continue;
            }
            // Calls take their target from the call stream, E9 and conditional jumps from the jump
            // stream. Each target is stored as 4 bytes, big-endian.
            ByteReader& side = b == 0xE8 ? call_ : jump_;
            uint32_t abs = 0;
            for (int k = 0; k < 4; k++) {
                uint8_t c;
                if (!side.Byte(c)) {
                    Fail(b == 0xE8 ? 1 : 2);
                    return got;
                }
                abs = (abs << 8) | c;
            }
            // The stored target is absolute; subtracting the address just past the 4-byte operand
            // gives the relative one. An E8 at position 99 makes outPos_ 100, and abs 0x1000 gives
            // rel 4096 - 104 = 3992, written as 98 0F 00 00.
            const uint32_t rel = abs - static_cast<uint32_t>(outPos_ + 4);
            // The operand is cut short when the declared size ends inside it.
            pendingLen_ = static_cast<size_t>(std::min<uint64_t>(4, left_));
            for (size_t k = 0; k < pendingLen_; k++)
                pending_[k] = static_cast<uint8_t>(rel >> (8 * k));
            pendingPos_ = 0;
            left_ -= pendingLen_;
            outPos_ += pendingLen_;
            // prev_ becomes the top operand byte, the last byte written, which is the context for
            // whatever follows.
            prev_ = static_cast<uint8_t>(rel >> 24);
        }
        // On any failure the bytes already copied are dropped and 0 is returned, so the caller
        // sees err.
        return err == Status::Ok ? got : 0;
    }

private:
    // input indexes in_ as in the constructor. The failing stream's own error wins; otherwise its
    // early end counts as DataError. Always returns false.
    bool Fail(int input) {
        err = in_[input]->err != Status::Ok ? in_[input]->err : Status::DataError;
        return false;
    }
    std::vector<std::unique_ptr<Stream>> in_;
    ByteReader main_, call_, jump_, rc_;
    uint64_t left_;
    // The number of bytes produced so far, which is also the address of the next one.
    uint64_t outPos_ = 0;
    uint16_t probs_[258];
    uint32_t range_ = 0xFFFFFFFF, code_ = 0;
    uint8_t prev_ = 0;
    uint8_t pending_[4] = {};
    size_t pendingLen_ = 0, pendingPos_ = 0;
};

// Resolves the folder's bindings and builds the stream of an in-stream or coder.
class Graph {
public:
    // inStart_ and outStart_ give each coder's first global stream index: coders with 1, 1, 1 and
    // 4 inputs start at 0, 1, 2 and 3, and numIn_ is 7.
    Graph(const sz::Folder& f) : f_(f) {
        uint64_t in = 0, out = 0;
        for (const auto& c : f.coders) {
            inStart_.push_back(in);
            outStart_.push_back(out);
            in += c.numIn;
            out += c.numOut;
        }
        numIn_ = in;
        numOut_ = out;
    }

    // Relies on the check in MainCoder that unpackSizes holds one size per output.
    uint64_t OutSize(size_t k) const { return f_.unpackSizes[outStart_[k]]; }

    // The coder whose output is the folder's output, or -1.
    int MainCoder() const {
        // Every output must have a size, because Coder and OutSize index unpackSizes by output.
        if (f_.unpackSizes.size() != numOut_)
            return -1;
        int found = -1;
        for (uint64_t o = 0; o < numOut_; o++) {
            bool bound = std::any_of(f_.bindPairs.begin(), f_.bindPairs.end(),
                                     [&](const sz::BindPair& b) { return b.outIndex == o; });
            // An output that no bind pair consumes is the folder's result. A second such output
            // makes the folder unsupported, and so does having none, which leaves found at -1.
            if (!bound) {
                if (found >= 0)
                    return -1;
                found = CoderOfOut(o);
            }
        }
        return found;
    }

    // Checks (fd < 0) or builds the stream of coder k. depth guards against cyclic bindings.
    std::unique_ptr<Stream> Coder(size_t k, int fd, const sz::Archive* ar, size_t folderIndex,
                                  unsigned depth, bool& ok, Status& st) {
        const sz::Coder& c = f_.coders[k];
        // depth counts the bindings followed; going deeper than there are coders means a cycle.
        if (depth > f_.coders.size() || c.numOut != 1) {
            ok = false;
            return nullptr;
        }
        const uint64_t size = f_.unpackSizes[outStart_[k]];
        const bool bcj2 = c.id == sz::kIdBcj2;
        if (bcj2 ? c.numIn != 4 : c.numIn != 1) {
            ok = false;
            return nullptr;
        }
        std::vector<std::unique_ptr<Stream>> ins;
        for (uint64_t i = 0; i < c.numIn; i++) {
            // Inputs are built first, depth-first, so a chain of coders becomes a chain of owning
            // streams that ends in PackStreams.
            ins.push_back(Input(inStart_[k] + i, fd, ar, folderIndex, depth + 1, ok, st));
            if (!ok)
                return nullptr;
        }
        std::unique_ptr<Stream> s;
        if (c.id == sz::kIdCopy) {
            s = std::make_unique<CopyStream>(std::move(ins[0]), size);
        } else if (c.id == sz::kIdLzma || c.id == sz::kIdLzma2) {
            s = MakeLzma(c, std::move(ins[0]), size, fd, ok, st);
        } else if (lzma_vli f = LzmaFilterOf(c.id); f != LZMA_VLI_UNKNOWN) {
            s = MakeFilter(c, f, std::move(ins[0]), size, fd, ok, st);
        } else if (c.id == sz::kIdRiscv) {
            // Properties: nothing, or the 32-bit start offset (even).
            uint32_t start = 0;
            if (c.props.size() == 4)
                start = uint32_t(c.props[0]) | uint32_t(c.props[1]) << 8 |
                        uint32_t(c.props[2]) << 16 | uint32_t(c.props[3]) << 24;
            if ((!c.props.empty() && c.props.size() != 4) || (start & 1)) {
                ok = false;
                return nullptr;
            }
            // With fd < 0 the coder is only checked, and s stays null.
            if (fd >= 0)
                s = std::make_unique<RiscvStream>(std::move(ins[0]), size, start);
        } else if (c.id == sz::kIdDeflate) {
            if (fd >= 0) {
                auto ds = std::make_unique<DeflateStream>(std::move(ins[0]), size);
                // A stream whose Init failed is still returned; st reports the failure, and
                // DecodeOwnFolder returns it.
                if (!ds->Init())
                    st = ds->err;
                s = std::move(ds);
            }
        } else if (c.id == sz::kIdBzip2) {
            if (fd >= 0) {
                auto bs = std::make_unique<Bzip2Stream>(std::move(ins[0]), size);
                if (!bs->Init())
                    st = bs->err;
                s = std::move(bs);
            }
        } else if (c.id == sz::kIdPpmd) {
            PpmdProps p;
            if (!PpmdProps::Parse(c.props.data(), c.props.size(), p)) {
                ok = false;
                return nullptr;
            }
            if (fd >= 0) {
                auto ps = std::make_unique<PpmdStream>(std::move(ins[0]));
                if (!ps->Init(c.props, size))
                    st = ps->err;
                s = std::move(ps);
            }
        } else if (bcj2) {
            if (fd >= 0) {
                auto bs = std::make_unique<Bcj2Stream>(std::move(ins), size);
                if (!bs->Init())
                    st = bs->err;
                s = std::move(bs);
            }
        } else {
            // Any other coder id is unsupported.
            ok = false;
        }
        return s;
    }

private:
    // A linear search over the coders' index ranges; returns -1 when o lies past the last one.
    int CoderOfOut(uint64_t o) const {
        for (size_t k = 0; k < f_.coders.size(); k++)
            if (o >= outStart_[k] && o < outStart_[k] + f_.coders[k].numOut)
                return static_cast<int>(k);
        return -1;
    }
    int CoderOfIn(uint64_t i) const {
        for (size_t k = 0; k < f_.coders.size(); k++)
            if (i >= inStart_[k] && i < inStart_[k] + f_.coders[k].numIn)
                return static_cast<int>(k);
        return -1;
    }

    // A bound input is fed by the coder that produces the bound output. An input bound to an
    // output of its own coder is rejected at once.
    std::unique_ptr<Stream> Input(uint64_t in, int fd, const sz::Archive* ar, size_t folderIndex,
                                  unsigned depth, bool& ok, Status& st) {
        for (const auto& b : f_.bindPairs) {
            if (b.inIndex != in)
                continue;
            int k = CoderOfOut(b.outIndex);
            if (k < 0 || CoderOfIn(in) == k) {
                ok = false;
                return nullptr;
            }
            return Coder(static_cast<size_t>(k), fd, ar, folderIndex, depth, ok, st);
        }
        // Otherwise the input is one of the folder's packed streams. Its position j in
        // packedStreams picks the archive's pack stream, counted from the folder's first.
        for (size_t j = 0; j < f_.packedStreams.size(); j++) {
            if (f_.packedStreams[j] != in)
                continue;
            // Check mode stops here, before ar is touched, which is why OwnDecodes can pass a null
            // archive.
            if (fd < 0)
                return nullptr;
            const uint64_t ps = ar->folderFirstPackStream[folderIndex] + j;
            if (ps >= ar->packSizes.size() || ps >= ar->packStreamOffsets.size()) {
                ok = false;
                return nullptr;
            }
            return std::make_unique<PackStream>(fd, ar->packStreamOffsets[ps], ar->packSizes[ps]);
        }
        // An input that is neither bound nor packed makes the folder unsupported.
        ok = false;
        return nullptr;
    }

    static std::unique_ptr<Stream> MakeLzma(const sz::Coder& c, std::unique_ptr<Stream> in,
                                            uint64_t size, int fd, bool& ok, Status& st) {
        // Decoding uses the extended LZMA1 filter, which can be told the exact size; the
        // properties themselves are read as plain LZMA1.
        lzma_filter f{c.id == sz::kIdLzma ? LZMA_FILTER_LZMA1EXT : LZMA_FILTER_LZMA2, nullptr};
        // Decoding the properties is the check that they are valid.
        lzma_filter probe{c.id == sz::kIdLzma ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA2, nullptr};
        if (lzma_properties_decode(&probe, nullptr, c.props.data(), c.props.size()) != LZMA_OK) {
            ok = false;
            return nullptr;
        }
        // The options that lzma_properties_decode allocated with a null allocator are freed with
        // free on every return path.
        std::unique_ptr<void, void (*)(void*)> opts(probe.options, free);
        if (fd < 0)
            return nullptr;
        // The clamp keeps the dictionary between the liblzma minimum and the declared one, bounded
        // by the output size. 300 output bytes with a 64 MiB dictionary get 4 KiB; 10 MiB of
        // output with a 1 MiB dictionary keeps 1 MiB.
        auto* lz = static_cast<lzma_options_lzma*>(probe.options);
        // No match reaches further back than the data decoded so far: a dictionary larger
        // than the coder's output is never used, and a hostile archive could otherwise make a
        // few hundred bytes allocate 1.5 GiB. The decoded bytes are the same.
        lz->dict_size = static_cast<uint32_t>(std::clamp<uint64_t>(
            size, LZMA_DICT_SIZE_MIN, std::max<uint64_t>(lz->dict_size, LZMA_DICT_SIZE_MIN)));
        if (c.id == sz::kIdLzma) {
            // The size is known; an end marker right at it is allowed, as 7z allows it.
            lz->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
            // Stores size in the options, so the decoder stops exactly there.
            lzma_set_ext_size(*lz, size);
        }
        f.options = lz;
        lzma_filter chain[2] = {f, {LZMA_VLI_UNKNOWN, nullptr}};
        auto s = std::make_unique<LzmaStream>(std::move(in), size);
        if (!s->Init(chain))
            st = s->err;
        return s;
    }

    // The liblzma filter for a 7z filter id, or LZMA_VLI_UNKNOWN.
    static lzma_vli LzmaFilterOf(const std::vector<uint8_t>& id) {
        if (id == sz::kIdBcjX86)
            return LZMA_FILTER_X86;
        if (id == sz::kIdPpc)
            return LZMA_FILTER_POWERPC;
        if (id == sz::kIdIa64)
            return LZMA_FILTER_IA64;
        if (id == sz::kIdArm)
            return LZMA_FILTER_ARM;
        if (id == sz::kIdArmt)
            return LZMA_FILTER_ARMTHUMB;
        if (id == sz::kIdSparc)
            return LZMA_FILTER_SPARC;
        if (id == sz::kIdArm64)
            return LZMA_FILTER_ARM64;
        if (id == sz::kIdDelta)
            return LZMA_FILTER_DELTA;
        return LZMA_VLI_UNKNOWN;
    }

    // A filter of liblzma; its 7z properties are liblzma's (a start offset for the branch
    // converters, the distance less one for Delta).
    static std::unique_ptr<Stream> MakeFilter(const sz::Coder& c, lzma_vli id,
                                              std::unique_ptr<Stream> in, uint64_t size, int fd,
                                              bool& ok, Status& st) {
        // Properties that liblzma refuses make the folder unsupported, in check mode too.
        lzma_filter x{id, nullptr};
        if (lzma_properties_decode(&x, nullptr, c.props.data(), c.props.size()) != LZMA_OK) {
            ok = false;
            return nullptr;
        }
        std::unique_ptr<void, void (*)(void*)> xopts(x.options, free);
        if (fd < 0)
            return nullptr;
        // The LZMA2 stage only unwraps the stored chunks that WrappedFilterStream makes, so it
        // gets preset 0 and the smallest dictionary.
        lzma_options_lzma lz{};
        lzma_lzma_preset(&lz, 0);
        lz.dict_size = LZMA_DICT_SIZE_MIN;
        // liblzma lists filters in encoding order, so on decode LZMA2 runs first and hands its
        // output to x.
        lzma_filter chain[3] = {x, {LZMA_FILTER_LZMA2, &lz}, {LZMA_VLI_UNKNOWN, nullptr}};
        auto s = std::make_unique<WrappedFilterStream>(std::move(in), size);
        if (!s->Init(chain))
            st = s->err;
        return s;
    }

    // Held by reference, so the folder must outlive the Graph.
    const sz::Folder& f_;
    std::vector<uint64_t> inStart_, outStart_;
    uint64_t numIn_ = 0, numOut_ = 0;
};

} // namespace

// Folders of more than 8 coders are not handled here. The dry run with fd -1 and a null archive
// checks bindings, coder ids and properties without reading anything.
bool OwnDecodes(const sz::Folder& folder) {
    if (folder.coders.empty() || folder.coders.size() > 8)
        return false;
    Graph g(folder);
    int main = g.MainCoder();
    if (main < 0)
        return false;
    bool ok = true;
    Status st = Status::Ok;
    g.Coder(static_cast<size_t>(main), -1, nullptr, 0, 0, ok, st);
    return ok;
}

// Pushes the folder's whole output to sink in pieces of up to 256 KiB. A false from sink stops
// decoding with Aborted.
Status DecodeOwnFolder(int fd, const sz::Archive& ar, size_t folderIndex,
                       const std::function<bool(const uint8_t*, size_t)>& sink) {
    if (folderIndex >= ar.folders.size() || folderIndex >= ar.folderFirstPackStream.size())
        return Status::Broken;
    const sz::Folder& folder = ar.folders[folderIndex];
    // Passing OwnDecodes also ensures that MainCoder below is not -1.
    if (!OwnDecodes(folder))
        return Status::Unsupported;
    Graph g(folder);
    const int main = g.MainCoder();
    bool ok = true;
    Status st = Status::Ok;
    std::unique_ptr<Stream> s = g.Coder(static_cast<size_t>(main), fd, &ar, folderIndex, 0, ok, st);
    // The real build can still fail where the dry run passed, for example when a pack stream index
    // lies past the archive's tables.
    if (!ok || !s)
        return Status::Unsupported;
    // A decoder setup failure is reported before anything is read.
    if (st != Status::Ok)
        return st;
    uint64_t left = g.OutSize(static_cast<size_t>(main));
    std::vector<uint8_t> buf(1 << 18);
    // The CRC runs over all output bytes in order and is compared only after the last one.
    uint32_t crc = 0;
    while (left > 0) {
        size_t got = s->Read(buf.data(), static_cast<size_t>(std::min<uint64_t>(left, buf.size())));
        if (got == 0)
            return s->err != Status::Ok ? s->err : Status::DataError;
        if (folder.crcDefined)
            crc = lzma_crc32(buf.data(), got, crc);
        if (!sink(buf.data(), got))
            return Status::Aborted;
        left -= got;
    }
    if (folder.crcDefined && crc != folder.crc)
        return Status::DataError;
    return Status::Ok;
}

} // namespace szc

namespace szc {

namespace {

// The packed bytes of a piece followed by LZMA2's end-of-stream control byte, so that the
// piece reads as a stream of its own.
class EndedPieceStream : public Stream {
public:
    // Hands out the piece's packed bytes, then one 0x00, then 0 on every later call. The
    // LzmaStream over it stops at the piece's output size.
    EndedPieceStream(int fd, uint64_t off, uint64_t size) : pack_(fd, off, size) {}
    size_t Read(uint8_t* buf, size_t n) override {
        if (n == 0 || endGiven_)
            return 0;
        if (!packDone_) {
            const size_t got = pack_.Read(buf, n);
            if (got > 0)
                return got;
            if (pack_.err != Status::Ok) {
                err = pack_.err;
                return 0;
            }
            // The packed bytes ended cleanly; the end byte is given on this same call.
            packDone_ = true;
        }
        // n is at least 1 here, so buf has room for the byte.
        buf[0] = 0x00;
        endGiven_ = true;
        return 1;
    }

private:
    PackStream pack_;
    bool packDone_ = false;
    bool endGiven_ = false;
};

// Unlike PackStream::Read, it loops until all n bytes are in. Returns false on an error or when
// the file ends first.
bool PreadExact(int fd, uint8_t* buf, size_t n, uint64_t off) {
    while (n > 0) {
        const ssize_t r = pread(fd, buf, n, static_cast<off_t>(off));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        buf += r;
        n -= static_cast<size_t>(r);
        off += static_cast<uint64_t>(r);
    }
    return true;
}

// The single LZMA2 coder of a folder over its one packed stream, or nullptr.
const sz::Coder* PlainLzma2(const sz::Archive& ar, size_t fi, uint64_t& packOffset,
                            uint64_t& packSize) {
    if (fi >= ar.folders.size() || fi >= ar.folderFirstPackStream.size())
        return nullptr;
    const sz::Folder& f = ar.folders[fi];
    // Anything other than one LZMA2 coder over one packed stream is refused, so piece offsets can
    // be measured within that single stream.
    if (f.coders.size() != 1 || f.coders[0].id != sz::kIdLzma2 || f.coders[0].numIn != 1 ||
        f.coders[0].numOut != 1 || f.packedStreams.size() != 1 || !f.bindPairs.empty() ||
        f.unpackSizes.size() != 1)
        return nullptr;
    const uint64_t ps = ar.folderFirstPackStream[fi];
    if (ps >= ar.packSizes.size() || ps >= ar.packStreamOffsets.size())
        return nullptr;
    packOffset = ar.packStreamOffsets[ps];
    packSize = ar.packSizes[ps];
    return &f.coders[0];
}

} // namespace

// Returns the pieces in output order, each at least minOut bytes long. Returns nothing when the
// chunks do not parse, do not begin with a dictionary reset, or yield fewer than two pieces.
std::vector<Lzma2Piece> FindLzma2Pieces(int fd, const sz::Archive& ar, size_t folderIndex,
                                        uint64_t minOut) {
    uint64_t base = 0, size = 0;
    if (!PlainLzma2(ar, folderIndex, base, size))
        return {};
    const uint64_t total = ar.folders[folderIndex].unpackSizes[0];
    // Two pieces of at least minOut bytes each need twice that much output; a minOut of 0 is
    // treated as 1 here.
    if (total < 2 * std::max<uint64_t>(minOut, 1))
        return {};
    // Every chunk starts with a control byte: 0 ends the stream; 1 and 2 are stored chunks
    // (1 resets the dictionary) with a 16-bit size; from 0x80 on an LZMA chunk with a 21-bit
    // unpacked and a 16-bit packed size, and a properties byte from 0xC0 on (0xE0 and up
    // reset the dictionary).
    std::vector<uint64_t> resetPack, resetOut;
    uint64_t pos = 0, out = 0;
    while (pos < size) {
        uint8_t h[6];
        // Reads up to 6 header bytes. Fewer are read only near the end of the packed stream, which
        // is checked per chunk kind below.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof h, size - pos));
        if (!PreadExact(fd, h, want, base + pos))
            return {};
        const uint8_t c = h[0];
        if (c == 0x00)
            break;
        uint64_t unpack, pack, header;
        if (c == 0x01 || c == 0x02) {
            header = 3;
            if (want < header)
                return {};
            // A stored chunk: 01 00 0F means 16 bytes, the same packed and unpacked, after a
            // 3-byte header.
            unpack = pack = ((uint64_t(h[1]) << 8) | h[2]) + 1;
        } else if (c >= 0x80) {
            header = c >= 0xC0 ? 6 : 5;
            if (want < header)
                return {};
            // An LZMA chunk: E0 00 FF 00 7F means 256 unpacked bytes and 128 packed ones after a
            // 6-byte header, so pos moves on by 134.
            unpack = ((uint64_t(c & 0x1F) << 16) | (uint64_t(h[1]) << 8) | h[2]) + 1;
            pack = ((uint64_t(h[3]) << 8) | h[4]) + 1;
        } else {
            // Any other control byte ends the search with no pieces.
            return {};
        }
        const bool reset = c == 0x01 || c >= 0xE0;
        if (reset) {
            resetPack.push_back(pos);
            resetOut.push_back(out);
        } else if (pos == 0) {
            return {};
        }
        pos += header + pack;
        out += unpack;
        // A chunk that runs past the packed stream or past the declared output size ends the
        // search.
        if (pos > size || out > total)
            return {};
    }
    // The chunk sizes must add up to exactly the folder's output size.
    if (out != total)
        return {};
    std::vector<Lzma2Piece> pieces;
    // With minOut 100, resets at outputs 0, 50, 120 and 260, and a total of 300: 0 is kept, 50
    // joins it, 120 starts a piece, and 260 stops the loop because only 40 bytes would follow. The
    // pieces are [0,120) and [120,300).
    for (size_t i = 0; i < resetPack.size(); i++) {
        // A piece too small to be worth a start of its own stays with the one before.
        if (!pieces.empty() && resetOut[i] - pieces.back().outStart < minOut)
            continue;
        // Stops rather than leave a last piece under minOut; the rest joins the piece before.
        if (!pieces.empty() && total - resetOut[i] < minOut)
            break;
        Lzma2Piece p;
        p.packOffset = base + resetPack[i];
        p.outStart = resetOut[i];
        pieces.push_back(p);
    }
    for (size_t i = 0; i < pieces.size(); i++) {
        const bool last = i + 1 == pieces.size();
        // Each piece runs up to the next one's start; the last runs to the end of the packed
        // stream and of the output.
        pieces[i].packSize = (last ? base + size : pieces[i + 1].packOffset) - pieces[i].packOffset;
        pieces[i].outSize = (last ? total : pieces[i + 1].outStart) - pieces[i].outStart;
    }
    if (pieces.size() < 2)
        return {};
    return pieces;
}

// Decodes one piece from FindLzma2Pieces with no earlier data. crc receives the CRC-32 of this
// piece's output alone, or 0 when the folder has no CRC; it is not compared with anything here.
Status DecodeLzma2Piece(int fd, const sz::Archive& ar, size_t folderIndex, const Lzma2Piece& piece,
                        const std::function<bool(const uint8_t*, size_t)>& sink, uint32_t& crc) {
    crc = 0;
    uint64_t base = 0, size = 0;
    const sz::Coder* c = PlainLzma2(ar, folderIndex, base, size);
    if (!c)
        return Status::Unsupported;
    // The piece must lie inside the folder's packed stream; the subtraction form avoids overflow
    // in offset plus size.
    if (piece.packOffset < base || piece.packSize > size ||
        piece.packOffset - base > size - piece.packSize)
        return Status::Broken;
    lzma_filter probe{LZMA_FILTER_LZMA2, nullptr};
    // The folder's LZMA2 properties give the dictionary size, which is reused for the piece.
    if (lzma_properties_decode(&probe, nullptr, c->props.data(), c->props.size()) != LZMA_OK)
        return Status::Broken;
    std::unique_ptr<void, void (*)(void*)> opts(probe.options, free);
    auto* lz = static_cast<lzma_options_lzma*>(probe.options);
    // No match reaches back past the start of the piece: its own size bounds the dictionary.
    lz->dict_size = static_cast<uint32_t>(std::clamp<uint64_t>(
        piece.outSize, LZMA_DICT_SIZE_MIN, std::max<uint64_t>(lz->dict_size, LZMA_DICT_SIZE_MIN)));
    lzma_filter chain[2] = {{LZMA_FILTER_LZMA2, lz}, {LZMA_VLI_UNKNOWN, nullptr}};
    // The piece begins at a dictionary reset, so LZMA2 can decode it from its first byte.
    LzmaStream s(std::make_unique<EndedPieceStream>(fd, piece.packOffset, piece.packSize),
                 piece.outSize);
    if (!s.Init(chain))
        return s.err;
    uint64_t left = piece.outSize;
    const bool withCrc = ar.folders[folderIndex].crcDefined;
    std::vector<uint8_t> buf(1 << 18);
    while (left > 0) {
        const size_t got =
            s.Read(buf.data(), static_cast<size_t>(std::min<uint64_t>(left, buf.size())));
        if (got == 0)
            return s.err != Status::Ok ? s.err : Status::DataError;
        if (withCrc)
            crc = lzma_crc32(buf.data(), got, crc);
        if (!sink(buf.data(), got))
            return Status::Aborted;
        left -= got;
    }
    return Status::Ok;
}

} // namespace szc
