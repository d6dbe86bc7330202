#include "core/RunCheck.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "comm/UsbComm.h"
#include "core/CommandRunner.h"
#include "core/FactoryCommunication.h"
#include "core/FactoryTarget.h"
#include "core/Interpreter.h"
#include "core/ModeLine.h"
#include "stream/ImageFileName.h"
#include "stream/ScripterStream.h"
#include "util/DetailedError.h"

namespace {

// A binary's name without its "@ADDR"; a name of no image format as it is.
std::string fileOnly(const std::string& name) {
    try {
        return ImageFileName(name).file();
    } catch (const std::exception&) {
        return name;
    }
}

bool isPassword(Command command) {
    return command == Command::RX_PASSWORD || command == Command::RX_PASSWORD_32;
}

bool mentions(const RunCheck::Problem& problem, const std::string& text) {
    if (problem.message.find(text) != std::string::npos) return true;
    return std::any_of(problem.details.begin(), problem.details.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

std::string plainPath(std::string path) {
    while (path.compare(0, 2, "//") == 0) path.erase(0, 1);  // absolute names come doubled
    return path;
}

}  // namespace

RunCheck::RunCheck(ScripterStream& stream, Util& util, std::string basePath,
                   std::string deviceOverride, bool haveUnitData)
    : stream(stream),
      util(util),
      basePath(std::move(basePath)),
      deviceOverride(std::move(deviceOverride)),
      haveUnitData(haveUnitData) {}

RunCheck::~RunCheck() = default;

std::string RunCheck::atLine(unsigned number, const std::string& shownLine) {
    return "at line " + std::to_string(number) + ": " + shownLine;
}

void RunCheck::add(const std::exception& error, const std::string& where) {
    add(error.what(), DetailedError::detailsOf(error), where);
}

void RunCheck::add(const std::string& message, std::vector<std::string> details,
                   const std::string& where) {
    if (!where.empty()) details.push_back(where);
    found.push_back({message, std::move(details)});
}

void RunCheck::report() const {
    for (const Problem& problem : found) {
        stream.writeErrorLine(problem.message, true);
        for (const std::string& detail : problem.details) stream.writeErrorDetail(detail, true);
    }
}

void RunCheck::checkFileName(const CommandParams& command, const Util& util,
                             const std::string& line, const std::vector<Util::Token>& tokens) {
    try {
        CommandRunner::checkFileNameIsLast(command, util);
    } catch (const std::exception& error) {
        // The name as it stands in the line, from its first piece to the last token.
        const size_t first = *CommandRunner::fileIndexOf(command.command) + 1;
        std::string name = first < tokens.size()
                               ? line.substr(tokens[first].begin,
                                             tokens.back().end - tokens[first].begin)
                               : std::string();
        name.erase(std::remove(name.begin(), name.end(), '"'), name.end());
        throw DetailedError(error.what(),
                            {"A name with blanks, dashes or commas stands in double quotes: \"" +
                             name + "\""});
    }
}

void RunCheck::checkScript(const std::string& scriptPath) {
    unsigned lineNumber = 0;
    uint16_t commandCount = 0;
    stream.forEachScriptLine(scriptPath, [&](const std::string& line) {
        ++lineNumber;
        if (util.isUnexecutedLine(line)) return;
        const std::string where = atLine(lineNumber, util.shownLine(line));
        std::vector<Util::Token> tokens;
        try {
            tokens = util.commandTokensAt(line);
        } catch (const std::exception& error) {
            add(error, where);
            return;
        }
        if (tokens.empty()) return;
        if (tokens.size() > Interpreter::MAX_TOKENS_PER_LINE) {
            add("[ERROR_MESSAGE]A script line holds more than 255 tokens!", {}, where);
            return;
        }
        const std::optional<Command> word = util.commandOf(tokens[0].text);
        if (!word) {
            add("Command is invalid!", {}, where);
            return;
        }
        CommandParams command;
        command.command = *word;
        for (size_t i = 1; i < tokens.size(); ++i) command.params.push_back(tokens[i].text);
        if (commandCount < 2) ++commandCount;
        if (commandCount == 1 && command.command == Command::LOG) {
            commandCount = 0;
            return;
        }
        if (command.command == Command::MODE) {
            checkMode(command.params, where);
            return;
        }
        if (commandCount == 1) {
            add("Please configure the MODE command before starting the other commands!", {},
                where);
            return;
        }
        try {
            checkFileName(command, util, line, tokens);
        } catch (const std::exception& error) {
            add(error, where);
            return;
        }
        checkCommand(command, where);
    });
}

void RunCheck::checkMode(const std::vector<std::string>& tokens, const std::string& where) {
    try {
        const ModeLine line(tokens, util);
        const ModeParams settled =
            line.settle(connection.value_or(ModeParams()), deviceOverride, {}, {});
        connection = settled;
        builder = FactoryTarget().set(&*connection, &util);
        if (!line.refusedRate(settled.protocol).empty()) {
            add(line.refusedRateError(settled.protocol), {}, where);
        }
    } catch (const std::exception& error) {
        connection.reset();
        builder.reset();
        add(error, where);
    }
}

void RunCheck::checkCommand(const CommandParams& command, const std::string& where) {
    const size_t before = found.size();
    try {
        checkParameters(command);
    } catch (const std::exception& error) {
        add(error, where);
    }
    // A line already refused for its parameters is not read for its file as well.
    if (found.size() != before) return;
    try {
        checkFiles(command);
    } catch (const std::exception& error) {
        add(error, where);
        // Some refusals do not name their file; the line after them does.
        const std::optional<size_t> fileIndex = CommandRunner::fileIndexOf(command.command);
        if (fileIndex && *fileIndex < command.params.size()) {
            const std::string path =
                plainPath(stream.resolvedPath(fileOnly(command.params[*fileIndex]), basePath));
            Problem& problem = found.back();
            if (!mentions(problem, path)) {
                problem.details.insert(problem.details.end() - (where.empty() ? 0 : 1),
                                       "in " + path);
            }
        }
    }
}

void RunCheck::checkParameters(const CommandParams& given) {
    CommandParams command = given;
    const Command word = command.command;
    if (word == Command::VERBOSE) return;
    if (word == Command::DELAY) {
        util.convertNumParameter(&command, 0);
        return;
    }
    if (!connection) return;  // the MODE was refused: nothing else is known to refuse
    const ModeParams& mode = *connection;
    TargetInterface& target = *builder;
    if (word == Command::RX_UNIT_DATA) {
        const std::string refusal = CommandRunner::unitDataRefusal(command, haveUnitData, mode.family);
        if (!refusal.empty()) throw std::runtime_error(refusal);
        return;
    }
    if (word == Command::RX_DATA_BLOCK_CHANGED) {
        if (!CommandRunner::takesSegmentErase(mode.family)) {
            throw std::runtime_error(CommandRunner::NO_SEGMENT_ERASE);
        }
        util.retParameter(&command, 0);
        return;
    }
    if (word == Command::LOG) {
        try {
            target.selectCommand(&command);
        } catch (const std::exception& error) {
            throw DetailedError(error.what(), {Interpreter::LOG_AFTER_MODE});
        }
        return;
    }
    if (word == Command::CHANGE_BAUD_RATE) {
        util.convertNumParameter(&command, 0);
        if (!FactoryCommunication::layoutOf(mode.protocol).hasLineRate) {
            throw std::runtime_error(UsbComm::NO_RATE);
        }
    }
    if (util.isTxCommand(word)) {
        const uint32_t address = util.convertHexParameter(&command, 0);
        const uint32_t length = util.convertHexParameter(&command, 1);
        if (length > CommandRunner::MAX_READ_LENGTH) {
            throw std::runtime_error(CommandRunner::MAX_READ_LENGTH_TEXT);
        }
        const std::string& dump = util.retParameter(&command, 2);
        CommandRunner::checkReadRange(command, address, length, target, util);
        stream.checkDumpName(dump);
        return;
    }
    if (!util.isRxCommand(word)) {
        target.selectCommand(&command);
        return;
    }
    DataBlock empty;
    if (word == Command::JTAG_LOCK &&
        mode.family != Family::Flash && mode.family != Family::Fram) {
        throw std::runtime_error(CommandRunner::JTAG_FAMILY_REFUSAL);
    }
    if (word == Command::JTAG_PASSWORD && util.retPtrJtagLockPassword()->data.empty()) {
        throw std::runtime_error(CommandRunner::NO_JTAG_PASSWORD);
    }
    if (word == Command::CUSTOM_COMMAND) {
        std::vector<uint8_t> one{0};
        target.selectCustomCommand(&command, &one);
        return;
    }
    // Whether the family takes the command at all; the image's blocks are checked with its file.
    target.selectRxCommand(&command, &empty);
}

void RunCheck::checkFiles(const CommandParams& command) {
    const std::optional<size_t> fileIndex = CommandRunner::fileIndexOf(command.command);
    if (!fileIndex || command.params.size() <= *fileIndex) return;
    const std::string& name = command.params[*fileIndex];
    const std::string path = stream.resolvedPath(name, basePath);
    if (util.isTxCommand(command.command)) {
        written.insert(path);
        return;
    }
    if (written.count(path) != 0) return;
    if (command.command == Command::CUSTOM_COMMAND) {
        stream.checkCustomCommandFile(name, basePath);
        return;
    }
    // Each block as the family's builder would take it: an address it cannot carry is refused.
    CommandParams packet = command;
    if (connection && command.command == Command::RX_DATA_BLOCK_CHANGED) {
        packet.command = CommandRunner::dataBlockCommandOf(connection->family);
    }
    TargetInterface* target = builder.get();
    const uint16_t segmentSize = connection ? Interpreter::segmentSizeOf(connection->family) : 0;
    images[name] = stream.checkImageFile(
        name, basePath, isPassword(command.command),
        [&](const DataBlock& block) {
            if (target == nullptr) return;
            DataBlock copy = block;
            target->selectRxCommand(&packet, &copy);
        },
        segmentSize);
}

const ProgrammedMemory* RunCheck::verificationOf(const std::string& fileName) const {
    const auto image = images.find(fileName);
    return image == images.end() ? nullptr : &image->second;
}
