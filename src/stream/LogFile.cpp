/*
 * Keeps a log in memory until it is flushed and then writes it to a newly created file. nameFor
 * makes the name, open creates the file and writes the header, write collects text, and flush and
 * close bring it to disk through writeOut. The first refused write goes to fail, which stops
 * further output and leaves one message for takeFailure.
 */
#include "stream/LogFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <boost/algorithm/string/erase.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

void LogFile::setNameTag(const std::string& tag) {
    // The tag becomes part of a file name; a slash in it would move the log to another folder.
    if (tag.find('/') != std::string::npos) {
        throw std::runtime_error("[ERROR_MESSAGE]A log name tag cannot hold a \"/\": " + tag);
    }
    this->tag = tag;
}

const std::string& LogFile::nameTag() const { return tag; }

std::string LogFile::nameFor(bool cliMode, const std::string& scriptPath,
                             const boost::posix_time::ptime& start) const {
    const std::string date =
        boost::algorithm::erase_all_copy(boost::gregorian::to_simple_string(start.date()), "-");
    // 09:07:03 becomes 090703, as colons are dropped here and hyphens from the date above.
    const std::string time = boost::algorithm::erase_all_copy(
        boost::posix_time::to_simple_string(start.time_of_day()), ":");
    // The name is split off first, so a folder such as "a.txt.d" keeps its ".txt".
    const size_t slash = scriptPath.find_last_of('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const std::string base =
        cliMode ? "cli_log"
                : scriptPath.substr(0, nameStart) +
                      boost::algorithm::erase_all_copy(scriptPath.substr(nameStart), ".txt");
    const std::string tagPart = tag.empty() ? "" : tag + "_";
    return base + "_" + tagPart + date + "_" + time + ".log";
}

// Unlike close(), this writes out and closes also while the log is disabled, and a failure here is
// not reported.
LogFile::~LogFile() {
    if (isOpen()) {
        writeOut();
        ::close(fd);
    }
}

// Starts afresh: text buffered for an earlier file is dropped, and the failure state is reset so
// the new file can report its own.
bool LogFile::open(const std::string& name, const std::string& header) {
    if (isOpen()) ::close(fd);
    fd = -1;
    failed = false;
    pending.clear();
    failureNoted = false;
    failureLine.clear();
    constexpr size_t ENDING_LENGTH = 4;  // ".log"
    const bool logEnding = name.size() > ENDING_LENGTH &&
                           name.compare(name.size() - ENDING_LENGTH, ENDING_LENGTH, ".log") == 0;
    const std::string stem = logEnding ? name.substr(0, name.size() - ENDING_LENGTH) : name;
    const std::string ending = logEnding ? ".log" : "";
    // Tries run.log, run_2.log and so on up to run_100.log. A taken name moves on to the next;
    // another error, such as a missing folder, would meet the rest too and ends the search.
    for (int attempt = 1; attempt <= MAX_NAME_ATTEMPTS && fd < 0; ++attempt) {
        const std::string candidate =
            attempt == 1 ? name : stem + "_" + std::to_string(attempt) + ending;
        // A new file only: neither an existing one is emptied nor a link at the name followed.
        fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            filePath = candidate;
        } else if (errno != EEXIST) {
            return false;
        }
    }
    if (fd < 0) {
        return false;
    }
    pending = header;
    // The header goes out even while disabled. If this write fails, open still returns true and
    // takeFailure has the reason.
    writeOut();
    return true;
}

void LogFile::fail(int error) {
    failed = true;
    pending.clear();
    if (failureNoted) {
        return;
    }
    failureNoted = true;
    failureLine = "[ERROR_MESSAGE]Writing the log " + filePath +
                  " failed: " + std::generic_category().message(error) + "!";
}

std::string LogFile::takeFailure() {
    std::string line;
    line.swap(failureLine);
    return line;
}

void LogFile::setEnabled(bool enabled) { this->enabled = enabled; }

bool LogFile::isWritable() const { return enabled && isOpen() && !failed; }

void LogFile::write(const std::string& text) {
    if (isWritable()) {
        pending += text;
    }
}

void LogFile::flush() {
    if (enabled) {
        writeOut();
    }
}

// A write may take just part of the data, so `done` carries on from there, and an interrupted call
// is repeated. A result of 0 is treated as an I/O error, or the loop could turn forever.
void LogFile::writeOut() {
    size_t done = 0;
    while (isOpen() && !failed && done < pending.size()) {
        const ssize_t n = ::write(fd, pending.data() + done, pending.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            fail(n < 0 ? errno : EIO);
            return;
        }
        done += static_cast<size_t>(n);
    }
    pending.clear();
}

void LogFile::close() {
    if (enabled && isOpen()) {
        flush();
        // Closing can bring up a late write error; it is noted unless a write failed before. The
        // descriptor is given up either way, so it is not closed twice.
        if (::close(fd) != 0 && !failed) {
            fail(errno);
        }
        fd = -1;
    }
}

const std::string& LogFile::path() const { return filePath; }
