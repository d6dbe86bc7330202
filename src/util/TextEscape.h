#pragma once
// Text from outside (file names, script lines, device names) made safe for where it is shown:
// on a terminal no byte of it may act as a control, and in JSON its bytes must stay
// recoverable when they are not UTF-8. Both write a byte as \xHH (two lower-case digits).
// Header only; the gang runner's journal lines are escaped by it too.

#include <cstddef>
#include <string>

#include "util/HexDigits.h"

namespace text_escape {

inline void appendByte(std::string& out, unsigned char byte) {
    out += "\\x";
    out += hex_digits::LOWER[byte >> 4];
    out += hex_digits::LOWER[byte & 0xF];
}

// Every C0 control and DEL as \xHH, tab and newline too: what a refused number or quote really
// held, shown inside its message.
inline std::string controlBytesShown(const std::string& text) {
    std::string out;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            appendByte(out, byte);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Every byte a terminal would take for a control: the C0 controls but tab and newline (a
// carriage return only where a line ends, as a CRLF line brings it), DEL, and the UTF-8 form
// of the C1 controls (U+0080 to U+009F) become \xHH; everything else stays as it is.
inline std::string controlsEscaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool lineEnd = i + 1 == text.size() || text[i + 1] == '\n';
        const bool c1 = byte == 0xC2 && i + 1 < text.size() &&
                        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (c1) {
            appendByte(out, byte);
            appendByte(out, static_cast<unsigned char>(text[++i]));
        } else if ((byte < 0x20 && byte != '\t' && byte != '\n' && !(byte == '\r' && lineEnd)) ||
                   byte == 0x7F) {
            appendByte(out, byte);
        } else {
            out += text[i];
        }
    }
    return out;
}

// The length of the valid UTF-8 character at `at` (no overlong form, no surrogate, at most
// U+10FFFF), or 0 when the bytes there are none.
inline size_t utf8Length(const std::string& text, size_t at) {
    const auto byteAt = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byteAt(at);
    if (lead < 0x80) return 1;
    size_t length = 0;
    unsigned char low = 0x80;  // the range of the second byte, narrower for some leads
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong form
        if (lead == 0xED) high = 0x9F;  // no surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // no overlong form
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    for (size_t i = 1; i < length; ++i) {
        const unsigned char next = byteAt(at + i);
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return 0;
    }
    return length;
}

inline bool isUtf8(const std::string& text) {
    for (size_t at = 0; at < text.size();) {
        const size_t length = utf8Length(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

// Valid UTF-8 as it is. Otherwise each byte that is no part of a valid character becomes
// \xHH and each backslash \\, so the bytes can be recovered from the text: read \\ as one
// backslash and \xHH as the byte HH.
inline std::string invalidUtf8Escaped(const std::string& text) {
    if (isUtf8(text)) return text;
    std::string out;
    for (size_t at = 0; at < text.size();) {
        const size_t length = utf8Length(text, at);
        if (length == 0) {
            appendByte(out, static_cast<unsigned char>(text[at]));
            ++at;
        } else if (text[at] == '\\') {
            out += "\\\\";
            ++at;
        } else {
            out.append(text, at, length);
            at += length;
        }
    }
    return out;
}

// Every string of a JSON value (an nlohmann::json or ordered_json), keys among them, with
// invalidUtf8Escaped applied.
template <typename Json>
Json invalidUtf8EscapedJson(const Json& value) {
    if (value.is_string()) return Json(invalidUtf8Escaped(value.template get<std::string>()));
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& item : value) out.push_back(invalidUtf8EscapedJson(item));
        return out;
    }
    if (value.is_object()) {
        Json out = Json::object();
        for (const auto& item : value.items()) {
            out[invalidUtf8Escaped(item.key())] = invalidUtf8EscapedJson(item.value());
        }
        return out;
    }
    return value;
}

}  // namespace text_escape
