// Runs one command line through libunlha32.so, as the program does, and prints the result
// code and the end of the report. Used by run.sh to time our library beside the other tools.
#include <archiver_api.h>

#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: lzh_cli \"<command line>\"\n");
        return 2;
    }
    std::vector<char> out(ARC_OUTPUT_BUFFER_SIZE);
    int r = Unlha(0, argv[1], out.data(), uint32_t(out.size()));
    const char* text = out.data();
    size_t len = std::strlen(text);
    // The last lines: the summary or the error.
    size_t start = len > 300 ? len - 300 : 0;
    std::printf("result 0x%04X\n%s", unsigned(r), text + start);
    return r == 0 ? 0 : 1;
}
