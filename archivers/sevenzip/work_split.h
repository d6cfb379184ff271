// Sharing the files of solid folders between the threads that compress them. Plain C++20.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <vector>

namespace sz {

// The folders several threads are compressing at once, each a run of files taken one by one.
// A thread with nothing left to do takes over the second half of the files another thread has
// not started yet, so that no thread sits idle while another still has a long way to go.
class WorkSplit {
public:
    struct Running {
        const void* tag;             // the caller's folder
        std::vector<uint64_t> sizes; // of its files
        size_t next;                 // the next file to start
        size_t end;                  // one past the last file this folder takes
    };
    // Files [begin, end) of the folder `tag` (indexes into that folder's files).
    struct Taken {
        const void* tag;
        size_t begin;
        size_t end;
        uint64_t bytes;
    };

    // A folder starts, with the sizes of its files.
    Running* Begin(const void* tag, std::vector<uint64_t> sizes) {
        std::lock_guard<std::mutex> lock(mu_);
        const size_t n = sizes.size();
        running_.push_back(Running{tag, std::move(sizes), 0, n});
        return &running_.back();
    }
    void End(Running* r) {
        std::lock_guard<std::mutex> lock(mu_);
        running_.remove_if([&](const Running& x) { return &x == r; });
    }
    // The index of r's next file; false when it has none left.
    bool NextFile(Running& r, size_t& index) {
        std::lock_guard<std::mutex> lock(mu_);
        if (r.next >= r.end)
            return false;
        index = r.next++;
        return true;
    }
    // Cuts off about half of the bytes not started yet of the running folder with the most of
    // them, at a file boundary; the folder it came from stops before them. Nothing when no
    // folder has at least minLeft bytes not started in more than one file.
    std::optional<Taken> Take(uint64_t minLeft) {
        std::lock_guard<std::mutex> lock(mu_);
        Running* best = nullptr;
        uint64_t bestLeft = 0;
        for (Running& r : running_) {
            uint64_t left = 0;
            for (size_t i = r.next; i < r.end; i++)
                left += r.sizes[i];
            if (left > bestLeft) {
                best = &r;
                bestLeft = left;
            }
        }
        if (!best || bestLeft < minLeft)
            return std::nullopt;
        // Files from the end while that brings the part taken closer to half; the folder keeps
        // at least its next file.
        const uint64_t half = bestLeft / 2;
        size_t cut = best->end;
        uint64_t bytes = 0;
        while (cut > best->next + 1 && bytes < half) {
            const uint64_t s = best->sizes[cut - 1];
            if (bytes + s > half && bytes + s - half >= half - bytes)
                break;
            bytes += s;
            cut--;
        }
        if (cut == best->end)
            return std::nullopt;
        Taken t{best->tag, cut, best->end, bytes};
        best->end = cut;
        return t;
    }

private:
    std::mutex mu_;
    std::list<Running> running_;
};

} // namespace sz
