// Text from outside as the console and the JSON writers show it.

#include "util/TextEscape.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

TEST(TextEscape, NoByteOfAShownTextActsAsAControl) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"Read Txt File  : /tmp/a\x1b[31m.txt", "Read Txt File  : /tmp/a\\x1b[31m.txt"},
        {"bell\a and NUL", std::string("bell\\x07 and NUL")},
        {std::string("nul\0!", 5), "nul\\x00!"},
        {"del\x7f", "del\\x7f"},
        {"csi \xc2\x9b" "2J", "csi \\xc2\\x9b2J"},  // U+009B, the C1 form of ESC [
        {"\ttab\nnewline\n", "\ttab\nnewline\n"},    // kept: messages are laid out with them
        {"crlf line\r", "crlf line\r"},             // a line end, as a CRLF script brings it
        {"cr\r\nline", "cr\r\nline"},
        {"cr\rover", "cr\\x0dover"},               // would write over what stands before it
        {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},    // no control: as it is
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(text_escape::controlsEscaped(c.text), c.shown);
    }
}

TEST(TextEscape, TextThatIsNotUtf8KeepsItsBytesRecoverable) {
    struct Case {
        std::string text;
        std::string escaped;
    };
    const Case cases[] = {
        {"plain \\ and caf\xc3\xa9 \xf0\x9f\x98\x80", "plain \\ and caf\xc3\xa9 \xf0\x9f\x98\x80"},
        {"/tmp/\xff.hex", "/tmp/\\xff.hex"},
        {"a\\b\xe9", "a\\\\b\\xe9"},                  // the backslash too, so \xe9 stays one byte
        {"cut \xe2\x82", "cut \\xe2\\x82"},            // a character cut short
        {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},  // "/" in two bytes
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        {"beyond \xf4\x90\x80\x80", "beyond \\xf4\\x90\\x80\\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.escaped);
        EXPECT_EQ(text_escape::invalidUtf8Escaped(c.text), c.escaped);
        // Once escaped, a text is UTF-8 and stays as it is.
        EXPECT_EQ(text_escape::invalidUtf8Escaped(c.escaped), c.escaped);
    }
    const nlohmann::ordered_json json = {{"file", "\xff"}, {"list", {"ok", "\xfe"}}, {"n", 1}};
    EXPECT_EQ(text_escape::invalidUtf8EscapedJson(json).dump(),
              R"({"file":"\\xff","list":["ok","\\xfe"],"n":1})");
}
