// Our 7z container code: the signature header, the (possibly encoded) header with its streams,
// folders and files, and then every folder through our folder decoder (LZMA, LZMA2, PPMd,
// BCJ2, BZip2, Deflate, the branch filters), as the listing and the extraction use them.
#include <sz_format.h>

#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fd = memfd_create("7z-input", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (size && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    sz::Archive ar;
    if (sz::ReadArchive(fd, ar) == sz::Status::Ok) {
        for (size_t i = 0; i < ar.folders.size() && i < 64; ++i) {
            if (!sz::CanDecode(ar.folders[i]))
                continue;
            uint64_t total = 0;
            sz::DecodeFolder(fd, ar, i, [&](const uint8_t*, size_t n) {
                total += n;
                return total <= (64u << 20); // stop a folder that inflates without end
            });
        }
    }
    close(fd);
    return 0;
}
