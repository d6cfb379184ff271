// Packs a list of files into a 7z archive with our PPMd or BCJ2 folder encoders, for
// bench/ppmd/run.sh:
//   ppmd_bench <mode> <archive> <root> <list>
// mode: ppmd (one folder per file), ppmd-solid, bcj2 (one folder per file), bcj2-solid,
// lzma2-solid (LZMA2 alone, the baseline BCJ2 is measured against). <list> names the files,
// one per line, relative to <root>. Machine code goes through the x86 filter in front of PPMd
// and into folders of its own, as 7zz does.
#include "folder_encode.h"
#include "sz_format.h"

#include <fcntl.h>
#include <lzma.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Looks only at the first bytes read from a file. It is true for an ELF file whose machine field
// (little-endian, bytes 18 and 19) holds one of two values, for any ar archive, and for anything
// starting with "MZ". Heads shorter than 20 bytes skip the ELF test.
bool IsX86Code(const Bytes& h) {
    if (h.size() >= 20 && h[0] == 0x7F && h[1] == 'E' && h[2] == 'L' && h[3] == 'F') {
        unsigned machine = h[18] | (h[19] << 8);
        return machine == 3 || machine == 62;
    }
    if (h.size() >= 8 && memcmp(h.data(), "!<arch>\n", 8) == 0)
        return true;
    return h.size() >= 2 && h[0] == 'M' && h[1] == 'Z';
}

// One line of the list. `size` is taken from the stream position after opening at the end. `code`
// decides both the PPMd encoder's filter flag and where solid groups split.
struct Item {
    std::string name;
    uint64_t size = 0;
    bool code = false;
};

// Returns the text after the last dot only when that dot lies in the last path part.
// "dir/x.tar.gz" gives "gz", while "a.b/c" and "Makefile" give "". A leading dot counts, so
// ".bashrc" gives "bashrc".
std::string Ext(const std::string& n) {
    size_t dot = n.rfind('.'), slash = n.rfind('/');
    return dot == std::string::npos || (slash != std::string::npos && dot < slash)
               ? ""
               : n.substr(dot + 1);
}

