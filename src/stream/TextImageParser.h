#pragma once
// The text image format: tokens separated by blanks, tabs and carriage returns, on any
// number of lines. "@" and a hexadecimal number set the address of the next byte, every
// other token is one byte of two hexadecimal digits, and "q" (or "Q") ends the image. The
// tokens are taken one at a time, so a line is read only as far as it is used. A byte beyond
// address 0xFFFFFFFF is refused, with the file and line.

#include <cstddef>
#include <cstdint>
#include <string>

#include "stream/ImageParser.h"
#include "stream/LineSource.h"

class TextImageParser : public ImageParser {
public:
    TextImageParser(LineSource lines, const Util& util);

    // A Break for each address token, a one-byte Data record for each data token.
    bool next(ImageRecord& record) override;
    ImageFormat format() const override;
    uint64_t bytesConsumed() const override;
    void close() override;

    // The address of an "@" token (an optional "0x" after the "@"); throws when the token
    // holds no hexadecimal number or one beyond 32 bits.
    static uint32_t addressOfToken(const std::string& token);

private:
    bool nextToken(std::string& token);  // false when the line is used up

    LineSource lines;
    const Util& util;
    std::string line;
    size_t linePos = 0;
    uint64_t address = 0;  // of the next data byte; past 0xFFFFFFFF when the last one was there
    bool addressSeen = false;
    bool ended = false;
};
