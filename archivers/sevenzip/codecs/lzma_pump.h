// Driving a liblzma encoder into a sink: the loop that every LZMA/LZMA2 stream of the 7z writer
// runs.
#pragma once

#include <lzma.h>

#include <cstdint>
#include <vector>

namespace szc {

// Feeds n bytes at p to the coder (LZMA_RUN), or ends the stream (LZMA_FINISH with no input),
// handing each piece of output to the sink. `produced`, when given, grows by the bytes handed
// on. Returns false when the sink refuses or the coder fails; noMemory is set when it failed
// for want of memory.
template <typename Sink>
bool PumpLzma(lzma_stream& strm, std::vector<uint8_t>& out, const Sink& sink,
                     const uint8_t* p, size_t n, lzma_action action, bool& noMemory,
                     uint64_t* produced = nullptr) {
    strm.next_in = p;
    strm.avail_in = n;
    for (;;) {
        strm.next_out = out.data();
        strm.avail_out = out.size();
        const lzma_ret r = lzma_code(&strm, action);
        const size_t got = out.size() - strm.avail_out;
        if (produced)
            *produced += got;
        if (got && !sink(out.data(), got))
            return false;
        if (r == LZMA_STREAM_END)
            return true;
        if (r != LZMA_OK) {
            noMemory = r == LZMA_MEM_ERROR;
            return false;
        }
        if (action == LZMA_RUN && strm.avail_in == 0)
            return true;
    }
}

} // namespace szc
