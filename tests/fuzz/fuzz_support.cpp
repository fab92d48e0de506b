/*
 * Gives the fuzz targets their shared tools: input cut into strings, scratch files on disk, an
 * abort on a broken invariant, and plain models of how fgets splits text and how a decimal number
 * is clamped to 32 bits. The scratch folder is made on first use and kept for the life of the
 * process. Paths created here go into one shared list, which an exit handler walks backwards to
 * delete them.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace fuzz {

namespace {

std::vector<std::string>& created_paths() {
    static std::vector<std::string> paths;
    return paths;
}

// Skipping known paths keeps the list short when each input rewrites the same file.
void remember(const std::string& path) {
    for (const std::string& known : created_paths()) {
        if (known == path) {
            return;
        }
    }
    created_paths().push_back(path);
}

// Files first, then the folders in reverse order of creation.
void remove_scratch() {
    std::vector<std::string>& paths = created_paths();
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
        // unlink fails on a folder, so rmdir gets its turn.
        if (unlink(it->c_str()) != 0) {
            rmdir(it->c_str());
        }
    }
}

bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

void invariant_failed(const char* condition, const char* file, int line) {
    fprintf(stderr, "invariant broken: %s (%s:%d)\n", condition, file, line);
    // abort skips exit handlers, so the scratch files stay on disk.
    abort();
}

std::string Bytes::take(size_t count) {
    // Compared with what is left, so a huge count cannot overflow. With 10 bytes, 7 of them used,
    // take(5) returns 3.
    if (count > size_ - used_) {
        count = size_ - used_;
    }
    std::string taken(reinterpret_cast<const char*>(data_) + used_, count);
    used_ += count;
    return taken;
}

const std::string& scratch_folder() {
    static const std::string folder = [] {
        // A memory file system where there is one: the files are rewritten
        // for every input, thousands of times a second.
        const char* tmp = getenv("TMPDIR");
        const char* base = tmp != nullptr && *tmp != '\0'         ? tmp
                           : access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm"
                                                                  : "/tmp";
        std::string pattern = std::string(base) + "/varo_fuzz.XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr) {
            invariant_failed("scratch folder created", __FILE__, __LINE__);
        }
        // Must precede atexit: the list is then constructed first and destroyed only after
        // remove_scratch has run.
        remember(pattern);
        atexit(remove_scratch);
        return pattern;
    }();
    return folder;
}

std::string scratch_subfolder(const std::string& relative) {
    std::string path = scratch_folder();
    size_t start = 0;
    while (start < relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) {
            end = relative.size();
        }
        path += "/" + relative.substr(start, end - start);
        // A folder that already exists makes mkdir fail, which is ignored.
        if (mkdir(path.c_str(), 0700) == 0) {
            remember(path);
        }
        start = end + 1;
    }
    return path;
}

void write_file(const std::string& path, const std::string& bytes) {
    // Overwritten in place and then cut to length: emptying a file first
    // makes some file systems flush it on close.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0);
    remember(path);
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
        FUZZ_CHECK(n > 0);
        written += static_cast<size_t>(n);
    }
    // Without the cut, 4 bytes written over 10 would leave 6 old ones behind.
    FUZZ_CHECK(ftruncate(fd, static_cast<off_t>(bytes.size())) == 0);
    close(fd);
}

// Needs fgets_size of at least 2, or start never advances. With size 4, "abcd\n" gives "abc" and
// "d\n".
std::vector<std::string> fgets_pieces(const std::string& bytes, size_t fgets_size) {
    std::vector<std::string> pieces;
    const size_t limit = fgets_size - 1;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = start;
        while (end < bytes.size() && end - start < limit) {
            if (bytes[end++] == '\n') {
                break;
            }
        }
        const std::string piece = bytes.substr(start, end - start);
        // A piece ends at its first NUL, as a C string does, though start still moves past the
        // whole piece.
        pieces.push_back(piece.substr(0, piece.find('\0')));
        start = end;
    }
    return pieces;
}

int32_t decimal_clamped_to_int32(const char* text) {
    while (is_c_space(*text)) {
        ++text;
    }
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    // Far beyond the int32 range, but still exact in 64 bits.
    const int64_t kCeiling = int64_t{1} << 40;
    int64_t magnitude = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        // Further digits are consumed but ignored, so magnitude stays below about 1.1e13.
        // "5000000000" is still exact and becomes INT32_MAX; no digits give 0.
        if (magnitude < kCeiling) {
            magnitude = magnitude * 10 + (*text - '0');
        }
    }
    const int64_t value = negative ? -magnitude : magnitude;
    if (value > INT32_MAX) {
        return INT32_MAX;
    }
    if (value < INT32_MIN) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(value);
}

}  // namespace fuzz
