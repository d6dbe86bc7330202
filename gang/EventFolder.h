#pragma once

#include <string>

#include "util/UniqueFd.h"

// A private temporary folder for the runs' event pipes, removed with them when destroyed.
class EventFolder {
public:
    EventFolder();  // throws std::runtime_error
    ~EventFolder();
    EventFolder(const EventFolder&) = delete;
    EventFolder& operator=(const EventFolder&) = delete;

    // Makes the pipe `name` in the folder and opens it for reading without blocking, before
    // a writer exists, so the writer's open does not wait. Throws std::runtime_error.
    UniqueFd openPipe(const std::string& name) const;
    std::string path(const std::string& name) const { return folder + "/" + name; }
    void remove(const std::string& name) const;

private:
    std::string folder;
};
