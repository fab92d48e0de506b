// Support for the fuzz targets: an invariant check that aborts (so libFuzzer
// and the corpus replay both report it), a reader of the input's bytes, a
// scratch folder for the files the readers need, and the way fgets cuts a
// file into the pieces the readers see.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace fuzz {

[[noreturn]] void invariant_failed(const char* condition, const char* file, int line);

// Aborts with the condition's text when it does not hold.
#define FUZZ_CHECK(condition) \
    ((condition) ? (void)0 : ::fuzz::invariant_failed(#condition, __FILE__, __LINE__))

// Hands out the input's bytes in order; once they are used up, every further
// byte is 0, so a short input still drives a target to its end.
class Bytes {
  public:
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return used_ >= size_; }
    uint8_t next() { return empty() ? 0 : data_[used_++]; }
    std::string take(size_t count);
    std::string rest() { return take(size_ - used_); }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t used_ = 0;
};

// A folder of this process's own, removed with everything written through
// write_file when the process ends.
const std::string& scratch_folder();

// Replaces the file's content with the bytes; aborts when it cannot.
void write_file(const std::string& path, const std::string& bytes);

// Creates a folder and its parents below the scratch folder; its path.
std::string scratch_subfolder(const std::string& relative);

// The texts that successive fgets(buffer, fgets_size, file) calls give for
// these file bytes: pieces of at most fgets_size - 1 bytes, each ending after
// a newline or at the limit, each seen as a C text (cut at its first zero).
std::vector<std::string> fgets_pieces(const std::string& bytes, size_t fgets_size);

// The number at the start of a text the way strtol with base 10 reads it
// (C-locale white space, a sign, digits), held to the range of a 32-bit int
// whatever the width of long: the value every build must agree on.
int32_t decimal_clamped_to_int32(const char* text);

}  // namespace fuzz
