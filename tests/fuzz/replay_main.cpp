// Replays a fuzz target's corpus once: every regular file in the folders (or
// the files) named on the command line is passed to the target, in name
// order, as libFuzzer passes it: in a heap block of exactly its size, so that
// a target reading one byte past its input is caught by the address checker
// rather than finding a terminating zero there. A broken invariant aborts, so the run fails; an
// empty corpus fails too, since it would prove nothing.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<std::string> inputs_of(const std::string& path) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0) {
        return {};
    }
    if (!S_ISDIR(status.st_mode)) {
        return {path};
    }
    std::vector<std::string> files;
    DIR* folder = opendir(path.c_str());
    if (folder == nullptr) {
        return {};
    }
    while (const dirent* entry = readdir(folder)) {
        const std::string file = path + "/" + entry->d_name;
        if (entry->d_name[0] != '.' && stat(file.c_str(), &status) == 0 &&
            S_ISREG(status.st_mode)) {
            files.push_back(file);
        }
    }
    closedir(folder);
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

int main(int argc, char** argv) {
    size_t replayed = 0;
    for (int i = 1; i < argc; ++i) {
        for (const std::string& file : inputs_of(argv[i])) {
            std::ifstream in(file, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
            std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
            std::copy(bytes.begin(), bytes.end(), exact.get());
            LLVMFuzzerTestOneInput(exact.get(), bytes.size());
            ++replayed;
        }
    }
    printf("replayed %zu inputs\n", replayed);
    return replayed > 0 ? 0 : 1;
}
