/*
 * Hands out serial numbers from a range and keeps their fate in a text file that several processes
 * may share. Reads and changes alike go through locked, which takes an exclusive file lock,
 * rebuilds the entries from the whole file with replay, voids reservations whose process is gone,
 * and then runs the caller's step, which may add a line with append. Entries are not cached
 * between operations. A reserved number can then be committed, released for reuse, or made void.
 */
#include "SerialStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "util/JournalAppend.h"

namespace {

const std::string RESERVED = "reserved";
const std::string COMMITTED = "committed";
const std::string RELEASED = "released";
const std::string VOID = "void";
const std::string SCRIPT_ENDING = ".txt";

// The process's start time in clock ticks since boot, "" when it is gone.
std::string startTime(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return "";
    // Searched from the back because the name may hold a ')' as well.
    const size_t close = stat.rfind(')');  // the command name may hold blanks
    if (close == std::string::npos) return "";
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    // The first field after the name is the third of the line, so counting starts at 3; the start
    // time is field 22.
    for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i == 22) return field;
    }
    return "";
}

bool number(const std::string& text, std::uint64_t& value) {
    // strtoull alone would accept leading blanks and a sign, so only digits pass. The largest
    // 64-bit value has 20 digits; a greater number of that length sets errno.
    if (text.empty() || text.size() > 20 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    char* end = nullptr;
    value = std::strtoull(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0';
}

}  // namespace

std::unique_ptr<SerialStore> SerialStore::open(const std::string& path, std::uint64_t first,
                                               std::uint64_t last) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.valid()) {
        throw std::runtime_error("[ERROR_MESSAGE]Cannot open the serial store " + path + ": " +
                                 std::strerror(errno));
    }
    auto store = std::make_unique<SerialStore>(path, std::move(fd), first, last);
    store->locked([](const Entries&) {});  // refuses a damaged store before any run starts
    return store;
}

SerialStore::SerialStore(std::string pathIn, UniqueFd fdIn, std::uint64_t firstIn,
                         std::uint64_t lastIn)
    : path_(std::move(pathIn)),
      fd(std::move(fdIn)),
      first(firstIn),
      last(lastIn),
      pid(::getpid()),
      started(startTime(pid)) {}

std::string SerialStore::defaultPath(const std::string& script) {
    const size_t slash = script.find_last_of('/');
    const size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
    std::string base = script;
    // Only a final ending goes, and only with a name before it: "jobs/a.txt" gives
    // "jobs/a.serial", but "jobs/.txt" gives "jobs/.txt.serial".
    if (base.size() - nameAt > SCRIPT_ENDING.size() &&
        base.compare(base.size() - SCRIPT_ENDING.size(), SCRIPT_ENDING.size(), SCRIPT_ENDING) == 0)
        base.resize(base.size() - SCRIPT_ENDING.size());
    return base + ".serial";
}

std::runtime_error SerialStore::failed(const std::string& what, int error) const {
    return std::runtime_error("[ERROR_MESSAGE]" + what + " the serial store " + path_ + " failed" +
                              (error ? std::string(": ") + std::strerror(error) : "") + "!");
}

// `change` runs under the lock and may call append, but must not call locked again: flock on the
// same descriptor succeeds at once, and the inner unlock would end the outer lock early. An
// exception gives up the lock too, then reaches the caller.
void SerialStore::locked(const std::function<void(const Entries&)>& change) {
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) throw failed("Locking", errno);
    }
    try {
        Entries entries = replay();
        for (auto& [value, entry] : entries) {
            // Its holder died with the unit's run in any state: the unit may hold the number.
            if (entry.state == State::Reserved && startTime(entry.pid) != entry.started) {
                append(VOID + " " + std::to_string(value));
                entry = Entry{State::Void, 0, ""};
            }
        }
        change(entries);
    } catch (...) {
        ::flock(fd.get(), LOCK_UN);
        throw;
    }
    ::flock(fd.get(), LOCK_UN);
}

