/*
 * Runs get_ini_item on real ini files below the fixture's root. Cases about parsing go through
 * read_item, which writes the content and asks for bif_feedback_hour in section [bif], so a row is
 * just a file and its expected value. Other tests call get_ini_item directly, because they start
 * from a caller's value that must survive or be replaced, or read what a failed open puts in the
 * debug log.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "jobrunner_test_root.h"
#include "safe_file.h"
#include "varotasks.h"

namespace jobrunner {
namespace {

class JobRunnerIniReaderTest : public JobRunnerRootTest {
  protected:
    std::string ini_path() const { return root_ + "/config/varo.ini"; }

    // The value starts empty, so an item without a value and a missing item both come back as "";
    // the tests that tell an untouched value apart start from their own text.
    std::string read_item(const std::string& content) {
        test::write_file(ini_path(), content);
        std::string value;
        get_ini_item(ini_path().c_str(), "bif", "bif_feedback_hour", value);
        return value;
    }
};

// In the second row the indent is skipped, the whole run of blanks and '=' after the key counts as
// one separator, and the line end is dropped, which leaves "7 ; local": a semicolon starts no
// comment. The first matching key ends the search even when its value is empty.
TEST_F(JobRunnerIniReaderTest, FindsTheFirstItemOfTheWantedSection) {
    struct {
        const char* name;
        std::string content;
        std::string expected;
    } cases[] = {
        {"plain item", "[bif]\nbif_feedback_hour=7\n", "7"},
        {"indented, doubled '=', comment and CRLF", "[bif]\n  bif_feedback_hour = = 7 ; local\r\n",
         "7 ; local"},
        {"tab instead of '='", "[bif]\nbif_feedback_hour\t7\n", "7"},
        {"longer key does not match", "[bif]\nbif_feedback_hours=7\nbif_feedback_hour=8\n", "8"},
        {"empty item ends the search", "[bif]\nbif_feedback_hour=\nbif_feedback_hour=8\n", ""},
        {"text after the header", "[bif] main switches\nbif_feedback_hour=3\n", "3"},
        {"other section only", "[bif2]\nbif_feedback_hour=9\n", ""},
        {"spaced header ends the section", "[bif]\n[ bif ]\nbif_feedback_hour=9\n", ""},
        {"'[' without ']' changes nothing", "[bif]\n[broken\nbif_feedback_hour=9\n", "9"},
        {"no comment syntax", "[bif]\n#bif_feedback_hour=3\nbif_feedback_hour=4\n", "4"},
        {"item before the header", "bif_feedback_hour=3\n[bif]\n", ""},
        {"section in two parts",
         "[bif]\nx=1\n[other]\nbif_feedback_hour=3\n[bif]\nbif_feedback_hour=6\n", "6"},
        {"further '=' belong to the value", "[bif]\nbif_feedback_hour=a=b\n", "a=b"},
        {"section name is case-sensitive", "[BIF]\nbif_feedback_hour=3\n", ""},
        {"key at the end of the file", "[bif]\nbif_feedback_hour", ""},
        {"blank and white-space lines skipped", "\n[bif]\n \t\v\f\r\n\nbif_feedback_hour 2\n", "2"},
        {"indented header", "  \t[bif]\nbif_feedback_hour=1\n", "1"},
        {"first match wins", "[bif]\nbif_feedback_hour=1\nbif_feedback_hour=2\n", "1"},
        {"value without newline at the end", "[bif]\nbif_feedback_hour=5", "5"},
        {"item line holding only separators", "[bif]\nbif_feedback_hour = =\t\r\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_item(c.content), c.expected);
    }
}

// A piece is matched like a line of its own. After 4094 x's the item opens the second piece and is
// found; after 4093 its 'b' ends the first piece and the rest no longer matches. The key and '='
// take 18 characters, so 4076 remain for the value.
TEST_F(JobRunnerIniReaderTest, LongLinesAreReadIn4094CharacterPieces) {
    struct {
        const char* name;
        std::string content;
        std::string expected;
    } cases[] = {
        {"item starts exactly at the second piece",
         "[bif]\n" + std::string(4094, 'x') + "bif_feedback_hour=7\n", "7"},
        {"item split across two pieces",
         "[bif]\n" + std::string(4093, 'x') + "bif_feedback_hour=7\n", ""},
        {"value cut at the end of the piece",
         "[bif]\nbif_feedback_hour=" + std::string(5000, 'v') + "\n", std::string(4094 - 18, 'v')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_item(c.content), c.expected);
    }
}

TEST_F(JobRunnerIniReaderTest, BinaryBytesEndTheTextAtTheFirstZeroByte) {
    // The zero byte is added as a single char, since inside a literal it would end the text. The
    // first item follows a zero and is not seen; the second keeps its two high bytes and loses
    // "xyz".
    std::string with_zero_line = std::string("[bif]\n") + '\0' + "bif_feedback_hour=1\n" +
                                 "bif_feedback_hour=\x80\xff" + '\0' + "xyz\n";
    EXPECT_EQ(read_item(with_zero_line), "\x80\xff");

    std::string noise;
    for (int i = 0; i < 70000; ++i) {
        // 131 is odd, so 256 steps in a row give every byte value once, newlines and zeros
        // included. Neighbours differ by 131, so "[bif]" never occurs.
        noise += static_cast<char>((i * 131 + 7) % 256);
    }
    EXPECT_EQ(read_item(noise), "");
}

TEST_F(JobRunnerIniReaderTest, MissingFileLeavesValueAndLogs) {
    DebugLogInit();
    std::string value = "keep";
    std::string missing = root_ + "/config/absent.ini";
    get_ini_item(missing.c_str(), "bif", "bif_feedback_hour", value);
    EXPECT_EQ(value, "keep");
    EXPECT_EQ(log_lines_without_time(log_file()),
              std::vector<std::string>{"[varotasks: get_ini_item] Cannot open file: " + missing +
                                       " (148)"});
}

TEST_F(JobRunnerIniReaderTest, OnlyARegularFileIsRead) {
    DebugLogInit();
    for (const auto& c : test::kPlantedInputs) {
        SCOPED_TRACE(c.name);
        std::string planted = root_ + "/config/planted" + std::to_string(&c - test::kPlantedInputs);
        ASSERT_TRUE(test::plant(c.kind, planted));
        test::write_file(log_file(), "");
        std::string value = "keep";
        get_ini_item(planted.c_str(), "bif", "bif_feedback_hour", value);
        EXPECT_EQ(value, "keep");
        EXPECT_EQ(log_lines_without_time(log_file()),
                  std::vector<std::string>{
                      "[varotasks: get_ini_item] Cannot open file: " + planted + " (148)"});
    }
}

TEST_F(JobRunnerIniReaderTest, ReadsNoFurtherThanTheInputLimit) {
    const std::string item = "bif_feedback_hour=7\n";
    const size_t limit = VARO_INPUT_READ_LIMIT;
    // item_end counts the bytes up to and including the item's newline: 6 for the header, the
    // filler, its newline, and 20 for the item. It must be at least 27, or the unsigned filler
    // length wraps. At limit + 1 only the item's newline is lost and 7 is still read; at limit + 2
    // the 7 itself is lost.
    auto padded_to = [&](size_t item_end) {
        // One long line of filler inside the section, read in 4094-byte pieces.
        std::string head = "[bif]\n";
        std::string filler(item_end - item.size() - head.size() - 1, 'x');
        return head + filler + "\n" + item;
    };
    struct {
        const char* name;
        std::string content;
        std::string expected;
    } cases[] = {
        {"item ends at the limit", padded_to(limit), "7"},
        {"item's newline beyond the limit", padded_to(limit + 1), "7"},
        {"value beyond the limit", padded_to(limit + 2), ""},
        {"item far beyond the limit", padded_to(3 * limit), ""},
        {"ten megabytes in one line", "[bif]\n" + std::string(10 * limit, 'y'), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_item(c.content), c.expected);
    }
}

TEST_F(JobRunnerIniReaderTest, FoundValueReplacesAndAbsentItemKeepsCallersValue) {
    test::write_file(ini_path(), "[bif]\nbif_feedback_hour=7\n[varo_manager]\nother=1\n");
    std::string value = "old";
    // The section is there but the key is not, so the search runs out without touching the value.
    get_ini_item(ini_path().c_str(), "varo_manager", "mgr_restart_hour", value);
    EXPECT_EQ(value, "old");
    get_ini_item(ini_path().c_str(), "bif", "bif_feedback_hour", value);
    EXPECT_EQ(value, "7");
}

}  // namespace
}  // namespace jobrunner
