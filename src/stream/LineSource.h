#pragma once
// Lines of a text input, each at most MAX_LINE_BYTES long, so an input without line ends
// cannot fill the memory. A UTF-8 byte-order mark at the very start is stepped over. The
// input is read in blocks of CHUNK_BYTES, as an image's lines are taken by the thousand.

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

class LineSource {
public:
    // Longest line taken from any script, image or custom command file; a longer one is
    // refused.
    static constexpr size_t MAX_LINE_BYTES = size_t{4} << 20;
    static constexpr size_t CHUNK_BYTES = size_t{64} << 10;

    // Reads `in` from where it stands. `name` names the input in messages (a file's path).
    LineSource(std::unique_ptr<std::istream> in, std::string name);

    // The next line without its newline (a carriage return stays). Returns false, with
    // `line` empty, when nothing was left to read; the last line counts also without a
    // newline. Throws "[ERROR_MESSAGE]A line of <name> is longer than <MAX_LINE_BYTES>
    // bytes!".
    bool next(std::string& line);
    // A read met the end of the input (or the source was closed).
    bool ended() const;
    // Bytes taken from the input so far, the byte-order mark included.
    uint64_t consumed() const;
    // Lines handed out so far: the number of the last one, from 1.
    uint64_t lineNumber() const;
    // Lets go of the input; later reads find nothing.
    void close();
    const std::string& name() const;

private:
    bool refill();  // false at the end of the input

    std::unique_ptr<std::istream> in;
    std::string sourceName;
    std::vector<char> chunk;  // read from the input, given out from chunkPos to chunkEnd
    size_t chunkPos = 0;
    size_t chunkEnd = 0;
    uint64_t taken = 0;
    uint64_t lines = 0;
    bool atEnd = false;
};
