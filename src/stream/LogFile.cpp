/*
 * Names, creates and fills the log of a run. open() starts a fresh file with the banner; write(),
 * flush() and close() each reset errno, do their work and let noteFailure() inspect the stream.
 * The first failure is kept as one line until takeFailure() collects it, and the failed stream
 * then makes isWritable() false, which silences later writes.
 */
#include "stream/LogFile.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <boost/algorithm/string/erase.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

void LogFile::setNameTag(const std::string& tag) {
    if (tag.find('/') != std::string::npos) {
        throw std::runtime_error("[ERROR_MESSAGE]A log name tag cannot hold a \"/\": " + tag);
    }
    this->tag = tag;
}

const std::string& LogFile::nameTag() const { return tag; }

std::string LogFile::nameFor(bool cliMode, const std::string& scriptPath,
                             const boost::posix_time::ptime& start) const {
    // 5 March 2024 at 14:07:09 gives "2024Mar05" here and "140709" for the time below.
    const std::string date =
        boost::algorithm::erase_all_copy(boost::gregorian::to_simple_string(start.date()), "-");
    const std::string time = boost::algorithm::erase_all_copy(
        boost::posix_time::to_simple_string(start.time_of_day()), ":");
    const size_t slash = scriptPath.find_last_of('/');
    // Splitting at the last slash protects the folders: "/a.txt/run.txt" gives the base
    // "/a.txt/run".
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const std::string base =
        cliMode ? "cli_log"
                : scriptPath.substr(0, nameStart) +
                      boost::algorithm::erase_all_copy(scriptPath.substr(nameStart), ".txt");
    const std::string tagPart = tag.empty() ? "" : tag + "_";
    return base + "_" + tagPart + date + "_" + time + ".log";
}

bool LogFile::open(const std::string& name, const std::string& header) {
    file.close();
    // Closing a stream that has no file open sets its fail bit, so the state is cleared before the
    // new file is opened.
    file.clear();
    failureNoted = false;
    failureLine.clear();
    file.open(name, std::ios::out | std::ios::trunc);
    if (!file.good()) {
        file.close();
        return false;
    }
    filePath = name;
    // Reset so that noteFailure() cannot take an error left by an earlier, unrelated call for the
    // reason of this one.
    errno = 0;
    file << header << std::flush;
    noteFailure();
    return true;
}

void LogFile::noteFailure() {
    if (failureNoted || !file.fail()) {
        return;
    }
    // A stream does not keep why it failed; errno still holds the refusal of the last write.
    const int error = errno != 0 ? errno : EIO;
    failureNoted = true;
    failureLine = "[ERROR_MESSAGE]Writing the log " + filePath +
                  " failed: " + std::generic_category().message(error) + "!";
}

std::string LogFile::takeFailure() {
    std::string line;
    // The swap empties the member, which is what makes the line come out once.
    line.swap(failureLine);
    return line;
}

void LogFile::setEnabled(bool enabled) { this->enabled = enabled; }

bool LogFile::isWritable() const { return enabled && file.is_open() && file.good(); }

void LogFile::write(const std::string& text) {
    if (isWritable()) {
        errno = 0;
        file << text;
        noteFailure();
    }
}

void LogFile::flush() {
    if (enabled && file.is_open() && file.good()) {
        errno = 0;
        file.flush();
        noteFailure();
    }
}

void LogFile::close() {
    if (enabled && file.is_open()) {
        errno = 0;
        file.close();
        noteFailure();
    }
}

const std::string& LogFile::path() const { return filePath; }
