#include "stream/Console.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ostream>

#include "util/MessagePrefix.h"
#include "util/TextEscape.h"
#include "util/Util.h"

namespace {

const char* const RED = "\e[0;31m";
const char* const GREEN = "\e[1;32m";
const char* const WHITE = "\e[97m";
const char* const RESET = "\e[0m";

constexpr uint32_t TRACE_ITEMS_PER_LINE = 16;

// Four significant digits: 0.123456 becomes "0.1235", and 12345.6 becomes "1.235e+04".
std::string formatG4(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.4g", value);
    return text;
}

}  // namespace

Console::Console(const Util& util, std::ostream& out, std::ostream& progressOut, bool progressShown,
                 bool colour)
    : util(util),
      out(out),
      progress(progressOut, progressShown, std::chrono::steady_clock::now),
      colour(colour) {}

Console::~Console() {
    // The progress line is finished before the colours are reset. The reset goes out only if an
    // escape was written, so uncoloured output stays free of escapes.
    progress.end();
    logFile.close();
    if (colourWritten) {
        out << RESET << std::flush;
    }
}

Console::Kind Console::kindOf(const std::string& message) const {
    using message_prefix::ACK_ERROR;
    using message_prefix::ERROR;
    using message_prefix::SUCCESS;
    // The message is cut to the prefix's length before comparing, so one shorter than the prefix
    // is compared whole and does not match.
    if (util.compareString(message.substr(0, ERROR.size()), ERROR) ||
        util.compareString(message.substr(0, ACK_ERROR.size()), ACK_ERROR)) {
        return Kind::Error;
    }
    if (util.compareString(message.substr(0, SUCCESS.size()), SUCCESS)) {
        return Kind::Success;
    }
    return Kind::Plain;
}

void Console::writeColour(const char* escape) {
    if (colour) {
        out << escape;
        colourWritten = true;
    }
}

void Console::write(const std::string& message, bool indent) {
    writeAs(message, indent, kindOf(message));
}

void Console::writeError(const std::string& message, bool indent) {
    writeAs(message, indent, Kind::Error);
}

void Console::writeDetail(const std::string& message, bool indent) {
    writeAs(message, indent, Kind::Error, false);
}

void Console::writeAs(const std::string& text, bool indent, Kind kind, bool counted) {
    progress.clear();
    const std::string lead = indent ? "\t" : "";
    // A name or line from outside never sends a control to the terminal (or to whoever reads
    // the log on one).
    const std::string message = text_escape::controlsEscaped(text);
    const std::string shown =
        kind == Kind::Success ? message.substr(message_prefix::SUCCESS.size()) : message;

    if (logFile.isWritable()) {
        logFile.write(lead + shown + '\n');
        logFile.flush();
    }
    if (kind == Kind::Error) {
        showErrorLine(lead + message, counted);
    } else if (!enQuiet) {
        if (kind == Kind::Success) {
            writeColour(GREEN);
            out << lead << shown << '\n';
            writeColour(WHITE);
        } else {
            writeColour(WHITE);
            out << lead << message << '\n';
        }
    }
    out.flush();
    reportLogFailure();
}

void Console::writeUnlogged(const std::string& text) {
    progress.clear();
    out << text << std::flush;
}

void Console::showErrorLine(const std::string& line, bool counted) {
    writeColour(RED);
    out << line << '\n' << std::flush;
    writeColour(WHITE);
    if (counted) ++errorLines;
}

void Console::reportLogFailure() {
    const std::string failure = logFile.takeFailure();
    if (!failure.empty()) {
        progress.clear();
        showErrorLine("\t" + text_escape::controlsEscaped(failure));  // on the console only: the log takes nothing any more
        out.flush();
        shownLogFailure = failure;
    }
}

std::string Console::takeShownLogFailure() {
    std::string line;
    line.swap(shownLogFailure);
    return line;
}

unsigned Console::errorLineCount() const { return errorLines; }

