#pragma once
// How a script line falls into tokens: blanks, tabs, commas and dashes between them, double
// quotes keeping a piece whole, and a "//" token after the command word starting a comment.
// The program runs the lines so; the gang runner reads a script the same way.

#include <cstddef>
#include <string>
#include <vector>

class ScriptTokens {
public:
    // One token of a script line or a bracket list: its text without the double quotes, whether
    // any of it stood in quotes, and where it began and ended in the text it came from.
    struct Token {
        std::string text;
        bool quoted = false;
        size_t begin = 0;
        size_t end = 0;
    };

    static constexpr const char* LINE_SEPARATORS = ",-\t\r ";
    static constexpr const char* LIST_SEPARATORS = ",-";

    // The tokens of `text` between any of `separators`; what stands in double quotes stays one
    // token, separators and all (the quotes dropped). Throws DetailedError for a quote left open.
    static std::vector<Token> quotedTokens(const std::string& text, const std::string& separators);
    // A script line's tokens, comment and all.
    static std::vector<std::string> lineTokens(const std::string& line);
    // The tokens up to a comment, and the same with where each stood in the line.
    static std::vector<std::string> commandTokens(const std::string& line);
    static std::vector<Token> commandTokensAt(const std::string& line);
    // An empty line, or one that is blank (blanks, tabs) up to a "//": a comment.
    static bool isUnexecuted(const std::string& line);
    // The same word, letter case aside, as command, family and option words are matched.
    static bool sameWord(const std::string& a, const std::string& b);
};
