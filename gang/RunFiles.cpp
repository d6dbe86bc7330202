/*
 * Builds the names of a run's files from the script path, the device's base name and a given time,
 * without creating any file.
 */
#include "RunFiles.h"

#include <cstdio>

namespace {

const std::string SCRIPT_ENDING = ".txt";  // removed in this letter case only

}  // namespace

std::string RunFiles::deviceName(const std::string& device) {
    const size_t slash = device.find_last_of('/');
    // Without a slash the whole text is the name; with a slash at the end the name is empty.
    return slash == std::string::npos ? device : device.substr(slash + 1);
}

std::string RunFiles::stem(const std::string& script, const std::string& device) {
    std::string base = script;
    // Each search starts again at the front, so an ending that a removal forms goes too:
    // "a.t.txtxt" becomes "a.txt" and then "a". Folder names in the path are affected alike.
    for (size_t at; (at = base.find(SCRIPT_ENDING)) != std::string::npos;)
        base.erase(at, SCRIPT_ENDING.size());
    return base + "_" + deviceName(device);
}

std::string RunFiles::stamp(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    // Fixed names keep the stamp the same in every locale.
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
