#include "stream/DumpWriter.h"

#include <stdexcept>

#include <boost/algorithm/string/case_conv.hpp>

#include "util/HexDigits.h"
#include "util/Util.h"

namespace {

const std::string WRITE_FILE_FAILED = "File to write the file could not be created...";
const std::string END_OF_FILE_LINE = ":00000001FF";
const std::string EXTENDED_ADDRESS_HEAD = ":02000004";
const std::string PARTIAL_SUFFIX = ".partial";

constexpr uint32_t TEXT_BYTES_PER_LINE = 16;
constexpr uint32_t PAGE_LAST_ADDRESS = 0xFFFF;
constexpr uint8_t DATA_RECORD_TYPE = 0x00;
constexpr uint8_t EXTENDED_ADDRESS_COUNT = 2;
constexpr uint8_t EXTENDED_ADDRESS_TYPE = 0x04;

void appendUpper(std::string& out, uint8_t byte) {
    out += hex_digits::UPPER[byte >> 4];
    out += hex_digits::UPPER[byte & 0x0F];
}

// The two's complement of the low 8 bits of the record's byte sum.
uint8_t checkSumOf(uint32_t sum) { return static_cast<uint8_t>(0x100 - (sum & 0xFF)); }

}  // namespace

DumpWriter::DumpWriter(const Util& util) : util(util) {}

bool DumpWriter::open(const std::string& path, Format format, uint32_t startAddress) {
    // A dump still open is dropped, along with its incomplete mark, before the new one starts.
    discard();
    dumpFormat = format;
    written = 0;
    recordCount = 0;
    if (!file.open(path)) {
        return false;
    }
    std::string out;
    if (format == Format::Text) {
        out = "@" +
              boost::algorithm::to_upper_copy(util.convertUlongToString(startAddress, false)) +
              "\n";
    } else {
        recordAddress = startAddress & 0xFFFF;
        page = static_cast<uint16_t>(startAddress >> 16);
        // Below 0x10000 the upper half of the address is zero, which a HEX reader assumes, so no
        // extended record is needed.
        if (startAddress > PAGE_LAST_ADDRESS) {
            writeExtendedAddressRecord(out);
        }
    }
    file.write(out);
    return true;
}

bool DumpWriter::isOpen() const { return file.isOpen(); }

DumpWriter::Format DumpWriter::format() const { return dumpFormat; }

void DumpWriter::write(const std::vector<uint8_t>& data) {
    if (!file.isOpen()) {
        throw std::runtime_error(WRITE_FILE_FAILED);
    }
    std::string out;
    if (dumpFormat == Format::Text) {
        out.reserve(data.size() * 3);
        for (uint8_t byte : data) {
            appendUpper(out, byte);
            ++written;
            // The count runs across calls, so a line begun by one write is filled up by the next.
            out += written % TEXT_BYTES_PER_LINE == 0 ? '\n' : ' ';
        }
    } else {
        // A record of 16 bytes is 44 characters and its line end.
        out.reserve(data.size() * 3 + 64);
        for (uint8_t byte : data) {
            recordBytes[recordCount++] = byte;
            ++written;
            // Tested before the full-record case, because a record must not cross a 64 KiB page.
            // Starting at 0xFFF8, the eighth byte lies at 0xFFFF and closes a short record; a full
            // record from 0xFFF0 ends there too and also needs the new page.
            if (recordAddress + recordCount - 1 >= PAGE_LAST_ADDRESS) {
                writeDataRecord(out);
                recordAddress = 0;
                ++page;
                writeExtendedAddressRecord(out);
            } else if (recordCount == RECORD_BYTES) {
                writeDataRecord(out);
                recordAddress += RECORD_BYTES;
            }
        }
    }
    file.write(out);
}

