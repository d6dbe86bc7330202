#pragma once
// The SHA-256 of a file, for the events that name the image a run programmed.

#include <string>

class FileDigest {
public:
    // Lower-case hexadecimal; throws std::runtime_error naming the file when it cannot be read.
    static std::string sha256Of(const std::string& path);
};
