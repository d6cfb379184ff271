/*
 * Three folder encoders sit behind FolderEncoder: PPMd, LZMA2 (each optionally behind the x86
 * filter), and BCJ2 with an LZMA2 main stream. Init must succeed first. It builds the coder chain,
 * so each Write runs filter, then coder, then the sink, and each packed byte is counted on its way
 * out. Finish flushes the chain from the front. For BCJ2, only the main stream goes to the sink
 * while writing; the range coder, call and jump streams are held until Finish and then sent after
 * it. PackSizes and Describe report the streams in that same order.
 */
#include "folder_encode.h"

#include "bcj2.h"
#include "bcj2_folder.h"
#include "lzma_enc.h"
#include "lzma_pump.h"
#include "x86_filter.h"

#include <lzma.h>

#include <algorithm>
#include <system_error>
#include <thread>

namespace szc {

namespace {

class PpmdFolder : public FolderEncoder {
public:
    PpmdFolder(ByteSink sink, bool x86) : sink_(std::move(sink)), x86_(x86) {}
    // The PPMd properties are sized to the planned total. The filter is built only after the
    // encoder it writes into exists, so its callback never sees a null ppmd_.
    bool Init(uint64_t totalSize) override {
        props_ = PpmdProps::ForInput(totalSize);
        ppmd_ = std::make_unique<PpmdEncoder>([this](const uint8_t* p, size_t n) {
            packed_ += n;
            return sink_(p, n);
        });
        if (!ppmd_->Init(props_)) {
            noMemory = true;
            return false;
        }
        if (x86_)
            filter_ = std::make_unique<X86Encoder>(
                [this](const uint8_t* p, size_t n) { return ppmd_->Write(p, n); });
        return true;
    }
    bool Write(const uint8_t* data, size_t size) override {
        return filter_ ? filter_->Write(data, size) : ppmd_->Write(data, size);
    }
    // The filter may still hold bytes it has not passed on, so it is finished first and its tail
    // reaches PPMd before PPMd ends its stream.
    bool Finish() override {
        if (filter_ && !filter_->Finish())
            return false;
        return ppmd_->Finish();
    }
    std::vector<uint64_t> PackSizes() const override { return {packed_}; }
    // Both coders get unpackSize as their output size, because the x86 filter emits as many bytes
    // as it takes in.
    sz::Folder Describe(uint64_t unpackSize) const override {
        sz::Folder f;
        auto p = props_.Encode();
        f.coders.push_back(sz::Coder{sz::kIdPpmd, 1, 1, std::vector<uint8_t>(p.begin(), p.end())});
        f.packedStreams = {0};
        f.unpackSizes = {unpackSize};
        if (x86_) {
            // PPMd reads the packed stream; its output feeds the x86 filter.
            f.coders.push_back(sz::Coder{sz::kIdBcjX86, 1, 1, {}});
            f.bindPairs.push_back(sz::BindPair{1, 0});
            f.unpackSizes.push_back(unpackSize);
        }
        return f;
    }

private:
    ByteSink sink_;
    bool x86_;
    PpmdProps props_;
    std::unique_ptr<PpmdEncoder> ppmd_;
    std::unique_ptr<X86Encoder> filter_;
    uint64_t packed_ = 0;
};

// LZMA2 with our own encoder; machine code through the x86 filter first.
class Lzma2Folder : public FolderEncoder {
public:
    Lzma2Folder(ByteSink sink, uint32_t level, bool x86, uint32_t threads, uint64_t memoryLimit,
                uint32_t lc, bool deep)
        : sink_(std::move(sink)), level_(level), x86_(x86), threads_(threads),
          memoryLimit_(memoryLimit), lc_(lc), deep_(deep) {}
    // This form leaves every other member at its default, so x86_ stays false and such a folder
    // never gets the filter.
    Lzma2Folder(ByteSink sink, std::function<LzmaParams(uint64_t)> params)
        : sink_(std::move(sink)), params_(std::move(params)) {}
    // Settings from the caller's function take precedence over the level-based ones. The memory
    // fit runs only when a limit was given (nonzero).
    bool Init(uint64_t totalSize) override {
        LzmaParams p;
        if (params_) {
            p = params_(totalSize);
        } else {
            p = LzmaParams::ForLevel(level_, totalSize);
            p.threads = threads_;
            p.lc = lc_;
            if (deep_)
                p.Deepen();
            if (memoryLimit_)
                FitLzmaParams(p, totalSize, memoryLimit_);
        }
        enc_ = std::make_unique<Lzma2Encoder>(p, [this](const uint8_t* d, size_t n) {
            packed_ += n;
            return sink_(d, n);
        });
        // Any failure of the encoder's Init is reported as a lack of memory.
        if (!enc_->Init(totalSize)) {
            noMemory = true;
            return false;
        }
        if (x86_)
            filter_ = std::make_unique<X86Encoder>(
                [this](const uint8_t* d, size_t n) { return enc_->Write(d, n); });
        return true;
    }
    bool Write(const uint8_t* data, size_t size) override {
        // Every call goes through Check, so noMemory reflects the encoder's own flag after each
        // Write or Finish.
        return Check(filter_ ? filter_->Write(data, size) : enc_->Write(data, size));
    }
    bool Finish() override {
        if (filter_ && !Check(filter_->Finish()))
            return false;
        return Check(enc_->Finish());
    }
    std::vector<uint64_t> PackSizes() const override { return {packed_}; }
    sz::Folder Describe(uint64_t unpackSize) const override {
        sz::Folder f;
        // This reads enc_, so Describe is only valid once Init has succeeded.
        f.coders.push_back(sz::Coder{sz::kIdLzma2, 1, 1, {enc_->DictProp()}});
        f.packedStreams = {0};
        f.unpackSizes = {unpackSize};
        if (x86_) {
            // LZMA2 reads the packed stream; its output feeds the x86 filter.
            f.coders.push_back(sz::Coder{sz::kIdBcjX86, 1, 1, {}});
            f.bindPairs.push_back(sz::BindPair{1, 0});
            f.unpackSizes.push_back(unpackSize);
        }
        return f;
    }

private:
    bool Check(bool ok) {
        noMemory = enc_->noMemory;
        return ok;
    }
    ByteSink sink_;
    uint32_t level_ = 9;
    bool x86_ = false;
    uint32_t threads_ = 1;
    uint64_t memoryLimit_ = 0;
    uint32_t lc_ = 3;
    bool deep_ = false;
    std::function<LzmaParams(uint64_t)> params_; // the caller's settings, when given
    std::unique_ptr<Lzma2Encoder> enc_;
    std::unique_ptr<X86Encoder> filter_;
    uint64_t packed_ = 0;
};

// BCJ2 splits the input into a main stream (LZMA2, either liblzma's or our own) and three side
// streams (range coder, call and jump). The side streams are kept in memory until Finish.
class Bcj2Coder : public FolderEncoder {
public:
    Bcj2Coder(ByteSink sink, uint32_t level, bool ownLzma, uint32_t threads, uint64_t memoryLimit,
              uint32_t lc, bool deep)
        : sink_(std::move(sink)), level_(level), ownLzma_(ownLzma), threads_(threads),
          memoryLimit_(memoryLimit), lc_(lc), deep_(deep) {}
    // strm_ starts as LZMA_STREAM_INIT and Finish ends it too, so this also runs when liblzma was
    // never set up or was already ended.
    ~Bcj2Coder() override { lzma_end(&strm_); }
    bool Init(uint64_t totalSize) override {
        if (ownLzma_) {
            LzmaParams p = LzmaParams::ForLevel(level_, totalSize);
            p.threads = threads_;
            p.lc = lc_;
            if (deep_)
                p.Deepen();
            if (memoryLimit_)
                FitLzmaParams(p, totalSize, memoryLimit_);
            own_ = std::make_unique<Lzma2Encoder>(p, [this](const uint8_t* d, size_t n) {
                mainPacked_ += n;
                return sink_(d, n);
            });
            if (!own_->Init(totalSize)) {
                noMemory = true;
                return false;
            }
            bcj2_ = std::make_unique<Bcj2Encoder>(
                [this](const uint8_t* d, size_t n) { return own_->Write(d, n); });
            return true;
        }
        // lzma_lzma_preset returns true for a preset it does not support, and that fails Init.
        if (lzma_lzma_preset(&opts_, std::min<uint32_t>(level_, 9)))
            return false;
        // A dictionary larger than the data only costs memory; LZMA2 states 2^n and 3*2^(n-1).
        const uint64_t want = std::max<uint64_t>(totalSize, 4096);
        // The loop picks the smallest size of the form 2^n or 3*2^(n-1) that holds want, and never
        // raises the preset's dictionary. Example: totalSize 100000 gives want 100000. That passes
        // 65536 and 98304 and stops at n=17 with 131072. The loop does not run at all when the
        // preset's dictionary is already no larger than want.
        for (int n = 12; n < 32 && want < opts_.dict_size; n++) {
            if (want <= (1ull << n)) {
                opts_.dict_size = std::min<uint32_t>(opts_.dict_size, 1u << n);
                break;
            }
            if (want <= (3ull << (n - 1))) {
                opts_.dict_size = std::min<uint32_t>(opts_.dict_size, 3u << (n - 1));
                break;
            }
        }
        // The filter chain ends with the LZMA_VLI_UNKNOWN entry, as liblzma requires.
        lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opts_}, {LZMA_VLI_UNKNOWN, nullptr}};
        lzma_ret r = lzma_raw_encoder(&strm_, filters);
        if (r != LZMA_OK) {
            noMemory = r == LZMA_MEM_ERROR;
            return false;
        }
        // The main stream is pumped through strm_ as BCJ2 produces it, using LZMA_RUN.
        bcj2_ = std::make_unique<Bcj2Encoder>(
            [this](const uint8_t* p, size_t n) { return Code(p, n, LZMA_RUN); });
        return true;
    }
    void BeginFile(uint64_t size) override { bcj2_->BeginFile(size); }
    bool Write(const uint8_t* data, size_t size) override { return bcj2_->Write(data, size); }
    bool Finish() override {
        // BCJ2 must finish first, since its last main bytes still go to the main encoder. Only
        // then is the main stream finished (LZMA_FINISH for liblzma).
        if (!bcj2_->Finish() || !(own_ ? own_->Finish() : Code(nullptr, 0, LZMA_FINISH)))
            return false;
        // The main stream is complete: its encoder's memory goes before the side streams'
        // encoders take theirs.
        if (own_) {
            // Describe needs the dictionary byte after own_ is gone, so it is kept here.
            ownProp_ = own_->DictProp();
            own_.reset();
        }
        lzma_end(&strm_);
        // A failure to pack the side streams is reported as a lack of memory.
        if (!PackSideStreams()) {
            noMemory = true;
            return false;
        }
        const auto& rc = bcj2_->Rc();
        // The side streams follow the main stream in the order PackSizes lists them: rc, call,
        // jump.
        return sink_(rc.data(), rc.size()) && sink_(call_.packed.data(), call_.packed.size()) &&
               sink_(jump_.packed.data(), jump_.packed.size());
    }
    std::vector<uint64_t> PackSizes() const override {
        return {mainPacked_, bcj2_->Rc().size(), call_.packed.size(), jump_.packed.size()};
    }
    sz::Folder Describe(uint64_t unpackSize) const override {
        // lzma_filter takes a non-const options pointer, hence the cast; lzma_properties_encode
        // only reads the options. With our own encoder, the kept byte is used instead.
        lzma_filter lf{LZMA_FILTER_LZMA2, const_cast<lzma_options_lzma*>(&opts_)};
        uint8_t prop = ownProp_;
        if (!ownLzma_)
            lzma_properties_encode(&lf, &prop);
        return szc::Bcj2Folder(sz::Coder{sz::kIdLzma2, 1, 1, {prop}}, bcj2_->MainSize(), call_,
                               jump_, unpackSize);
    }

private:
    // PumpLzma adds the bytes it emits to mainPacked_ and sets noMemory when liblzma runs short.
    bool Code(const uint8_t* p, size_t n, lzma_action action) {
        return PumpLzma(strm_, out_, sink_, p, n, action, noMemory, &mainPacked_);
    }

