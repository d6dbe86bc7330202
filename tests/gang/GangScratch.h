/*
 * Makes a unique folder under /tmp for one test, hands out paths inside it, and on destruction
 * deletes the files there before the folder itself. Tests write input and look at results by bare
 * name, so the object must outlive whatever still uses its paths.
 */
#pragma once
// A scratch folder for the gang's tests, removed with what the runs left in it.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/ReadFile.h"

class GangScratch {
public:
    GangScratch() {
        std::string pattern = "/tmp/trelvo-gang-XXXXXX";
        // mkdtemp overwrites the six X characters in place, so pattern holds the real path
        // afterwards.
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
    }
    ~GangScratch() {
        for (const auto& name : list()) unlink(file(name).c_str());
        rmdir(dir.c_str());
    }
    // A copy would remove the folder while the first object still uses it.
    GangScratch(const GangScratch&) = delete;
    GangScratch& operator=(const GangScratch&) = delete;

    std::string file(const std::string& name) const { return dir + "/" + name; }
    std::string write(const std::string& name, const std::string& content) const {
        // The temporary stream closes at the semicolon, so the content is in the file before the
        // path is returned.
        std::ofstream(file(name), std::ios::binary) << content;
        return file(name);
    }
    std::string read(const std::string& name) const { return readFile(file(name)); }
    // Names in the folder that begin with `prefix` and end with `suffix`, sorted.
    std::vector<std::string> list(const std::string& prefix = "",
                                  const std::string& suffix = "") const {
        std::vector<std::string> names;
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d)) {
                const std::string name = e->d_name;
                if (name == "." || name == ".." || name.rfind(prefix, 0) != 0) continue;
                // The size test comes first because the unsigned subtraction below would wrap for
                // a name shorter than the suffix.
                if (name.size() < suffix.size() ||
                    name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
                    continue;
                names.push_back(name);
            }
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::string dir;
};
