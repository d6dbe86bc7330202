#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/UniqueFd.h"

// Serial numbers shared by every gang on one host through one file: a number is reserved
// while its unit is programmed, committed once the unit holds it, and released when its run
// fails or stops, so that a later unit takes it. A reservation whose holder died (a gang that
// crashed or was killed while its unit ran) is void: the unit may hold the number, so it is
// marked so in the file and never handed out again, like a committed one. The file is an
// append-only log replayed under an exclusive lock at every change: each line is written whole
// and synced, a line cut short by a crash is dropped, and a write that fails is taken back.
class SerialStore {
public:
    // Opens (creating) the store at `path` for numbers from `first` to `last`. Throws
    // std::runtime_error with the user's message when it cannot be opened or read.
    static std::unique_ptr<SerialStore> open(const std::string& path, std::uint64_t first,
                                             std::uint64_t last);
    SerialStore(std::string path, UniqueFd fd, std::uint64_t first, std::uint64_t last);

    // The lowest free number, reserved for this process. Throws std::runtime_error when none
    // is left or the store cannot be written.
    std::uint64_t reserve();
    // The unit holds `number`. Throws std::runtime_error when the store cannot be written.
    void commit(std::uint64_t number);
    // `number` is free again (its run failed or was stopped).
    void release(std::uint64_t number);
    // `number` may be on a unit that was not seen to the end: never hand it out again.
    void markVoid(std::uint64_t number);
    // Numbers committed so far, and numbers void, in order.
    std::vector<std::uint64_t> committed();
    std::vector<std::uint64_t> voided();

    // Beside the script, named after it: job.txt gives job.serial.
    static std::string defaultPath(const std::string& script);
    const std::string& path() const { return path_; }

private:
    enum class State { Reserved, Committed, Void };
    struct Entry {
        State state = State::Reserved;
        pid_t pid = 0;
        std::string started;  // the holder's start time, while reserved
    };
    using Entries = std::map<std::uint64_t, Entry>;

    // Runs `change` on the replayed entries with the file locked, after marking void the
    // reservations whose holders are gone.
    void locked(const std::function<void(const Entries&)>& change);
    std::vector<std::uint64_t> numbers(State state);
    Entries replay();
    void append(const std::string& line);
    std::runtime_error failed(const std::string& what, int error) const;

    std::string path_;
    UniqueFd fd;
    std::uint64_t first;
    std::uint64_t last;
    pid_t pid;
    std::string started;  // this process's start time, so a reused pid is not taken for it
    off_t whole = 0;      // bytes of whole lines since the last replay
};