    // Packs the call and jump streams; with two threads and streams of some size, the jump
    // stream on a thread of its own beside the call stream (about a second apiece on a large
    // block of machine code, while the other core would idle).
    bool PackSideStreams() {
        // That is 256 KiB; both streams must reach it before a second thread is used.
        constexpr size_t kWorthAThread = 256u << 10;
        if (threads_ > 1 && bcj2_->Call().size() >= kWorthAThread &&
            bcj2_->Jump().size() >= kWorthAThread) {
            bool jumpOk = false;
            std::thread jump;
            try {
                // The lambda captures by reference. That holds because the thread is always joined
                // below, before this frame returns.
                jump = std::thread([&] { jumpOk = LzmaPackSideStream(bcj2_->Jump(), jump_); });
            } catch (const std::system_error&) {
                // No thread to be had: one after the other below.
            }
            // If creating the thread threw, jump is not joinable and the code falls through to the
            // one-after-the-other path.
            if (jump.joinable()) {
                const bool callOk = LzmaPackSideStream(bcj2_->Call(), call_);
                jump.join();
                return callOk && jumpOk;
            }
        }
        // The jump stream is only packed if the call stream succeeded.
        return LzmaPackSideStream(bcj2_->Call(), call_) && LzmaPackSideStream(bcj2_->Jump(), jump_);
    }

