// Safe opening of inputs and outputs, against real files, links, FIFOs,
// folders and devices in a temporary folder. Every open runs in a child with
// an alarm, so that one that blocks fails its case instead of the test run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "safe_file.h"
#include "test_support.h"

namespace {

// Opens prepared paths through the varo_ functions and checks what comes of it: a refusal with its
// errno, or the content, length and mode that result. The two tables that plant links, FIFOs and
// folders do the open in a child, where input_summary or output_summary turns the outcome into one
// line of text; the parent compares that line and, for outputs, looks at the files afterwards. The
// tests of limits, of the device and of appending streams call the functions in the test process
// itself.
bool is_close_on_exec(int fd) {
    return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

// Everything a stream gives until its end.
std::string drain(FILE* stream) {
    std::string text;
    char chunk[4096];
    size_t got;
    // A count of 0 ends the loop at the end of the file and on a read error alike. Appending by
    // count keeps zero bytes that a C text would lose.
    while ((got = fread(chunk, 1, sizeof chunk, stream)) > 0) {
        text.append(chunk, got);
    }
    return text;
}

// What each of the three input functions makes of `path`.
std::string input_summary(const std::string& path) {
    std::string summary;
    const int fd = varo_open_input(path.c_str());
    if (fd < 0) {
        summary += "refused";
    } else {
        // The flag is part of the report, so a descriptor that would leak into a started program
        // fails the comparison even though its content is right.
        summary += is_close_on_exec(fd) ? "fd" : "fd without close-on-exec";
        close(fd);
    }
    FILE* stream = varo_open_input_stream(path.c_str());
    if (stream == nullptr) {
        summary += " stream=none";
    } else {
        summary += " stream=" + drain(stream);
        fclose(stream);
    }
    char buffer[64];
    // The buffer is appended as a C text below even when the read returns -1. The expected
    // "read=-1:" with nothing after it therefore demands that a refused read leaves an empty text,
    // not the fill.
    memset(buffer, '#', sizeof buffer);
    const long got = varo_read_input(path.c_str(), buffer, sizeof buffer);
    summary += " read=" + std::to_string(got) + ":" + buffer;
    return summary;
}

TEST(CommonSafeFileInput, OnlyRegularFilesAreRead) {
    test::ScopedTempDir dir;
    const std::string path = dir / "input";
    const std::string target = dir / "target";
    // All three functions have to refuse; one that still opens the path changes this line.
    const std::string refused = "refused stream=none read=-1:";
    std::vector<test::PathCase> cases = {
        {"regular file", [&] { test::write_file(path, "abc\n"); }, "fd stream=abc\n read=4:abc\n"},
        {"empty file", [&] { test::write_file(path, ""); }, "fd stream= read=0:"},
        {"missing", [] {}, refused},
        {"link to a regular file", test::link_to_file(path, target, "abc\n"),
         "fd stream=abc\n read=4:abc\n"},
        {"link to nothing", [&] { ASSERT_TRUE(test::plant(test::Planted::kLinkToNothing, path)); },
         refused},
    };
    // The shared cases for planted things join the table with the same expected refusal, so that
    // one run covers them all.
    for (test::PathCase& c : test::planted_input_cases(path, refused)) {
        cases.push_back(std::move(c));
    }
    test::run_path_cases(cases, path, target, [&] { printf("%s", input_summary(path).c_str()); });
}

TEST(CommonSafeFileInput, StreamEndsAtTheInputLimit) {
    test::ScopedTempDir dir;
    const std::string path = dir / "input";
    const size_t limit = VARO_INPUT_READ_LIMIT;
    struct {
        const char* name;
        size_t size;
        size_t expected;
    } const cases[] = {
        {"one byte short of the limit", limit - 1, limit - 1},
        {"at the limit", limit, limit},
        {"one byte beyond", limit + 1, limit},
        {"one long line of ten times the limit", 10 * limit, limit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(path, std::string(c.size, 'x'));
        FILE* stream = varo_open_input_stream(path.c_str());
        ASSERT_NE(stream, nullptr);
        // Line by line, as the settings readers read.
        std::vector<char> line(4096);
        size_t total = 0;
        while (fgets(line.data(), static_cast<int>(line.size()), stream) != nullptr) {
            total += strlen(line.data());
        }
        fclose(stream);
        // Past the limit the stream simply ends, and the reader sees an ordinary end of file after
        // exactly that many bytes.
        EXPECT_EQ(total, c.expected);
    }
}

TEST(CommonSafeFileInput, ReadIsCutToTheBufferAndTheLimit) {
    test::ScopedTempDir dir;
    const std::string path = dir / "input";
    const size_t limit = VARO_INPUT_READ_LIMIT;
    // One byte of the buffer is kept for the terminator: a file of 10 bytes and a buffer of 8 give
    // 7. In the last case both file and buffer exceed the limit, so the limit alone decides.
    struct {
        const char* name;
        size_t file_size;
        size_t buffer_size;
        long expected;
    } const cases[] = {
        {"fits", 5, 8, 5},
        {"exactly size - 1", 7, 8, 7},
        {"cut to size - 1", 10, 8, 7},
        {"one-byte buffer holds only the zero", 10, 1, 0},
        {"buffer larger than the limit", limit + 50, limit + 100, static_cast<long>(limit)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string content(c.file_size, 'x');
        // Sets a digit at every seventh byte, 0, 7, 4, 1 and so on, so that bytes taken from the
        // wrong place do not match as a plain run of 'x' would.
        for (size_t i = 0; i < content.size(); i += 7) {
            content[i] = static_cast<char>('0' + i % 10);
        }
        test::write_file(path, content);
        std::vector<char> buffer(c.buffer_size + 1, '#');  // one guard byte beyond
        const long got = varo_read_input(path.c_str(), buffer.data(), c.buffer_size);
        // Fatal on purpose: the count is used as a length and an index below, and -1 would turn
        // into a huge size.
        ASSERT_EQ(got, c.expected);
        EXPECT_EQ(std::string(buffer.data(), static_cast<size_t>(got)),
                  content.substr(0, static_cast<size_t>(got)));
        EXPECT_EQ(buffer[static_cast<size_t>(got)], '\0');
        // For a buffer of 8 that is filled, the zero stands at index 7 and the guard at index 8.
        EXPECT_EQ(buffer[c.buffer_size], '#');
    }
}

// make prepares the path in the parent before the child opens it. checked may name another file
// than the one opened, which is how a link's target is shown to be untouched.
struct OutputCase {
    const char* name;
    std::function<void()> make;
    varo_output_mode mode;
    std::string expected;  // what the child reports
    std::string checked;   // the file whose content is checked afterwards
    std::string content;   // its expected content ("-" for no such file)
};

// Opens `path` under umask 077, writes "new\n" to it and reports.
std::string output_summary(const std::string& path, varo_output_mode mode) {
    // This mask would cut a new file's 644 down to 600, so a reported 644 shows that the mode does
    // not depend on the caller's umask. The mask belongs to the whole process, but the change
    // stays in the child.
    umask(077);
    const int fd = varo_open_output(path.c_str(), mode, 0);
    if (fd < 0) {
        // Gives the constant's name, such as ELOOP, which does not vary with the language as a
        // message would.
        return "refused errno=" + std::string(strerrorname_np(errno));
    }
    std::string summary = is_close_on_exec(fd) ? "written" : "written without close-on-exec";
    if (write(fd, "new\n", 4) != 4) {
        summary = "write failed";
    }
    close(fd);
    struct stat status;
    stat(path.c_str(), &status);
    char mode_text[16];
    // The mask drops the file type bits and leaves the permissions, printed as three octal digits.
    snprintf(mode_text, sizeof mode_text, " mode=%03o", status.st_mode & 0777);
    return summary + mode_text;
}

TEST(CommonSafeFileOutput, NoLinksNoSpecialFilesAndAFixedMode) {
    test::ScopedTempDir dir;
    const std::string path = dir / "output";
    const std::string canary = dir / "canary";
    const std::string created = dir / "created";
    const std::string canary_text = "root's file\n";
    auto link_to = [&](const std::string& target) {
        // The target is captured by value because the closure runs after link_to has returned and
        // its parameter is gone. path can be taken by reference, as it outlives the table.
        return [&, target] { ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0); };
    };
    // The mode is chosen per case: the file made with 0600 must still report 600 afterwards, so
    // the fixed mode applies to new files only.
    auto existing = [&](const std::string& text, mode_t mode) {
        return [&, text, mode] { test::write_file(path, text, mode); };
    };
    // Without a reader, a blocking open for writing waits for one to come, while a non-blocking
    // one fails with ENXIO.
    auto fifo = [&] { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); };
    auto folder = [&] { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); };
    // Keep writes from the start and does not shorten the file: "new\n" replaces the four bytes
    // "old " of "old line\n", which leaves "new\nline\n".
    const OutputCase cases[] = {
        {"link, truncate", link_to(canary), VARO_OUTPUT_TRUNCATE, "refused errno=ELOOP", canary,
         canary_text},
        {"link, append", link_to(canary), VARO_OUTPUT_APPEND, "refused errno=ELOOP", canary,
         canary_text},
        {"link, keep", link_to(canary), VARO_OUTPUT_KEEP, "refused errno=ELOOP", canary,
         canary_text},
        {"link to nothing", link_to(created), VARO_OUTPUT_APPEND, "refused errno=ELOOP", created,
         "-"},
        {"FIFO without a reader, truncate", fifo, VARO_OUTPUT_TRUNCATE, "refused errno=ENXIO",
         canary, canary_text},
        {"FIFO without a reader, keep", fifo, VARO_OUTPUT_KEEP, "refused errno=EINVAL", canary,
         canary_text},
        {"folder", folder, VARO_OUTPUT_APPEND, "refused errno=EISDIR", canary, canary_text},
        {"new, truncate", [] {}, VARO_OUTPUT_TRUNCATE, "written mode=644", path, "new\n"},
        {"new, append", [] {}, VARO_OUTPUT_APPEND, "written mode=644", path, "new\n"},
        {"new, keep", [] {}, VARO_OUTPUT_KEEP, "written mode=644", path, "new\n"},
        {"existing, truncate", existing("old line\n", 0600), VARO_OUTPUT_TRUNCATE,
         "written mode=600", path, "new\n"},
        {"existing, append", existing("old line\n", 0644), VARO_OUTPUT_APPEND, "written mode=644",
         path, "old line\nnew\n"},
        {"existing, keep", existing("old line\n", 0644), VARO_OUTPUT_KEEP, "written mode=644", path,
         "new\nline\n"},
    };
    for (const OutputCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Written afresh for each case, so damage done in one cannot show up in the next.
        test::write_file(canary, canary_text);
        c.make();
        const test::ChildOutcome child =
            test::run_bounded([&] { printf("%s", output_summary(path, c.mode).c_str()); });
        // Tells a child that came to its end from one stopped by a signal, whose output alone
        // might mislead.
        EXPECT_TRUE(child.exited_with(test::kReturned)) << child.wait_status;
        EXPECT_EQ(child.output, c.expected);
        if (c.content == "-") {
            // Opening through a dangling link must not create the file it points to.
            EXPECT_FALSE(std::filesystem::exists(c.checked));
        } else {
            EXPECT_EQ(test::read_file(c.checked), c.content);
        }
        // Comes after the checks and clears the name for the next case. It removes a link itself,
        // never the target, and takes folders too; removing a file that does not exist is no
        // error.
        std::filesystem::remove_all(path);
        std::filesystem::remove(created);
    }
}

TEST(CommonSafeFileOutput, DeviceIsNeitherWrittenNorTruncated) {
    // /dev/null stands for any device a name may lead to; it is refused
    // before anything is done to it.
    for (const varo_output_mode mode :
         {VARO_OUTPUT_TRUNCATE, VARO_OUTPUT_APPEND, VARO_OUTPUT_KEEP}) {
        SCOPED_TRACE(mode);
        // Cleared so that the EINVAL of the previous mode cannot satisfy the check below.
        errno = 0;
        EXPECT_EQ(varo_open_output("/dev/null", mode, 0), -1);
        EXPECT_EQ(errno, EINVAL);
    }
}

TEST(CommonSafeFileOutput, StreamsAppendAndTruncateLineByLine) {
    test::ScopedTempDir dir;
    const std::string path = dir / "log";
    for (const char* line : {"first\n", "second\n"}) {
        FILE* stream = varo_open_output_stream(path.c_str(), VARO_OUTPUT_APPEND);
        ASSERT_NE(stream, nullptr);
        fputs(line, stream);
        // Closing flushes the line to the file. Each line has its own open, so the order found
        // below shows that appending holds from one open to the next.
        fclose(stream);
    }
    EXPECT_EQ(test::read_file(path), "first\nsecond\n");
    // The new line has 6 bytes and the old content 13, so anything not truncated would remain
    // visible behind it.
    FILE* stream = varo_open_output_stream(path.c_str(), VARO_OUTPUT_TRUNCATE);
    ASSERT_NE(stream, nullptr);
    fputs("third\n", stream);
    fclose(stream);
    EXPECT_EQ(test::read_file(path), "third\n");
}

}  // namespace