void Console::setColour(bool wanted) { colour = wanted; }

void Console::setQuiet(bool quiet) { enQuiet = quiet; }

bool Console::quiet() const { return enQuiet; }

LogFile& Console::log() { return logFile; }

const LogFile& Console::log() const { return logFile; }

void Console::traceExchange(const std::vector<uint8_t>* tx, const std::vector<uint8_t>* rx,
                            uint32_t rxStart, uint32_t rxCount, uint32_t maskFrom,
                            uint32_t maskCount) {
    // A null packet counts as no bytes; traceBytes then writes just a newline for it.
    const uint32_t txCount = tx == nullptr ? 0 : static_cast<uint32_t>(tx->size());
    traceBytes(tx, 0, txCount, Direction::Sent, maskFrom, maskCount);
    if (rxCount != 0) {
        traceBytes(rx, rxStart, rxCount, Direction::Received, 0, 0);
    }
}

void Console::writeTrace(const std::string& text, bool white) {
    // Done before the quiet test, so the log has the full trace of a quiet run.
    logFile.write(text);
    if (!enQuiet) {
        progress.clear();
        if (white) {
            writeColour(WHITE);
        }
        out << text;
    }
}

void Console::traceBytes(const std::vector<uint8_t>* buffer, uint32_t start, uint32_t count,
                         Direction direction, uint32_t maskFrom, uint32_t maskCount) {
    if (buffer == nullptr || buffer->empty()) {
        writeTrace("\n", false);
    } else {
        writeTrace("\t", false);
        // Clips the range to the buffer: start 4 and count 10 on 6 bytes show positions 4 and 5
        // only.
        const size_t end = std::min<size_t>(static_cast<size_t>(start) + count, buffer->size());
        const size_t maskEnd = static_cast<size_t>(maskFrom) + maskCount;
        uint32_t items = 0;
        for (size_t pos = start; pos < end; ++pos) {
            std::string item;
            if (direction == Direction::Sent) {
                // Positions count from the start of the buffer, whatever start is. With maskFrom 3
                // and maskCount 2, bytes 3 and 4 are hidden; a count of 0 hides nothing.
                const bool masked = pos >= maskFrom && pos < maskEnd;
                item =
                    "[" +
                    (masked ? std::string("**") : util.convertByteToString((*buffer)[pos], false)) +
                    "] ";
            } else {
                item = "<" + util.convertByteToString((*buffer)[pos], false) + "> ";
            }
            writeTrace(item, true);
            if (++items % TRACE_ITEMS_PER_LINE == 0) {
                writeTrace("\n\t", false);
            }
        }
        writeTrace("\n", false);
    }
    logFile.flush();
    out.flush();
    reportLogFailure();
}

void Console::speedReport(double seconds, uint32_t bytes, bool isRead) {
    // A duration of zero or below gives speed 0 instead of a division by zero. As an example,
    // 65536 bytes in 0.5 seconds are 64 / 0.5 = 128 kB/s.
    const double speed = seconds > 0 ? static_cast<double>(bytes) / 1024.0 / seconds : 0.0;
    const std::string verb = isRead ? "reading" : "writing";
    write(message_prefix::SUCCESS + "Time elapsed of " + verb + " " + std::to_string(bytes) +
              " bytes : " + formatG4(seconds) + " seconds",
          true);
    write(message_prefix::SUCCESS + "Speed of " + verb + " data :" + (isRead ? " " : "") +
              formatG4(speed) + "(kB/s)",
          true);
}

bool Console::progressShown() const { return progress.isEnabled() && !enQuiet; }

void Console::progressStart(const std::string& what, uint64_t total) {
    // Ends an earlier progress line even when quiet, since quiet may have been switched on after
    // that line was started.
    progress.end();
    if (!enQuiet) {
        progress.start(what, total);
    }
}

void Console::progressUpdate(uint64_t done) {
    if (!enQuiet) {
        progress.update(done);
    }
}

void Console::progressEnd() { progress.end(); }
