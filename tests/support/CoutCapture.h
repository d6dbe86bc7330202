#pragma once
// Captures what std::cout receives while it lives.

#include <iostream>
#include <sstream>
#include <string>

class CoutCapture {
public:
    CoutCapture() : old(std::cout.rdbuf(buffer.rdbuf())) {}
    ~CoutCapture() { std::cout.rdbuf(old); }
    CoutCapture(const CoutCapture&) = delete;
    CoutCapture& operator=(const CoutCapture&) = delete;

    std::string text() const { return buffer.str(); }
    // What was captured since the last take.
    std::string take() {
        std::string captured = buffer.str();
        buffer.str("");
        return captured;
    }

private:
    std::ostringstream buffer;
    std::streambuf* old;
};
