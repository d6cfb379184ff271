// Our LZMA2 encoder, checked by liblzma's decoder: whatever the input and settings, the stream
// must decode to the input exactly. Input: 4 setting bytes (level, lc/lp/pb, chunk limit and
// write size, threads and dictionary), then the data to compress.
#include <lzma_enc.h>

#include <lzma.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4)
        return 0;
    const uint8_t* in = data + 4;
    const size_t n = size - 4;
    szc::LzmaParams p = szc::LzmaParams::ForLevel(data[0] % 10, n);
    p.lc = data[1] % 5;
    p.lp = (data[1] / 5) % 5;
    if (p.lc + p.lp > 4)
        p.lp = 4 - p.lc;
    p.pb = (data[1] / 25) % 5;
    // Small chunk limits put chunk boundaries (and their resets) inside the data.
    p.chunkLimit = data[2] & 1 ? 1u << 21 : 1u + (uint32_t(data[2]) << 6);
    p.threads = 1 + (data[3] & 1);
    // Small dictionaries make matches reach the window's edge.
    if (data[3] & 2)
        p.dictSize = 4096;
    const size_t piece = 1 + (data[2] >> 1) * 97u;

    std::vector<uint8_t> packed;
    szc::Lzma2Encoder enc(p, [&](const uint8_t* d, size_t k) {
        packed.insert(packed.end(), d, d + k);
        return true;
    });
    if (!enc.Init(n))
        return 0;
    for (size_t i = 0; i < n; i += piece)
        if (!enc.Write(in + i, std::min(piece, n - i)))
            abort();
    if (!enc.Finish())
        abort();

    lzma_options_lzma o{};
    o.dict_size = static_cast<uint32_t>(szc::Lzma2DictSize(enc.DictProp()));
    lzma_filter f[2] = {{LZMA_FILTER_LZMA2, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&s, f) != LZMA_OK)
        abort();
    std::vector<uint8_t> out(n + 64);
    s.next_in = packed.data();
    s.avail_in = packed.size();
    s.next_out = out.data();
    s.avail_out = out.size();
    const lzma_ret r = lzma_code(&s, LZMA_FINISH);
    const bool same = r == LZMA_STREAM_END && s.avail_in == 0 && s.total_out == n &&
                      std::equal(in, in + n, out.begin());
    lzma_end(&s);
    if (!same) {
        std::fprintf(stderr, "round trip failed: liblzma said %d after %zu of %zu bytes\n", int(r),
                     size_t(s.total_out), n);
        abort();
    }
    return 0;
}
