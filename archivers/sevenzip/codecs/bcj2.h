// BCJ2, the x86 branch converter of 7z folders (coder id 03 03 01 1B), with four streams:
//   main: the data with the operands of converted branches taken out,
//   call: absolute targets of converted E8 calls (big-endian 32-bit),
//   jump: absolute targets of converted E9 jumps and 0F 8x conditional jumps,
//   rc:   range-coded flags saying, for each branch opcode, whether it was converted.
// Absolute targets count from the start of the folder's output.
#pragma once

#include "ppmd7.h" // ByteSink

#include <cstdint>
#include <vector>

namespace szc {

class Bcj2Encoder {
public:
    // The main stream goes to mainSink as it is produced; call, jump and rc are kept (they are
    // a small part of the data) until Finish.
    explicit Bcj2Encoder(ByteSink mainSink);
    ~Bcj2Encoder();
    Bcj2Encoder(const Bcj2Encoder&) = delete;
    Bcj2Encoder& operator=(const Bcj2Encoder&) = delete;

    // A branch is converted when its target lies inside the file it is in: the caller names
    // each file's extent (in folder offsets) before writing it. Without a file, targets up to
    // 16 MiB either way are converted.
    void BeginFile(uint64_t size);
    bool Write(const uint8_t* data, size_t size);
    bool Finish();

    uint64_t MainSize() const { return mainSize_; }
    const std::vector<uint8_t>& Call() const { return call_; }
    const std::vector<uint8_t>& Jump() const { return jump_; }
    const std::vector<uint8_t>& Rc() const { return rc_; }

private:
    void Process(bool last);
    void EncodeFlag(unsigned index, unsigned bit);
    void ShiftLow();
    bool EmitMain(const uint8_t* p, size_t n);

    ByteSink sink_;
    std::vector<uint8_t> pending_; // input not yet converted (a branch may span two writes)
    std::vector<uint8_t> mainOut_;
    std::vector<uint8_t> call_, jump_, rc_;
    uint64_t pos_ = 0; // folder offset of pending_[0]
    uint64_t mainSize_ = 0;
    bool haveFile_ = false;
    uint64_t fileStart_ = 0, fileEnd_ = 0;
    uint8_t prevByte_ = 0;
    bool failed_ = false;
    // Range coder of the flags.
    uint16_t probs_[258];
    uint64_t low_ = 0;
    uint32_t range_ = 0xFFFFFFFF;
    uint8_t cache_ = 0;
    uint64_t cacheSize_ = 1;
};

// Rebuilds the folder's output from the four streams. False when the streams are inconsistent
// (a stream runs out, or the output would not come to outSize).
bool Bcj2Decode(const std::vector<uint8_t>& main, const std::vector<uint8_t>& call,
                const std::vector<uint8_t>& jump, const std::vector<uint8_t>& rc, uint64_t outSize,
                std::vector<uint8_t>& out);

} // namespace szc
