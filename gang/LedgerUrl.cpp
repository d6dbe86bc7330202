#include "LedgerUrl.h"

#include <cctype>

namespace {

bool secretKey(const std::string& key) { return key == "password" || key == "sslpassword"; }

bool isUri(const std::string& text) {
    return text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0;
}

// postgresql://user:secret@host/db?password=secret&sslmode=require
std::string maskedUri(std::string uri) {
    const size_t authority = uri.find("://") + 3;
    const size_t authorityEnd = std::min(uri.find_first_of("/?", authority), uri.size());
    const size_t at = uri.rfind('@', authorityEnd);
    if (at != std::string::npos && at >= authority) {
        const size_t colon = uri.find(':', authority);
        if (colon != std::string::npos && colon < at)
            uri.replace(colon + 1, at - colon - 1, LedgerUrl::MASK);
    }
    const size_t query = uri.find('?', authority);
    if (query == std::string::npos) return uri;
    for (size_t start = query + 1; start < uri.size();) {
        const size_t end = std::min(uri.find('&', start), uri.size());
        const size_t equals = uri.find('=', start);
        if (equals != std::string::npos && equals < end &&
            secretKey(uri.substr(start, equals - start))) {
            uri.replace(equals + 1, end - equals - 1, LedgerUrl::MASK);
        }
        start = std::min(uri.find('&', start), uri.size()) + 1;
    }
    return uri;
}

// host=db user=station password='it''s' dbname=line: libpq's key = value pairs, a value bare
// or in single quotes with backslash escapes.
std::string maskedPairs(const std::string& text) {
    std::string out;
    size_t i = 0;
    const auto blanks = [&] {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) out += text[i++];
    };
    while (i < text.size()) {
        blanks();
        const size_t keyStart = i;
        while (i < text.size() && text[i] != '=' && !std::isspace(static_cast<unsigned char>(text[i])))
            ++i;
        const std::string key = text.substr(keyStart, i - keyStart);
        out += key;
        blanks();
        if (i >= text.size() || text[i] != '=') continue;  // libpq refuses it; shown as it is
        out += text[i++];
        blanks();
        const size_t valueStart = i;
        if (i < text.size() && text[i] == '\'') {
            for (++i; i < text.size() && text[i] != '\''; ++i)
                if (text[i] == '\\' && i + 1 < text.size()) ++i;
            if (i < text.size()) ++i;
        } else {
            for (; i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])); ++i)
                if (text[i] == '\\' && i + 1 < text.size()) ++i;
        }
        out += secretKey(key) ? std::string(LedgerUrl::MASK) : text.substr(valueStart, i - valueStart);
    }
    return out;
}

}  // namespace

std::string LedgerUrl::masked(const std::string& conninfo) {
    return isUri(conninfo) ? maskedUri(conninfo) : maskedPairs(conninfo);
}
