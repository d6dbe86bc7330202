#include "stream/LineSource.h"

#include <stdexcept>

namespace {

const std::string UTF8_BOM = "\xEF\xBB\xBF";

}  // namespace

LineSource::LineSource(std::unique_ptr<std::istream> in, std::string name)
    : in(std::move(in)), sourceName(std::move(name)) {
    if (this->in == nullptr || !this->in->good()) {
        atEnd = true;
        return;
    }
    // Read ahead through the buffer, so a stream that cannot seek is read the same way.
    std::streambuf* buffer = this->in->rdbuf();
    while (head.size() < UTF8_BOM.size()) {
        const int c = buffer->sbumpc();
        if (c == std::char_traits<char>::eof()) {
            break;
        }
        head.push_back(static_cast<char>(c));
    }
    if (head == UTF8_BOM) {
        head.clear();
        taken = UTF8_BOM.size();
    }
}

int LineSource::take() {
    if (headPos < head.size()) {
        return static_cast<unsigned char>(head[headPos++]);
    }
    return in->rdbuf()->sbumpc();
}

bool LineSource::next(std::string& line) {
    line.clear();
    if (atEnd || in == nullptr) {
        atEnd = true;
        return false;
    }
    bool any = false;
    for (;;) {
        const int c = take();
        if (c == std::char_traits<char>::eof()) {
            atEnd = true;
            return any;
        }
        any = true;
        ++taken;
        if (c == '\n') {
            return true;
        }
        if (line.size() == MAX_LINE_BYTES) {
            line.clear();
            line.shrink_to_fit();
            throw std::runtime_error("[ERROR_MESSAGE]A line of " + sourceName + " is longer than " +
                                     std::to_string(MAX_LINE_BYTES) + " bytes!");
        }
        line.push_back(static_cast<char>(c));
    }
}

bool LineSource::ended() const { return atEnd; }

uint64_t LineSource::consumed() const { return taken; }

void LineSource::close() {
    in.reset();
    head.clear();
    headPos = 0;
    atEnd = true;
}

const std::string& LineSource::name() const { return sourceName; }