    ByteSink sink_;
    uint32_t level_;
    bool ownLzma_;
    uint32_t threads_;
    uint64_t memoryLimit_;
    uint32_t lc_;                       // literal context bits of the main stream (our encoder)
    bool deep_;                         // its deepest match search
    std::unique_ptr<Lzma2Encoder> own_; // the main stream through our encoder
    uint8_t ownProp_ = 0;               // its dictionary size byte, kept once it is done
    lzma_options_lzma opts_{};
    lzma_stream strm_ = LZMA_STREAM_INIT;
    // This 256 KiB buffer is what PumpLzma fills from strm_ before handing bytes to the sink.
    std::vector<uint8_t> out_ = std::vector<uint8_t>(1 << 18);
    std::unique_ptr<Bcj2Encoder> bcj2_;
    // These hold the packed call and jump streams. Bcj2Folder uses them in Describe, and Finish
    // and PackSizes use their packed bytes.
    PackedSideStream call_, jump_;
    uint64_t mainPacked_ = 0;
};

} // namespace

std::unique_ptr<FolderEncoder> MakeLzma2FolderEncoder(ByteSink sink, uint32_t level, bool x86,
                                                      uint32_t threads, uint64_t memoryLimit,
                                                      uint32_t lc, bool deep) {
    return std::make_unique<Lzma2Folder>(std::move(sink), level, x86, threads, memoryLimit, lc,
                                         deep);
}

// The params function is only called in Init, with the folder's planned total size.
std::unique_ptr<FolderEncoder> MakeLzma2FolderEncoder(
    ByteSink sink, std::function<LzmaParams(uint64_t totalSize)> params) {
    return std::make_unique<Lzma2Folder>(std::move(sink), std::move(params));
}

std::unique_ptr<FolderEncoder> MakePpmdFolderEncoder(ByteSink sink, bool x86) {
    return std::make_unique<PpmdFolder>(std::move(sink), x86);
}

std::unique_ptr<FolderEncoder> MakeBcj2FolderEncoder(ByteSink sink, uint32_t level, bool ownLzma,
                                                     uint32_t threads, uint64_t memoryLimit,
                                                     uint32_t lc, bool deep) {
    return std::make_unique<Bcj2Coder>(std::move(sink), level, ownLzma, threads, memoryLimit, lc,
                                       deep);
}

} // namespace szc
