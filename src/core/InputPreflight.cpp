#include "core/InputPreflight.h"

#include <optional>

#include "core/CommandRunner.h"
#include "stream/ImageFileName.h"
#include "stream/ScripterStream.h"
#include "util/Util.h"

namespace {

// A binary's name without its "@ADDR"; a name of no image format as it is.
std::string fileOnly(const std::string& name) {
    try {
        return ImageFileName(name).file();
    } catch (const std::exception&) {
        return name;
    }
}

}  // namespace

InputPreflight::InputPreflight(ScripterStream& stream, Util& util, std::string basePath)
    : stream(stream), util(util), basePath(std::move(basePath)) {}

void InputPreflight::check(const CommandParams& command) {
    const std::optional<size_t> fileIndex = CommandRunner::fileIndexOf(command.command);
    if (!fileIndex || command.params.size() <= *fileIndex) return;
    CommandRunner::checkFileNameIsLast(command, util);
    const std::string& name = command.params[*fileIndex];
    const std::string path = stream.resolvedPath(name, basePath);
    switch (command.command) {
        case Command::TX_DATA_BLOCK:
        case Command::TX_DATA_BLOCK_32:
            written.insert(path);
            return;
        default:
            break;
    }
    if (written.count(path) != 0) return;
    try {
        if (command.command == Command::CUSTOM_COMMAND) {
            stream.checkCustomCommandFile(name, basePath);
            return;
        }
        const bool password =
            command.command == Command::RX_PASSWORD || command.command == Command::RX_PASSWORD_32;
        stream.checkImageFile(name, basePath, password);
    } catch (const std::exception&) {
        // Some refusals do not name their file; the line the run shows before reading does.
        stream.writeLogFile("Read Txt File  : " + stream.resolvedPath(fileOnly(name), basePath),
                            true);
        throw;
    }
}

void InputPreflight::checkScript(const std::string& scriptPath) {
    stream.forEachScriptLine(scriptPath, [this](const std::string& line) {
        if (util.isUnexecutedLine(line)) return;
        const std::vector<std::string> tokens = util.commandTokens(line);
        if (tokens.empty()) return;
        // A line the run cannot take is refused by the run, on its own line.
        if (!util.checkExistence(tokens[0], util.ptrCommandsVector())) return;
        CommandParams command;
        command.command = static_cast<Command>(util.retNumToEnum());
        command.params.assign(tokens.begin() + 1, tokens.end());
        check(command);
    });
}
