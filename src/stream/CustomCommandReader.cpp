/*
 * Collects a command by converting each token of each line to a byte. The end mark gives a whole
 * command, the limit a cut one, and running out of input an exception.
 */
#include "stream/CustomCommandReader.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "util/Util.h"

CustomCommandReader::CustomCommandReader(const Util& util) : util(util) {}

CustomCommandReader::Command CustomCommandReader::read(LineSource& lines,
                                                       uint16_t packetSize) const {
    // No limit becomes the largest size, so one comparison serves both cases. With a packet size
    // of 4, the fourth byte returns at once, marked as cut even if "q" comes next.
    const size_t limit = packetSize == 0 ? std::numeric_limits<size_t>::max() : packetSize;
    Command command;
    std::string line;
    for (;;) {
        if (!lines.next(line)) {
            throw std::runtime_error(
                "[ERROR_MESSAGE]Custom command file ends without its end mark (q)!");
        }
        for (const std::string& token : util.splitAt(line, " \t\r")) {
            if (token == "q" || token == "Q") {
                lines.close();
                return command;
            }
            command.bytes.push_back(util.convertHexStringToByte(token));
            if (command.bytes.size() >= limit) {
                command.cutAtLimit = true;
                return command;
            }
        }
    }
}
