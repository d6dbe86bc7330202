#pragma once

#include <ctime>
#include <string>

// Names of the files one run leaves beside its script. trelvo names its log
// <script without ".txt">_<device's file name>_<date>_<time>.log from its own start time;
// the run's console output gets the same name ending in .out.
class RunFiles {
public:
    // The device path's last component: /dev/ttyUSB3 gives ttyUSB3.
    static std::string deviceName(const std::string& device);
    // Script path with every ".txt" removed (that letter case only), "_", device name.
    static std::string stem(const std::string& script, const std::string& device);
    // Local date and time of `when` as trelvo writes them: 2024Mar07_090503.
    static std::string stamp(std::time_t when);
    static std::string outPath(const std::string& script, const std::string& device,
                               std::time_t when);
    static std::string logPath(const std::string& script, const std::string& device,
                               std::time_t when);
    // The log of a run started within [from, to], or "" when none exists.
    static std::string findLog(const std::string& script, const std::string& device,
                               std::time_t from, std::time_t to);
};
