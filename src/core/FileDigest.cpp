/*
 * Hashes a file in chunks of 64 KiB, so memory use does not grow with its size, and returns the
 * digest as hexadecimal text.
 */
#include "core/FileDigest.h"

#include <nettle/sha2.h>

#include <array>
#include <fstream>
#include <stdexcept>

std::string FileDigest::sha256Of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("[ERROR_MESSAGE]Cannot read " + path + " for its SHA-256!");
    sha256_ctx context;
    sha256_init(&context);
    std::array<char, 65536> chunk{};
    // A short last chunk makes read fail while gcount still holds its bytes: 70000 bytes are
    // hashed as 65536, then 4464.
    while (in.read(chunk.data(), chunk.size()) || in.gcount() > 0) {
        sha256_update(&context, static_cast<size_t>(in.gcount()),
                      reinterpret_cast<const uint8_t*>(chunk.data()));
    }
    std::array<uint8_t, SHA256_DIGEST_SIZE> digest{};
    sha256_digest(&context, digest.size(), digest.data());
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : digest) {
        // High nibble first, so 0xA5 becomes a5.
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0xF]);
    }
    return text;
}
