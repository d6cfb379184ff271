#include "bcj2_folder.h"

#include <lzma.h>

#include <algorithm>

namespace szc {

bool LzmaPackSideStream(const std::vector<uint8_t>& in, PackedSideStream& out) {
    lzma_options_lzma opts{};
    if (lzma_lzma_preset(&opts, 6))
        return false;
    opts.lc = 0;
    opts.lp = 2;
    opts.pb = 2;
    // 1 MiB, or less for a small stream (the size is stored as it is, any value will do).
    opts.dict_size = static_cast<uint32_t>(
        std::min<uint64_t>(1u << 20, std::max<uint64_t>(in.size(), LZMA_DICT_SIZE_MIN)));
    opts.ext_flags = 0; // no end marker
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opts}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&strm, filters) != LZMA_OK)
        return false;
    out.packed.assign(in.size() + in.size() / 16 + 1024, 0);
    strm.next_in = in.data();
    strm.avail_in = in.size();
    strm.next_out = out.packed.data();
    strm.avail_out = out.packed.size();
    lzma_ret r;
    do
        r = lzma_code(&strm, LZMA_FINISH);
    while (r == LZMA_OK && strm.avail_out > 0);
    out.packed.resize(out.packed.size() - strm.avail_out);
    lzma_end(&strm);
    if (r != LZMA_STREAM_END)
        return false;
    const uint32_t d = opts.dict_size;
    out.props = {static_cast<uint8_t>((opts.pb * 5 + opts.lp) * 9 + opts.lc),
                 static_cast<uint8_t>(d), static_cast<uint8_t>(d >> 8),
                 static_cast<uint8_t>(d >> 16), static_cast<uint8_t>(d >> 24)};
    out.size = in.size();
    return true;
}

sz::Folder Bcj2Folder(const sz::Coder& mainCoder, uint64_t mainSize, const PackedSideStream& call,
                      const PackedSideStream& jump, uint64_t totalSize) {
    sz::Folder f;
    f.coders.push_back(sz::Coder{sz::kIdLzma, 1, 1, jump.props});
    f.coders.push_back(sz::Coder{sz::kIdLzma, 1, 1, call.props});
    f.coders.push_back(mainCoder);
    f.coders.push_back(sz::Coder{sz::kIdBcj2, 4, 1, {}});
    // In streams: 0 jump coder, 1 call coder, 2 main coder, 3..6 BCJ2 (main, call, jump, flags).
    // Out streams: 0 jump, 1 call, 2 main, 3 the folder's output.
    f.bindPairs = {sz::BindPair{5, 0}, sz::BindPair{4, 1}, sz::BindPair{3, 2}};
    f.packedStreams = {2, 6, 1, 0};
    f.unpackSizes = {jump.size, call.size, mainSize, totalSize};
    return f;
}

} // namespace szc
