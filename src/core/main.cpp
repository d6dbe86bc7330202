#include <memory>
#include <stdexcept>

#include "core/Interpreter.h"
#include "stream/ScripterStream.h"
#include "util/Util.h"

namespace {

// Script mode when the first argument ends in "txt", in any letter case.
bool isScriptName(int argc, char** argv, Util& util) {
    if (argc < 2) return true;
    const std::string first = argv[1];
    return first.size() > 3 && util.compareString(first.substr(first.size() - 3), "txt");
}

}  // namespace

int main(int argc, char** argv) {
    auto util = std::make_unique<Util>();
    auto stream = std::make_unique<ScripterStream>(util.get(), !isScriptName(argc, argv, *util));
    try {
        Interpreter interpreter(argc, argv, util.get(), stream.get());
    } catch (const std::exception& e) {
        stream->writeLogFile(e.what(), true);
    }
    stream.reset();  // closes its files; still uses util
    util.reset();
    return 0;
}
