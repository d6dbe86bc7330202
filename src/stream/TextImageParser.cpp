#include "stream/TextImageParser.h"

#include <algorithm>
#include <stdexcept>

#include "util/HexDigits.h"
#include "util/QuotedInputError.h"
#include "util/Util.h"

namespace {

constexpr uint64_t ADDRESS_MAX = 0xFFFFFFFF;

bool isSeparator(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool isEndMark(const std::string& token) { return token == "q" || token == "Q"; }

bool isHexText(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return hex_digits::value(c) != hex_digits::NOT_A_DIGIT;
    });
}

}  // namespace

TextImageParser::TextImageParser(LineSource lines, const Util& util)
    : lines(std::move(lines)), util(util) {}

bool TextImageParser::nextToken(std::string& token) {
    while (linePos < line.size() && isSeparator(line[linePos])) {
        ++linePos;
    }
    if (linePos >= line.size()) {
        return false;
    }
    size_t end = linePos;
    while (end < line.size() && !isSeparator(line[end])) {
        ++end;
    }
    token.assign(line, linePos, end - linePos);
    linePos = end;
    return true;
}

bool TextImageParser::next(ImageRecord& record) {
    if (ended) {
        return false;
    }
    std::string token;
    while (!nextToken(token)) {
        linePos = 0;
        if (!lines.next(line)) {
            throw std::runtime_error("[ERROR_MESSAGE]Image file ends without its end mark (q)!");
        }
    }
    if (token[0] == '@') {
        address = addressOfToken(token);
        addressSeen = true;
        record.kind = ImageRecord::Kind::Break;
        record.address = static_cast<uint32_t>(address);
        record.bytes.clear();
        record.addressText = token.substr(1);
        return true;
    }
    if (isEndMark(token)) {
        ended = true;
        line.clear();
        linePos = 0;
        lines.close();  // nothing after the end mark is read
        return false;
    }
    if (!addressSeen) {
        throw std::runtime_error(
            "[ERROR_MESSAGE]Data byte before the first address in the image file!");
    }
    record.kind = ImageRecord::Kind::Data;
    uint8_t byte = 0;
    // Anything but two plain digits ("0x" in front, a wrong length, a stray character) is
    // left to the general conversion, which also words the refusal.
    if (token.size() != 2 || !hex_digits::pair(token.data(), byte)) {
        byte = util.convertHexStringToByte(token);
    }
    if (address > ADDRESS_MAX) {
        throw std::runtime_error("[ERROR_MESSAGE]Data byte beyond address 0xFFFFFFFF at line " +
                                 std::to_string(lines.lineNumber()) + " of " + lines.name() +
                                 "!");
    }
    record.bytes.assign(1, byte);
    record.address = static_cast<uint32_t>(address++);
    record.addressText.clear();
    return true;
}

ImageFormat TextImageParser::format() const { return ImageFormat::TextImage; }

uint64_t TextImageParser::bytesConsumed() const { return lines.consumed(); }

void TextImageParser::close() { lines.close(); }

uint32_t TextImageParser::addressOfToken(const std::string& token) {
    std::string digits = token.substr(1);
    if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits = digits.substr(2);
    }
    // Also refuses "@" and "@0x", which leave no digits.
    if (!isHexText(digits)) {
        throw QuotedInputError("[ERROR_MESSAGE]Address token without a hexadecimal number: ",
                               token);
    }
    // Leading zeros do not count: "@0000000012" has ten digits but two significant ones, and is
    // accepted as 0x12. An all-zero number finds no significant digit and gives 0.
    const size_t significant = digits.find_first_not_of('0');
    if (significant != std::string::npos && digits.size() - significant > 8) {
        throw QuotedInputError("[ERROR_MESSAGE]Address does not fit in 32 bits: ", token);
    }
    uint32_t value = 0;
    for (const char c : digits) {
        value = (value << 4) | hex_digits::value(c);  // at most 8 significant digits
    }
    return value;
}