// Applies the lines in file order. Committed is final: later release or void lines for that number
// change nothing. A release removes only a reservation, and a void number changes state only by a
// commit.
SerialStore::Entries SerialStore::replay() {
    std::string text;
    char chunk[8192];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd.get(), chunk, sizeof chunk, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw failed("Reading", errno);
        if (n == 0) break;
        text.append(chunk, static_cast<size_t>(n));
        at += n;
    }
    Entries entries;
    size_t start = 0;
    unsigned lineNumber = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        ++lineNumber;
        std::istringstream line(text.substr(start, end - start));
        std::string word, value, holder, since, rest;
        line >> word >> value;
        std::uint64_t n = 0;
        bool good = number(value, n);
        if (good && word == RESERVED) {
            std::uint64_t holderPid = 0;
            // The upper limit keeps the cast to pid_t below from changing the value.
            good = line >> holder >> since && number(holder, holderPid) && holderPid > 0 &&
                   holderPid <= INT32_MAX;
            if (good && entries.count(n) == 0)
                entries[n] = Entry{State::Reserved, static_cast<pid_t>(holderPid), since};
        } else if (good && word == COMMITTED) {
            entries[n] = Entry{State::Committed, 0, ""};  // the unit holds it, void or not
        } else if (good && word == RELEASED) {
            const auto at = entries.find(n);
            if (at != entries.end() && at->second.state == State::Reserved) entries.erase(at);
        } else if (good && word == VOID) {
            const auto at = entries.find(n);
            if (at == entries.end() || at->second.state != State::Committed)
                entries[n] = Entry{State::Void, 0, ""};
        } else {
            good = false;
        }
        if (!good || line >> rest) {
            // Guessing here could hand out a committed number a second time.
            throw std::runtime_error("[ERROR_MESSAGE]The serial store " + path_ +
                                     " cannot be read: line " + std::to_string(lineNumber) +
                                     " is not one of its own");
        }
    }
    whole = static_cast<off_t>(start);  // a line without its newline was cut short by a crash
    return entries;
}

// Needs the lock and a replay before it, since whole must match the file as it is now.
void SerialStore::append(const std::string& line) {
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throw failed("Writing", errno);
    // A cut-off fragment has to go first, or the new text would join it on one line. With whole at
    // 40 and a size of 47, the file shrinks to 40.
    if (info.st_size > whole && ::ftruncate(fd.get(), whole) != 0) throw failed("Writing", errno);
    const std::string text = line + "\n";
    const int error = journal::appendOrUndo(fd.get(), text);
    if (error != 0) throw failed("Writing", error);
    whole += static_cast<off_t>(text.size());  // a second line under the same lock keeps this one
}

std::uint64_t SerialStore::reserve() {
    if (started.empty()) {
        // A reservation without it could never be told from one whose holder died.
        throw std::runtime_error("[ERROR_MESSAGE]Cannot reserve a number in the serial store " +
                                 path_ + ": this process's start time cannot be read");
    }
    std::uint64_t chosen = 0;
    locked([&](const Entries& entries) {
        // The lowest number without an entry: reserved, committed and void ones are all taken.
        std::optional<std::uint64_t> free;
        // Entries are in ascending order, so the first place where at and next part is the gap:
        // with 1, 2 and 4 taken and first at 1, next reaches 3 while at stands on 4, and 3 is
        // free.
        auto at = entries.lower_bound(first);
        for (std::uint64_t next = first; next <= last; ++next, ++at) {
            if (at == entries.end() || at->first != next) {
                free = next;
                break;
            }
            // Leaving here keeps ++next from wrapping to 0 when last is the largest 64-bit value.
            if (next == last) break;
        }
        if (!free) {
            throw std::runtime_error("[ERROR_MESSAGE]No serial number from " +
                                     std::to_string(first) + " to " + std::to_string(last) +
                                     " is left in " + path_);
        }
        append(RESERVED + " " + std::to_string(*free) + " " + std::to_string(pid) + " " + started);
        chosen = *free;
    });
    return chosen;
}

void SerialStore::commit(std::uint64_t value) {
    // No reservation is checked for: replay takes a commit line whatever the number's state was.
    locked([&](const Entries&) { append(COMMITTED + " " + std::to_string(value)); });
}

void SerialStore::release(std::uint64_t value) {
    // Frees the number for reserve again, but only if it is still reserved when the line is
    // replayed.
    locked([&](const Entries&) { append(RELEASED + " " + std::to_string(value)); });
}

void SerialStore::markVoid(std::uint64_t value) {
    locked([&](const Entries&) { append(VOID + " " + std::to_string(value)); });
}

std::vector<std::uint64_t> SerialStore::numbers(State state) {
    std::vector<std::uint64_t> found;
    // Even a query takes the lock and may write, since locked voids dead reservations first. The
    // numbers come out in ascending order.
    locked([&](const Entries& entries) {
        for (const auto& [value, entry] : entries)
            if (entry.state == state) found.push_back(value);
    });
    return found;
}

std::vector<std::uint64_t> SerialStore::committed() { return numbers(State::Committed); }

std::vector<std::uint64_t> SerialStore::voided() { return numbers(State::Void); }
