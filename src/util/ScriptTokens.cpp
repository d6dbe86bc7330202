/*
 * Cuts a script line or a bracket list into tokens and decides where a comment begins. One
 * scanner, quotedTokens, does the splitting; lineTokens and commandTokens pass its result on as
 * bare texts, while commandTokensAt keeps the positions and the quoted flag. The comment test
 * needs that flag, so it runs on whole tokens before the texts are pulled out.
 */
#include "util/ScriptTokens.h"

#include <algorithm>
#include <cctype>

#include "util/DetailedError.h"
#include "util/TextEscape.h"

namespace {

std::vector<std::string> textsOf(const std::vector<ScriptTokens::Token>& tokens) {
    std::vector<std::string> texts;
    texts.reserve(tokens.size());
    for (const ScriptTokens::Token& token : tokens) texts.push_back(token.text);
    return texts;
}

}  // namespace

// One pass with two states: inside a token, and inside quotes. A quote does not end a token, so
// a"b c"d becomes the single token ab cd, and "" yields an empty token marked as quoted.
std::vector<ScriptTokens::Token> ScriptTokens::quotedTokens(const std::string& text,
                                                            const std::string& separators) {
    std::vector<Token> tokens;
    Token token;
    bool inToken = false;
    bool inQuotes = false;
    size_t quoteAt = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!inQuotes && separators.find(c) != std::string::npos) {
            if (inToken) {
                // The end is one past the last character, quotes included: in LOG "a b" the second
                // token runs from 4 to 9.
                token.end = i;
                tokens.push_back(token);
                token = Token();
                inToken = false;
            }
            continue;
        }
        if (!inToken) {
            token.begin = i;
            inToken = true;
        }
        if (c == '"') {
            inQuotes = !inQuotes;
            token.quoted = true;
            quoteAt = i;
        } else {
            token.text.push_back(c);
        }
    }
    if (inQuotes) {
        throw DetailedError("[ERROR_MESSAGE]A double quote is not closed: " +
                                text_escape::controlBytesShown(text),
                            {"The quote opened at character " + std::to_string(quoteAt + 1) +
                             " needs its closing quote before the end of the text."});
    }
    if (inToken) {
        token.end = text.size();
        tokens.push_back(token);
    }
    return tokens;
}

std::vector<std::string> ScriptTokens::lineTokens(const std::string& line) {
    return textsOf(quotedTokens(line, LINE_SEPARATORS));
}

std::vector<std::string> ScriptTokens::commandTokens(const std::string& line) {
    return textsOf(commandTokensAt(line));
}

std::vector<ScriptTokens::Token> ScriptTokens::commandTokensAt(const std::string& line) {
    std::vector<Token> tokens = quotedTokens(line, LINE_SEPARATORS);
    if (tokens.empty()) return tokens;
    // The search starts at the second token, so the command word stays whatever it is. A quoted
    // "//" is a parameter, not a comment.
    tokens.erase(std::find_if(tokens.begin() + 1, tokens.end(),
                              [](const Token& token) {
                                  return !token.quoted && token.text.compare(0, 2, "//") == 0;
                              }),
                 tokens.end());
    return tokens;
}

bool ScriptTokens::sameWord(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// A line of blanks alone gives false here; it simply has no tokens.
bool ScriptTokens::isUnexecuted(const std::string& line) {
    // An indented comment is still a comment: "//" is no command word.
    const size_t first = line.find_first_not_of(" \t");
    return line.empty() || (first != std::string::npos && line.compare(first, 2, "//") == 0);
}