// Writes the collected bytes as one record and empties the collection; moving recordAddress on is
// left to the caller. Bytes 01 02 at address 0x0010 sum to 0x15 with count and address, so the
// line is ":020010000102EB".
void DumpWriter::writeDataRecord(std::string& out) {
    const auto count = static_cast<uint8_t>(recordCount);
    const auto addressHigh = static_cast<uint8_t>(recordAddress >> 8);
    const auto addressLow = static_cast<uint8_t>(recordAddress);
    uint32_t sum = count + addressHigh + addressLow + DATA_RECORD_TYPE;
    out += ':';
    // The byte count in lower-case letters (0a), as the byte formatter writes it.
    out += hex_digits::LOWER[count >> 4];
    out += hex_digits::LOWER[count & 0x0F];
    appendUpper(out, addressHigh);
    appendUpper(out, addressLow);
    appendUpper(out, DATA_RECORD_TYPE);
    for (size_t i = 0; i < recordCount; ++i) {
        appendUpper(out, recordBytes[i]);
        sum += recordBytes[i];
    }
    appendUpper(out, checkSumOf(sum));
    out += '\n';
    recordCount = 0;
}

// Page 0x0800 gives 2 + 4 + 8 + 0 = 0x0E, hence checksum F2 and the line ":020000040800F2".
void DumpWriter::writeExtendedAddressRecord(std::string& out) {
    const auto high = static_cast<uint8_t>(page >> 8);
    const auto low = static_cast<uint8_t>(page);
    out += EXTENDED_ADDRESS_HEAD;
    appendUpper(out, high);
    appendUpper(out, low);
    appendUpper(out, checkSumOf(EXTENDED_ADDRESS_COUNT + EXTENDED_ADDRESS_TYPE + high + low));
    out += '\n';
}

void DumpWriter::markIncomplete(uint32_t got, uint32_t wanted) {
    if (!file.isOpen()) {
        return;
    }
    incomplete = true;
    incompleteReason = std::to_string(got) + " of " + std::to_string(wanted) + " bytes were read";
}

void DumpWriter::markUnverified() {
    if (!file.isOpen()) {
        return;
    }
    incomplete = true;
    unverified = true;
}

std::string DumpWriter::close(bool complete) {
    if (!file.isOpen()) {
        return "";
    }
    const bool cutShort = !complete || incomplete;
    std::string out;
    if (dumpFormat == Format::Text) {
        if (written % TEXT_BYTES_PER_LINE != 0) {
            out += '\n';
        }
        if (!cutShort) {
            out += "q\n";
        }
    } else {
        if (recordCount != 0) {
            writeDataRecord(out);
            recordAddress = 0;
        }
        if (!cutShort) {
            out += END_OF_FILE_LINE + '\n';
        }
    }
    std::string reason = incompleteReason;
    if (unverified) {
        reason = "the " + std::to_string(written) + " bytes read do not match the target's CRC";
    } else if (reason.empty()) {
        reason = "only " + std::to_string(written) + " bytes were read";
    }
    incomplete = false;
    unverified = false;
    incompleteReason.clear();
    file.write(out);
    if (!cutShort) {
        file.commit();
        return "";
    }
    // A good older dump of that name is worth more than the part of a new one.
    const std::string partialPath = file.path() + PARTIAL_SUFFIX;
    file.commitAs(partialPath);
    return "[ERROR_MESSAGE]Dump " + partialPath + " is incomplete: " + reason + "!";
}

void DumpWriter::discard() {
    file.discard();
    incomplete = false;
    unverified = false;
    incompleteReason.clear();
}

uint32_t DumpWriter::bytesWritten() const { return written; }

std::string DumpWriter::checkSumField(const std::string& line) const {
    // One leading character plus pairs of digits makes an odd length, so an even one, the empty
    // line included, is refused.
    if (line.size() % 2 == 0) {
        throw std::runtime_error("Hex Line is not valid, no check sum can be calculated!");
    }
    uint32_t sum = 0;
    // Skips the leading character, whatever it is. For ":020000040800" the pairs sum to 0x0E, and
    // the checksum is 0xF2.
    for (size_t pos = 1; pos + 1 < line.size(); pos += 2) {
        sum += util.convertHexStringToByte(line.substr(pos, 2));
    }
    const uint8_t checkSum = static_cast<uint8_t>(0x100 - (sum & 0xFF));
    return util.fillInZero(util.convertByteToString(checkSum, false), 2);
}
