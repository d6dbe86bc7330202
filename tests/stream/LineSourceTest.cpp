// Line source: lines of any input stream, the byte-order mark, the byte count, the limit.

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stream/LineSource.h"

namespace {

// These tests feed in-memory text to a line source and compare the lines it hands out with the
// number of bytes it reports as consumed. Each test opens a source over a string stream, calls
// next until it returns false, and then checks the end flag, the byte count and the caller's
// string. Bytes count as read from the input, so a skipped byte-order mark and the newlines are
// included even though no line shows them.
const std::string BOM = "\xEF\xBB\xBF";

LineSource sourceOf(const std::string& text) {
    return LineSource(std::make_unique<std::istringstream>(text), "input");
}

TEST(LineSourceTest, LinesAndBytesConsumed) {
    struct Case {
        std::string title;
        std::string text;
        std::vector<std::string> lines;  // every line given, in order
        // Only a complete mark moves this: BOM + "a\n" starts at 3 and finishes at 5, its full
        // size.
        uint64_t consumedAtStart;        // after opening
    };
    const std::vector<Case> cases = {
        {"newline at the end", "a\nbb\n", {"a", "bb"}, 0},
        {"last line without a newline", "a\nbb", {"a", "bb"}, 0},
        {"carriage returns stay", "a\r\n\r\n", {"a\r", "\r"}, 0},
        {"empty lines", "\n\n", {"", ""}, 0},
        {"nothing", "", {}, 0},
        {"byte-order mark skipped", BOM + "a\n", {"a"}, 3},
        {"only a byte-order mark", BOM, {}, 3},
        {"byte-order mark cut short is text", "\xEF\xBB", {"\xEF\xBB"}, 0},
        {"byte-order mark inside is text", "a\n" + BOM + "b\n", {"a", BOM + "b"}, 0},
        {"short input", "x", {"x"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        LineSource source = sourceOf(c.text);
        EXPECT_EQ(source.consumed(), c.consumedAtStart);
        std::vector<std::string> lines;
        std::string line;
        // The guard stops a source that never reports its end, so it fails the comparison instead
        // of hanging.
        for (int guard = 0; guard < 10 && source.next(line); ++guard) {
            lines.push_back(line);
        }
        EXPECT_EQ(lines, c.lines);
        // A call that finds no line must also empty the string, or the caller would see the
        // previous line again.
        EXPECT_TRUE(line.empty());
        EXPECT_TRUE(source.ended());
        EXPECT_EQ(source.consumed(), c.text.size());
        EXPECT_FALSE(source.next(line));  // and stays at the end
    }
}

TEST(LineSourceTest, EndedOnlyOnceTheEndWasMet) {
    LineSource source = sourceOf("a\nb");
    std::string line;
    ASSERT_TRUE(source.next(line));
    EXPECT_FALSE(source.ended());
    ASSERT_TRUE(source.next(line));  // the last line, found by meeting the end
    EXPECT_TRUE(source.ended());
}

TEST(LineSourceTest, ClosedSourceGivesNothingMore) {
    LineSource source = sourceOf("a\nb\n");
    std::string line;
    ASSERT_TRUE(source.next(line));
    source.close();
    EXPECT_FALSE(source.next(line));
    EXPECT_TRUE(source.ended());
    // Closing leaves the count at the two bytes of "a\n"; the unread "b\n" is not added.
    EXPECT_EQ(source.consumed(), 2u);
}

TEST(LineSourceTest, LineLongerThanTheLimitIsRefusedNamingTheInput) {
    // The newline is not part of the limit: this many characters plus "\n" still pass, one more is
    // refused.
    const std::string atLimit(LineSource::MAX_LINE_BYTES, 'x');
    LineSource fits = sourceOf(atLimit + "\n");
    std::string line;
    ASSERT_TRUE(fits.next(line));
    EXPECT_EQ(line.size(), LineSource::MAX_LINE_BYTES);

    LineSource over(std::make_unique<std::istringstream>(atLimit + "y\n"), "/tmp/big.txt");
    try {
        over.next(line);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "[ERROR_MESSAGE]A line of /tmp/big.txt is longer than " +
                                             std::to_string(LineSource::MAX_LINE_BYTES) +
                                             " bytes!");
    }
    // The string still held the full line from the first source, so the refusal itself must have
    // emptied it.
    EXPECT_TRUE(line.empty());
}

}  // namespace
