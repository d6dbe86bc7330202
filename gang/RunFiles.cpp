/*
 * Builds the names of a run's files and claims names on disk without replacing anything. outPath
 * composes stem and stamp into an output name, while createNew and renameNew let the kernel check
 * and take a name in one step, so two processes cannot both win it.
 */
#include "RunFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

const std::string SCRIPT_ENDING = ".txt";  // removed in this letter case only
constexpr unsigned MAX_OTHER_NAMES = 1000;  // numbered names tried before giving up

}  // namespace

std::string RunFiles::deviceName(const std::string& device) {
    const size_t slash = device.find_last_of('/');
    return slash == std::string::npos ? device : device.substr(slash + 1);
}

std::string RunFiles::stem(const std::string& script, const std::string& device) {
    std::string base = script;
    // Searches from the start again after each removal, so an ending formed by joining the remains
    // goes too: "a.t.txtxt" becomes "a.txt" and then "a".
    for (size_t at; (at = base.find(SCRIPT_ENDING)) != std::string::npos;)
        base.erase(at, SCRIPT_ENDING.size());
    return base + "_" + deviceName(device);
}

std::string RunFiles::stamp(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[32];
    std::snprintf(text, sizeof text, "%04d%s%02d_%02d%02d%02d", local.tm_year + 1900,
                  MONTHS[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min,
                  local.tm_sec);
    return text;
}

std::string RunFiles::outPath(const std::string& script, const std::string& device,
                              std::time_t when) {
    return stem(script, device) + "_" + stamp(when) + ".out";
}

UniqueFd RunFiles::createNew(std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    // A dot before the last slash belongs to a directory: "run.d/log" gets its number at the end,
    // "run.d/log-2", while "a.out" gives "a-2.out".
    const size_t endingAt =
        dot != std::string::npos && (slash == std::string::npos || dot > slash) ? dot
                                                                                : path.size();
    const std::string head = path.substr(0, endingAt), ending = path.substr(endingAt);
    std::string name = path;
    for (unsigned n = 2;; ++n) {
        // O_EXCL: a link at the name, even one that leads nowhere, counts as taken.
        UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (fd.valid()) {
            path = name;
            return fd;
        }
        // Only a taken name is worth another try. The last one tried has "-1000" before its
        // ending, and on failure path keeps its old value.
        if (errno != EEXIST || n > MAX_OTHER_NAMES) return fd;
        name = head + "-" + std::to_string(n) + ending;
    }
}

bool RunFiles::renameNew(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // Other errors, a taken name among them, end here with `from` still in place.
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without that flag: a hard link, too, is never made over another name.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
}
