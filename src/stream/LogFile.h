#pragma once
// The run's log file: its name, the banner at its top and the lines copied into it. Lines
// reach it only while it is enabled, open and writable; a write that fails leaves it failed
// and silent for the rest of the run, with one error line about it for the console to show.
// The file is always a new one: never an existing file, nor one a link at its name points to.

#include <cstddef>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

class LogFile {
public:
    // A tag that is not empty goes into the name (see nameFor). Throws for a tag with a "/".
    void setNameTag(const std::string& tag);
    const std::string& nameTag() const;
    // <base>_<tag>_<date>_<time>.log, the tag part only with a tag. The base is "cli_log" in
    // command-line mode, else the script path with every ".txt" dropped from its own name
    // (the folders it lies in stay as they are).
    std::string nameFor(bool cliMode, const std::string& scriptPath,
                        const boost::posix_time::ptime& start) const;
    // Creates the file and writes `header` at its top. A name already taken (a file of a run
    // started in the same second, a link planted there) is left as it is and the next free
    // one of <name without .log>_2.log, _3.log, ... is created instead. False when none can
    // be created; nothing is then open.
    bool open(const std::string& name, const std::string& header);
    // Off: nothing reaches the file, also while it is open.
    void setEnabled(bool enabled);
    bool isWritable() const;
    // Buffered until flush(), which writes it out.
    void write(const std::string& text);
    void flush();
    void close();
    ~LogFile();
    // After the first write, flush or close that failed: "[ERROR_MESSAGE]Writing the log
    // <path> failed: <reason>!", once; "" before that and on every later call.
    std::string takeFailure();
    // The name as opened; empty while none was opened.
    const std::string& path() const;

    static constexpr int MAX_NAME_ATTEMPTS = 100;  // names tried before giving up

private:
    bool isOpen() const { return fd >= 0; }
    // Writes what is pending, enabled or not.
    void writeOut();
    // Marks the file failed after a refused write, with the system's reason.
    void fail(int error);

    int fd = -1;
    bool failed = false;  // a write was refused: the file takes nothing more
    std::string pending;  // written, not flushed yet
    std::string filePath;
    std::string tag;
    bool enabled = false;
    bool failureNoted = false;  // of the open file; its line is shown only once
    std::string failureLine;    // noted and not taken yet
};
