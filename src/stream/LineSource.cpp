/*
 * Cuts a stream into lines by reading blocks into a buffer and searching them for newlines. The
 * constructor fills the first block to look for a byte-order mark; next then takes from the buffer
 * and calls refill when it is used up, so a line may be joined from several blocks. The end is
 * known after a read that brings nothing, not when the last newline is taken.
 */
#include "stream/LineSource.h"

#include <cstring>
#include <stdexcept>

namespace {

const std::string UTF8_BOM = "\xEF\xBB\xBF";

}  // namespace

LineSource::LineSource(std::unique_ptr<std::istream> in, std::string name)
    : in(std::move(in)), sourceName(std::move(name)) {
    // A missing or unreadable stream counts as an empty input and is not reported here; a caller
    // that needs the difference checks before.
    if (this->in == nullptr || !this->in->good()) {
        atEnd = true;
        return;
    }
    chunk.resize(CHUNK_BYTES);
    // Through the buffer, so a stream that cannot seek is read the same way; a first block
    // shorter than the mark is the whole input.
    if (refill() && chunkEnd >= UTF8_BOM.size() &&
        std::memcmp(chunk.data(), UTF8_BOM.data(), UTF8_BOM.size()) == 0) {
        chunkPos = UTF8_BOM.size();
        taken = UTF8_BOM.size();
    }
}

bool LineSource::refill() {
    chunkPos = 0;
    chunkEnd = 0;
    if (in == nullptr) {
        return false;
    }
    // Read past the stream object, so its state flags are not updated; a count of zero is the sign
    // of the end.
    const std::streamsize got =
        in->rdbuf()->sgetn(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    chunkEnd = got > 0 ? static_cast<size_t>(got) : 0;
    return chunkEnd > 0;
}

bool LineSource::next(std::string& line) {
    line.clear();
    if (atEnd || in == nullptr) {
        atEnd = true;
        return false;
    }
    bool any = false;
    for (;;) {
        if (chunkPos == chunkEnd && !refill()) {
            // `any` tells a last line without a newline from no line at all: "a\nb" gives "a" and
            // "b", while "a\n" gives "a" and then false.
            atEnd = true;
            lines += any ? 1 : 0;
            return any;
        }
        any = true;
        const char* start = chunk.data() + chunkPos;
        const size_t available = chunkEnd - chunkPos;
        const auto* newline = static_cast<const char*>(std::memchr(start, '\n', available));
        const size_t length = newline != nullptr ? static_cast<size_t>(newline - start) : available;
        // Tested before appending, so `line` never grows beyond the limit.
        if (line.size() + length > MAX_LINE_BYTES) {
            line.clear();
            line.shrink_to_fit();
            throw std::runtime_error("[ERROR_MESSAGE]A line of " + sourceName + " is longer than " +
                                     std::to_string(MAX_LINE_BYTES) + " bytes!");
        }
        line.append(start, length);
        chunkPos += length;
        taken += length;
        if (newline != nullptr) {
            ++chunkPos;
            ++taken;
            ++lines;
            return true;
        }
    }
}

bool LineSource::ended() const { return atEnd; }

uint64_t LineSource::consumed() const { return taken; }

uint64_t LineSource::lineNumber() const { return lines; }

void LineSource::close() {
    // The name and the two counters stay, so messages and progress can still use them after
    // closing.
    in.reset();
    chunk.clear();
    chunk.shrink_to_fit();
    chunkPos = 0;
    chunkEnd = 0;
    atEnd = true;
}

const std::string& LineSource::name() const { return sourceName; }
