// The reader of the recipient check's LDAP host in main.cf, over arbitrary
// lines and every buffer size from 1 to 1024: the bytes after the buffer stay
// untouched, and the buffer holds exactly what the rule gives: the value of
// the last line that starts with the parameter name, cut to size - 1
// characters, then cut before its last ":" (nothing when it has none).
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "settings.h"
#include "varomgrmon.h"

namespace {

const char kName[] = "ldapvela_server_host";
constexpr size_t kNameLength = sizeof kName - 1;
// main.cf is read with fgets into a 4096-byte buffer.
constexpr size_t kLineBuffer = 4096;
constexpr size_t kGuardBytes = 32;
constexpr unsigned char kGuard = 0xA5;

// An independent statement of the rule, over the pieces fgets gives.
std::string expected_host(const std::vector<std::string>& lines, int size) {
    std::string host;
    for (const std::string& line : lines) {
        if (line.compare(0, kNameLength, kName) != 0) {
            continue;
        }
        const size_t value = line.find_first_not_of(" =", kNameLength);
        if (value != std::string::npos) {
            host = line.substr(value, static_cast<size_t>(size - 1));
        }
        const size_t colon = host.rfind(':');
        host = colon == std::string::npos ? std::string() : host.substr(0, colon);
    }
    return host;
}

// A zero-filled buffer of `size` bytes followed by guard bytes.
class GuardedBuffer {
  public:
    explicit GuardedBuffer(int size) : size_(size), bytes_(new char[size + kGuardBytes]) {
        memset(bytes_.get(), 0, size);
        memset(bytes_.get() + size, kGuard, kGuardBytes);
    }
    char* data() { return bytes_.get(); }

    void check_holds(const std::string& expected) const {
        for (size_t i = 0; i < kGuardBytes; ++i) {
            FUZZ_CHECK(static_cast<unsigned char>(bytes_[size_ + i]) == kGuard);
        }
        // The text, then nothing but zero bytes up to the buffer's end.
        FUZZ_CHECK(expected.size() < static_cast<size_t>(size_));
        FUZZ_CHECK(memcmp(bytes_.get(), expected.data(), expected.size()) == 0);
        for (int i = static_cast<int>(expected.size()); i < size_; ++i) {
            FUZZ_CHECK(bytes_[i] == '\0');
        }
    }

  private:
    int size_;
    std::unique_ptr<char[]> bytes_;
};

const std::string& main_cf_path() {
    static const std::string path = [] {
        const std::string root = fuzz::scratch_subfolder("root");
        fuzz::scratch_subfolder("root/postfix/etc/postfix");
        strncpy(g_varo_home, root.c_str(), sizeof g_varo_home - 1);
        return root + "/postfix/etc/postfix/main.cf";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Bytes bytes(data, size);
    const int high = bytes.next();
    const int buffer_size = 1 + ((high << 8) | bytes.next()) % 1024;
    const std::string file = bytes.rest();
    const std::vector<std::string> lines = fuzz::fgets_pieces(file, kLineBuffer);
    const std::string expected = expected_host(lines, buffer_size);

    // Line by line, as the reader hands them on.
    GuardedBuffer direct(buffer_size);
    for (const std::string& line : lines) {
        watchdog::apply_rcpt_check_line(line.c_str(), direct.data(), buffer_size);
    }
    direct.check_holds(expected);

    // The whole reader over the file.
    fuzz::write_file(main_cf_path(), file);
    GuardedBuffer read(buffer_size);
    get_postfix_rcpt_check_host(read.data(), buffer_size);
    read.check_holds(expected);
    return 0;
}
