// One script line through the path a command takes before anything is sent: tokens, the
// number readers, and both families' builders. A runtime_error is a refusal and is fine;
// anything else escapes and is a finding, and so is a packet that says something other
// than the line.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "target/Family16bit.h"
#include "target/Family32bit.h"
#include "target/TargetInterface.h"
#include "util/Util.h"

namespace {

void finding(const char* what, const std::string& line) {
    std::fprintf(stderr, "%s: line of %zu bytes\n", what, line.size());
    std::abort();
}

template <typename F>
bool refused(F&& f) {
    try {
        f();
        return false;
    } catch (const std::runtime_error&) {
        return true;
    }
}

// An accepted number must read back from its own text: nothing of the text was dropped.
void checkNumbers(const Util& util, const std::string& token, const std::string& line) {
    uint32_t value = 0;
    if (!refused([&] { value = util.convertHexStringToUlong(token); })) {
        if (token.find('\0') != std::string::npos) finding("hex number with a NUL accepted", line);
        if (util.convertHexStringToUlong(util.convertUlongToString(value, true)) != value) {
            finding("hex number does not read back", line);
        }
    }
    if (!refused([&] { value = util.convertNumStringToUlong(token); })) {
        if (token.find('\0') != std::string::npos) finding("decimal with a NUL accepted", line);
        if (util.convertNumStringToUlong(std::to_string(value)) != value) {
            finding("decimal does not read back", line);
        }
    }
    refused([&] { util.convertHexStringToByte(token); });
}

uint32_t packetAddress24(const std::vector<uint8_t>& packet) {
    return packet[1] | (packet[2] << 8) | (static_cast<uint32_t>(packet[3]) << 16);
}

// The 16-bit builder may not send an address other than the one written.
void checkAddressSent(const Util& util, const CommandParams& command,
                      const std::vector<uint8_t>& packet, const std::string& line) {
    switch (command.command) {
        case Command::ERASE_SEGMENT:
        case Command::CRC_CHECK:
        case Command::SET_PC:
            break;
        default:
            return;
    }
    if (packet.size() < 4) finding("address packet too short", line);
    if (packetAddress24(packet) != util.convertHexStringToUlong(command.params.at(0))) {
        finding("16-bit packet carries another address", line);
    }
}

void runBuilders(Util& util, CommandParams& command, const std::string& line) {
    std::vector<std::unique_ptr<TargetInterface>> targets;
    targets.push_back(std::make_unique<Family16bit>(false, false, &util));
    targets.push_back(std::make_unique<Family16bit>(true, true, &util));
    targets.push_back(std::make_unique<Family32bit>(&util));

    // A block for the data commands, its address taken from the first parameter when it reads.
    DataBlock block;
    block.data.assign(line.begin(),
                      line.begin() + static_cast<long>(std::min<size_t>(line.size(), 8)));
    if (!command.params.empty()) {
        refused([&] { block.startAddress = util.convertHexStringToUlong(command.params[0]); });
    }
    uint32_t length = 0;
    if (command.params.size() > 1) {
        refused([&] { length = util.convertHexStringToUlong(command.params[1]); });
    }
    std::vector<uint8_t> custom(line.begin(), line.end());

    for (size_t i = 0; i < targets.size(); ++i) {
        TargetInterface& target = *targets[i];
        if (!refused([&] { target.selectCommand(&command); }) && i < 2) {
            checkAddressSent(util, command, *target.retPtrCommandBuffer(), line);
        }
        if (!refused([&] { target.selectRxCommand(&command, &block); }) && i < 2 &&
            (command.command == Command::RX_DATA_BLOCK ||
             command.command == Command::RX_DATA_BLOCK_FAST) &&
            packetAddress24(*target.retPtrCommandBuffer()) != block.startAddress) {
            finding("16-bit data packet carries another address", line);
        }
        refused([&] { target.selectTxCommand(&command, block.startAddress, length); });
        refused([&] { target.selectCustomCommand(&command, &custom); });
        target.retNumOfResponse(&command);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    Util util;
    if (util.isUnexecutedLine(line)) return 0;

    std::vector<std::string> tokens;
    if (refused([&] { tokens = util.getTokens(line); })) return 0;  // e.g. a quote left open
    std::vector<std::string> listed;
    refused([&] { util.getTokens(line, &listed); });
    if (tokens.empty()) return 0;

    CommandParams command;
    if (const std::optional<Command> word = util.commandOf(tokens[0])) {
        command.command = *word;
        command.params.assign(tokens.begin() + 1, tokens.end());
    } else {
        // No command word: let the first byte choose one, so every builder path is reached.
        command.command = static_cast<Command>(data[0] % util.ptrCommandsVector()->size());
        command.params = tokens;
    }
    for (const std::string& token : tokens) {
        checkNumbers(util, token, line);
        util.checkExistence(token, util.ptrUartBaudRateVector());
    }
    for (const std::string& token : listed) checkNumbers(util, token, line);
    for (size_t i = 0; i < command.params.size() && i < 4; ++i) {
        refused([&] { util.convertHexParameter(&command, i); });
        refused([&] { util.convertNumParameter(&command, i); });
    }
    runBuilders(util, command, line);
    return 0;
}