// LZMA2 alone, as a folder encoder, for the baseline.
class Lzma2Only : public szc::FolderEncoder {
public:
    explicit Lzma2Only(szc::ByteSink sink) : sink_(std::move(sink)) {}
    ~Lzma2Only() override { lzma_end(&strm_); }
    // The size hint is ignored. This is a raw encoder with no container, so Describe must carry
    // the dictionary settings as the coder's one property byte.
    bool Init(uint64_t) override {
        lzma_lzma_preset(&opts_, 5);
        lzma_filter f[2] = {{LZMA_FILTER_LZMA2, &opts_}, {LZMA_VLI_UNKNOWN, nullptr}};
        return lzma_raw_encoder(&strm_, f) == LZMA_OK;
    }
    bool Write(const uint8_t* p, size_t n) override { return Code(p, n, LZMA_RUN); }
    bool Finish() override { return Code(nullptr, 0, LZMA_FINISH); }
    std::vector<uint64_t> PackSizes() const override { return {packed_}; }
    // Builds a one-coder folder with one input and one output, reading packed stream 0. Its
    // property byte is encoded from the same options Init used.
    sz::Folder Describe(uint64_t unpack) const override {
        lzma_filter lf{LZMA_FILTER_LZMA2, const_cast<lzma_options_lzma*>(&opts_)};
        uint8_t prop = 0;
        lzma_properties_encode(&lf, &prop);
        sz::Folder f;
        f.coders.push_back(sz::Coder{sz::kIdLzma2, 1, 1, {prop}});
        f.packedStreams = {0};
        f.unpackSizes = {unpack};
        return f;
    }

private:
    // Drains output in pieces the size of `out_`, counting every byte in `packed_` before handing
    // it to the sink. With LZMA_RUN it returns once all input is taken. With LZMA_FINISH it loops
    // until LZMA_STREAM_END, so a finished folder's pack size is complete.
    bool Code(const uint8_t* p, size_t n, lzma_action a) {
        strm_.next_in = p;
        strm_.avail_in = n;
        for (;;) {
            strm_.next_out = out_.data();
            strm_.avail_out = out_.size();
            lzma_ret r = lzma_code(&strm_, a);
            size_t got = out_.size() - strm_.avail_out;
            packed_ += got;
            if (got && !sink_(out_.data(), got))
                return false;
            if (r == LZMA_STREAM_END || (r == LZMA_OK && a == LZMA_RUN && strm_.avail_in == 0))
                return true;
            if (r != LZMA_OK)
                return false;
        }
    }
    szc::ByteSink sink_;
    lzma_options_lzma opts_{};
    lzma_stream strm_ = LZMA_STREAM_INIT;
    Bytes out_ = Bytes(1 << 18);
    uint64_t packed_ = 0;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: ppmd_bench ppmd|ppmd-solid|bcj2|bcj2-solid|lzma2-solid <archive> "
                        "<root> <list>\n");
        return 2;
    }
    const std::string mode = argv[1];
    // For example, "ppmd-solid" and "lzma2-solid" are solid, while plain "ppmd" is not.
    const bool solid = mode.size() > 6 && mode.compare(mode.size() - 6, 6, "-solid") == 0;
    std::vector<Item> items;
    std::ifstream list(argv[4]);
    for (std::string line; std::getline(list, line);) {
        if (line.empty())
            continue;
        std::ifstream f(std::string(argv[3]) + "/" + line, std::ios::binary | std::ios::ate);
        Item it{line, static_cast<uint64_t>(f.tellg()), false};
        Bytes head(20);
        f.seekg(0);
        f.read(reinterpret_cast<char*>(head.data()), 20);
        head.resize(static_cast<size_t>(f.gcount()));
        it.code = IsX86Code(head);
        items.push_back(std::move(it));
    }
    // Code files come first, then files sorted by extension, then by name. In solid mode this
    // places all code files in one group and keeps similar data next to each other.
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        if (a.code != b.code)
            return a.code > b.code;
        if (Ext(a.name) != Ext(b.name))
            return Ext(a.name) < Ext(b.name);
        return a.name < b.name;
    });

    int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) {
        perror(argv[2]);
        return 1;
    }
    // Reserves the signature header with zeros. It is rewritten in place once the header's offset,
    // size and CRC are known.
    Bytes zero(sz::kSignatureHeaderSize, 0);
    if (write(out, zero.data(), zero.size()) != static_cast<ssize_t>(zero.size()))
        return 1;
    uint64_t body = 0;
    sz::Archive ar;
    std::vector<sz::FileEntry> emptyFiles;
    // `body` counts only the bytes after the signature header. Pack sizes and the header's offset
    // are measured from there.
    auto sink = [&](const uint8_t* p, size_t n) {
        body += n;
        return write(out, p, n) == static_cast<ssize_t>(n);
    };
    // Groups of items, each one folder.
    std::vector<std::vector<const Item*>> groups;
    // Empty files get no folder; they are listed later without a stream. Outside solid mode each
    // item gets its own group. In solid mode a new group starts only where `code` changes.
    for (const Item& it : items) {
        if (it.size == 0)
            continue;
        if (!solid || groups.empty() || groups.back().front()->code != it.code)
            groups.emplace_back();
        groups.back().push_back(&it);
    }
    for (const auto& g : groups) {
        std::unique_ptr<szc::FolderEncoder> enc;
        // The encoder is chosen by the mode's prefix, and any other mode gets the LZMA2 baseline.
        if (mode.rfind("ppmd", 0) == 0)
            enc = szc::MakePpmdFolderEncoder(sink, g.front()->code);
        else if (mode.rfind("bcj2", 0) == 0)
            enc = szc::MakeBcj2FolderEncoder(sink, 5);
        else
            enc = std::make_unique<Lzma2Only>(sink);
        uint64_t total = 0;
        for (const Item* it : g)
            total += it->size;
        if (!enc->Init(total))
            return 1;
        std::vector<uint32_t> crcs;
        Bytes buf(1 << 20);
        for (const Item* it : g) {
            enc->BeginFile(it->size);
            std::ifstream f(std::string(argv[3]) + "/" + it->name, std::ios::binary);
            uint32_t crc = 0;
            uint64_t left = it->size;
            // A file that yields fewer bytes than its listed size ends the program with status 1,
            // rather than writing a short folder.
            while (left > 0) {
                f.read(reinterpret_cast<char*>(buf.data()),
                       static_cast<std::streamsize>(std::min<uint64_t>(left, buf.size())));
                const size_t got = static_cast<size_t>(f.gcount());
                if (got == 0)
                    return 1;
                crc = lzma_crc32(buf.data(), got, crc);
                if (!enc->Write(buf.data(), got))
                    return 1;
                left -= got;
            }
            crcs.push_back(crc);
        }
        if (!enc->Finish())
            return 1;
        // Pack sizes, folders, stream counts and file entries are all appended in group order.
        // This keeps the streamed files in the same order as the folders that hold them.
        for (uint64_t s : enc->PackSizes())
            ar.packSizes.push_back(s);
        ar.folders.push_back(enc->Describe(total));
        ar.numUnpackStreams.push_back(g.size());
        for (size_t k = 0; k < g.size(); k++) {
            sz::FileEntry e;
            e.name = g[k]->name;
            e.size = g[k]->size;
            e.crcDefined = true;
            e.crc = crcs[k];
            ar.files.push_back(e);
        }
    }
    // Stream-less entries go after all streamed ones.
    for (const Item& it : items)
        if (it.size == 0) {
            sz::FileEntry e;
            e.name = it.name;
            e.hasStream = false;
            ar.files.push_back(e);
        }
    // The header itself packed with LZMA2, as archivers write it.
    const Bytes plain = sz::BuildHeader(ar);
    // Taken before the header is packed, so the packed header starts at this offset past the
    // signature header.
    const uint64_t headerPos = body;
    Lzma2Only henc(sink);
    if (!henc.Init(plain.size()) || !henc.Write(plain.data(), plain.size()) || !henc.Finish())
        return 1;
    sz::Folder hf = henc.Describe(plain.size());
    hf.crcDefined = true;
    hf.crc = lzma_crc32(plain.data(), plain.size(), 0);
    // The encoded header only points at the packed header and describes its folder. Its CRC covers
    // the unpacked header.
    const Bytes header = sz::BuildEncodedHeader(headerPos, body - headerPos, hf);
    if (write(out, header.data(), header.size()) != static_cast<ssize_t>(header.size()))
        return 1;
    uint8_t sig[sz::kSignatureHeaderSize];
    // Records where the encoded header starts, how long it is and its CRC. This is then written
    // over the zeros at offset 0.
    sz::BuildSignatureHeader(body, header.size(), lzma_crc32(header.data(), header.size(), 0), sig);
    if (pwrite(out, sig, sizeof sig, 0) != static_cast<ssize_t>(sizeof sig))
        return 1;
    close(out);
    return 0;
}
