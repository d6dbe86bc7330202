#pragma once
// A small tmpfs mounted for one test, so that a write meets a disk that is really full: fill()
// takes every free page, and the next write that needs one ends short with ENOSPC. Unmounted
// and removed when destroyed. Mounting needs the right to (root in the machine's namespace);
// without it `mounted()` is false and `why()` says why, for the test to skip.

#include <cstddef>
#include <string>

namespace support {

class SmallTmpfs {
public:
    explicit SmallTmpfs(size_t bytes = 64 * 1024);
    ~SmallTmpfs();
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

    bool mounted() const { return isMounted; }
    const std::string& why() const { return reason; }
    std::string file(const std::string& name) const { return dir + "/" + name; }

    // Fills the free space with one file; true when the disk is then full.
    bool fill();
    // Removes that file: the space is free again.
    void unfill();

private:
    std::string dir;
    bool isMounted = false;
    std::string reason;
};

}  // namespace support
