#include "stream/ScripterStream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <stdexcept>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/erase.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>

#include "stream/StrictStop.h"
#include "util/MessagePrefix.h"
#include "util/Util.h"

namespace {

const std::string HYPHEN_LINE = "---------------------------------------------------------";
const std::string PRODUCT_LINE = "PC software for BSL programming";
const std::string SCRIPT_BASE_SUFFIX = "/addition";  // stands for a file in the current directory

const std::string FILE_NOT_AVAILABLE = "File is not available/accessed by other program...";
const std::string FILE_TYPE_NOT_VALID = "File type is not valid for Trelvo!";
const std::string WRITE_FILE_FAILED = "File to write the file could not be created...";
const std::string WRONG_HEX = "[ERROR_MESSAGE]Wrong hexadecimal input:";
const std::string HEX_LINE_TOO_SHORT = "[ERROR_MESSAGE]Hex line is too short for its fields: ";
const std::string HEX_END_MISSING =
    "[ERROR_MESSAGE]Image file ends without its end-of-file record (01)!";
const std::string TXT_END_MISSING = "[ERROR_MESSAGE]Image file ends without its end mark (q)!";
const std::string CUSTOM_END_MISSING =
    "[ERROR_MESSAGE]Custom command file ends without its end mark (q)!";
const std::string HEX_END_OF_FILE_LINE = ":00000001FF";
const std::string HEX_EXTENDED_ADDRESS_HEAD = ":02000004";
const std::string HEX_BAD_CHECKSUM = "[ERROR_MESSAGE]Invalid check sum on the hex line!";
const std::string HEX_TRAILING_TEXT =
    "[ERROR_MESSAGE]Unexpected characters after the check sum on the hex line!";
const std::string HEX_END_RECORD_COUNT =
    "[ERROR_MESSAGE]End-of-file record (01) must have a byte count of 00!";
const std::string HEX_EXTENDED_RECORD_COUNT =
    "[ERROR_MESSAGE]Extended linear address record (04) must have a byte count of 02!";
const std::string UTF8_BOM = "\xEF\xBB\xBF";

constexpr uint32_t DUMP_BYTES_PER_LINE = 16;
constexpr uint32_t HEX_RECORD_BYTES = 16;
constexpr uint32_t PAGE_LAST_ADDRESS = 0xFFFF;
constexpr size_t HEX_MIN_LINE = 11;         // ":", count, address, type, checksum
constexpr uint32_t HEX_EXTENDED_COUNT = 2;  // bytes of an extended linear address

bool isSeparator(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool isHexText(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// Fixed-width fields of an Intel HEX line: hexadecimal digits only, no sign, no blanks.
uint32_t hexField(const std::string& line, size_t pos, size_t len) {
    std::string text = line.substr(pos, len);
    if (!isHexText(text)) {
        throw std::runtime_error(WRONG_HEX + text);
    }
    return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 16));
}

std::string withoutTrailingCr(std::string line) {
    while (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

std::vector<std::string> splitAtBlanks(const std::string& line) {
    std::vector<std::string> tokens;
    size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && isSeparator(line[pos])) {
            ++pos;
        }
        size_t end = pos;
        while (end < line.size() && !isSeparator(line[end])) {
            ++end;
        }
        if (end > pos) {
            tokens.push_back(line.substr(pos, end - pos));
        }
        pos = end;
    }
    return tokens;
}

std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : path) {
        if (c == '/' || c == '\\' || c == ',') {
            if (!part.empty()) {
                parts.push_back(part);
            }
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) {
        parts.push_back(part);
    }
    return parts;
}

std::string slashes(std::string name) {
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

// A packet size of 0 would never complete a block; treat it as no limit.
size_t packetLimit(uint16_t numOfDataPerPacket) {
    return numOfDataPerPacket == 0 ? std::numeric_limits<size_t>::max() : numOfDataPerPacket;
}

bool isEndMark(const std::string& token) { return token == "q" || token == "Q"; }

bool noColourWanted() {
    const char* value = std::getenv("NO_COLOR");
    return value != nullptr && *value != '\0';
}

}  // namespace

ScripterStream::ScripterStream(Util* util, bool cliMode)
    : util(util),
      cliMode(cliMode),
      console(*util, std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1, !noColourWanted()) {}

ScripterStream::~ScripterStream() {
    // The entry destroys the stream after a run-ending error: nothing may escape from here.
    try {
        console.progressEnd();
        dataFile.close();
        discardWriteFile();  // a dump still open here was cut short by the run's end
        closeLogFile();
    } catch (...) {}
}

// ---------------------------------------------------------------- script and banner

std::string ScripterStream::timeText() const {
    return boost::posix_time::to_simple_string(startTime);
}

boost::posix_time::ptime ScripterStream::retStartTime() const { return startTime; }

std::string ScripterStream::startScripter(const char* scriptName) {
    std::string currentDir;
    try {
        currentDir = boost::filesystem::current_path().string();
    } catch (const boost::filesystem::filesystem_error&) {
        throw std::runtime_error("[ERROR_MESSAGE]The current directory cannot be read!");
    }
    const std::string basePath = currentDir + SCRIPT_BASE_SUFFIX;
    startTime = boost::posix_time::second_clock::local_time();

    if (cliMode) {
        headerText = HYPHEN_LINE + "\n" + VERSION_LINE + "\n" + PRODUCT_LINE + "\n" + timeText() +
                     "\n" + HYPHEN_LINE + "\n";
        return basePath;
    }

    if (scriptName != nullptr) {
        filePath = scriptName;
    } else {
        writeLogFile("Enter the name of file script : ", false);
        std::string word;
        if (!(std::cin >> word)) {
            word.clear();  // input ended: no name, refused below
        }
        filePath = word;
    }
    const bool named = !filePath.empty();
    const std::string scriptPath = getThePathFile(slashes(filePath), basePath);

    startTime = boost::posix_time::second_clock::local_time();
    headerText = HYPHEN_LINE + "\n" + VERSION_LINE + "\n" + PRODUCT_LINE + "\n" + timeText() +
                 "\n" + HYPHEN_LINE + "\n" + "Input file script is : " + scriptPath + "\n";

    writeLogFile(HYPHEN_LINE, false);
    writeLogFile(VERSION_LINE, false);
    writeLogFile(PRODUCT_LINE, false);
    writeLogFile(timeText(), false);
    writeLogFile(HYPHEN_LINE, false);
    writeLogFile("Input file script is : " + scriptPath, false);

    if (!named || !openForReading(scriptFile, scriptPath, nullptr, nullptr)) {
        throw std::runtime_error("File Scripter is not available...");
    }
    this->scriptPath = scriptPath;
    return scriptPath;
}

bool ScripterStream::getLine() {
    if (!scriptFile.is_open() || !scriptFile.good()) {
        return false;
    }
    readBoundedLine(scriptFile, currentLine, scriptPath, nullptr);
    return true;
}

std::string ScripterStream::retStringCommand() const { return currentLine; }

void ScripterStream::closeScriptFile() { scriptFile.close(); }

bool ScripterStream::retCliMode() const { return cliMode; }

// ---------------------------------------------------------------- messages

void ScripterStream::writeLogFile(const std::string& message, bool indent) {
    console.write(message, indent);
    if (strict && console.kindOf(message) == Console::Kind::Error) {
        strict = false;
        throw StrictStop(message);
    }
}

void ScripterStream::setStrict(bool strict) { this->strict = strict; }

bool ScripterStream::retErrorLineWritten() const { return console.errorLineCount() != 0; }

unsigned ScripterStream::retErrorLineCount() const { return console.errorLineCount(); }

void ScripterStream::setEnQuiet(bool quiet) { console.setQuiet(quiet); }

bool ScripterStream::getEnQuiet() const { return console.quiet(); }

void ScripterStream::showHeaderFileStatus() { writeLogFile(headerText, false); }

// ---------------------------------------------------------------- buffer properties

void ScripterStream::setBufferProperties(uint16_t numOfDataPerPacket, uint16_t numOfHeader,
                                         uint16_t numberOfCheckSum, uint16_t crcSegmentSize) {
    this->numOfDataPerPacket = numOfDataPerPacket;
    this->numOfHeader = numOfHeader;
    this->numberOfCheckSum = numberOfCheckSum;
    this->crcSegmentSize = crcSegmentSize;
}

uint16_t ScripterStream::retNumOfDataPerPacket() const { return numOfDataPerPacket; }

uint16_t ScripterStream::retNumOfHeader() const { return numOfHeader; }

uint16_t ScripterStream::retNumberOfCheckSum() const { return numberOfCheckSum; }

uint16_t ScripterStream::retCrcSegmentSize() const { return crcSegmentSize; }

// ---------------------------------------------------------------- file names

std::string ScripterStream::getThePathFile(std::string fileName, std::string basePath) const {
    if (util->compareString(fileName.substr(0, 1), "/")) {
        return "/" + fileName;
    }
    const std::vector<std::string> base = splitPath(basePath);
    const long n = static_cast<long>(base.size());
    auto leadingBase = [&base](long count) {
        std::string text;
        for (long i = 0; i < count; ++i) {
            text += base[static_cast<size_t>(i)] + "/";
        }
        return text;
    };

    std::string body;
    if (util->compareString(fileName.substr(0, 3), "../")) {
        const std::vector<std::string> parts = splitPath(fileName);
        long k = 0;
        while (k < static_cast<long>(parts.size()) && parts[static_cast<size_t>(k)] == "..") {
            ++k;
        }
        body = leadingBase(n - k - 1);
        for (size_t i = static_cast<size_t>(k); i < parts.size(); ++i) {
            body += (i > static_cast<size_t>(k) ? "/" : "") + parts[i];
        }
    } else if (util->compareString(fileName.substr(0, 2), "./")) {
        body = leadingBase(n - 1) + fileName.substr(2);
    } else {
        body = leadingBase(n - 1) + fileName;
    }
    return "/" + body;
}

bool ScripterStream::openForReading(std::ifstream& stream, const std::string& path, uint64_t* size,
                                    uint64_t* consumed) const {
    stream.close();
    stream.clear();
    // Checked before opening: a FIFO would block in open, a directory never reaches
    // end-of-file and a device such as /dev/zero never ends.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    stream.open(path, std::ios::in | std::ios::binary);
    if (!stream.good()) {
        return false;
    }
    char head[3] = {};
    const std::streamsize got = stream.rdbuf()->sgetn(head, sizeof head);
    const bool bom = got == 3 && std::string(head, 3) == UTF8_BOM;
    if (!bom) {
        stream.rdbuf()->pubseekpos(0, std::ios::in);
    }
    if (size != nullptr) {
        *size = static_cast<uint64_t>(info.st_size);
    }
    if (consumed != nullptr) {
        *consumed = bom ? UTF8_BOM.size() : 0;
    }
    return stream.good();
}

bool ScripterStream::readBoundedLine(std::istream& in, std::string& line, const std::string& path,
                                     uint64_t* consumed) const {
    line.clear();
    if (!in.good()) {
        in.setstate(std::ios::failbit);
        return false;
    }
    std::streambuf* buffer = in.rdbuf();
    bool taken = false;
    for (;;) {
        const int c = buffer->sbumpc();
        if (c == std::char_traits<char>::eof()) {
            in.setstate(taken ? std::ios::eofbit : std::ios::eofbit | std::ios::failbit);
            return taken;
        }
        taken = true;
        if (consumed != nullptr) {
            ++*consumed;
        }
        if (c == '\n') {
            return true;
        }
        if (line.size() == MAX_LINE_BYTES) {
            line.clear();
            line.shrink_to_fit();
            throw std::runtime_error("[ERROR_MESSAGE]A line of " + path + " is longer than " +
                                     std::to_string(MAX_LINE_BYTES) + " bytes!");
        }
        line.push_back(static_cast<char>(c));
    }
}

// ---------------------------------------------------------------- image reading

void ScripterStream::initReadFile(std::string fileName, std::string basePath) {
    hexFile = util->hasEnding(fileName, ".hex");
    txtFile = util->hasEnding(fileName, ".txt");
    if (!hexFile && !txtFile) {
        throw std::runtime_error(FILE_TYPE_NOT_VALID);
    }
    filePath = getThePathFile(slashes(fileName), basePath);
    writeLogFile("Read Txt File  : " + filePath, true);

    segmentByteCount = 0;
    extendedAddress = 0;
    blockAddress = 0;
    newBlock = true;
    scripterReadStatus = 0;
    readLineStatus = 2;
    pendingLine.clear();
    pendingPos = 0;
    pendingBytes.clear();
    addressSeen = false;
    dataBlockRead.data.clear();

    if (!openForReading(dataFile, filePath, &dataFileSize, &dataFileConsumed)) {
        throw std::runtime_error(FILE_NOT_AVAILABLE);
    }
}

bool ScripterStream::isHexFile() const { return hexFile; }

bool ScripterStream::isTxtFile() const { return txtFile; }

uint32_t ScripterStream::retScripterReadStatus() const { return scripterReadStatus; }

uint32_t ScripterStream::retReadLineStatus() const { return readLineStatus; }

DataBlock* ScripterStream::retDataBlockRead() { return &dataBlockRead; }

void ScripterStream::clearDataBlock() {
    dataBlockRead.data.clear();
    scripterReadStatus = 0;
}

void ScripterStream::closeReadFile() { dataFile.close(); }

void ScripterStream::emitBlock() {
    dataBlockRead.startAddress = blockAddress;
    scripterReadStatus = 1;
}

void ScripterStream::getHexLineParams(const std::string& line, uint32_t offset) {
    lineCheckSum = 0;
    if (line.empty() || line[0] != ':') {
        throw std::runtime_error("[ERROR_MESSAGE]Start code of the Hex file is not present!");
    }
    if (line.size() < HEX_MIN_LINE) {
        throw std::runtime_error(HEX_LINE_TOO_SHORT + withoutTrailingCr(line));
    }
    recordByteCount = static_cast<uint16_t>(hexField(line, 1, 2));
    recordAddress = hexField(line, 3, 4);
    const std::string type = line.substr(7, 2);
    if (type != "00" && type != "01" && type != "04") {
        throw std::runtime_error("[ERROR_MESSAGE]Record type is not valid for the Scripter!");
    }
    const size_t checkSumPos = 9 + 2u * recordByteCount;
    if (line.size() < checkSumPos + 2) {
        throw std::runtime_error(HEX_LINE_TOO_SHORT + withoutTrailingCr(line));
    }
    if (line.find_first_not_of("\r\n", checkSumPos + 2) != std::string::npos) {
        throw std::runtime_error(HEX_TRAILING_TEXT);
    }
    // Every record's checksum is verified before any field is used, so a record whose type
    // or count was corrupted is refused rather than taken for another kind.
    lineCheckSum =
        recordByteCount + (recordAddress >> 8) + (recordAddress & 0xFF) + hexField(line, 7, 2);
    recordBytes.clear();
    for (size_t i = 0; i < recordByteCount; ++i) {
        const uint8_t byte = static_cast<uint8_t>(hexField(line, 9 + 2 * i, 2));
        recordBytes.push_back(byte);
        lineCheckSum += byte;
    }
    if (((lineCheckSum + hexField(line, checkSumPos, 2)) & 0xFF) != 0) {
        throw std::runtime_error(HEX_BAD_CHECKSUM);
    }

    if (type == "04") {
        if (recordByteCount != HEX_EXTENDED_COUNT) {
            throw std::runtime_error(HEX_EXTENDED_RECORD_COUNT);
        }
        readLineStatus = 1;
        extendedAddress = (static_cast<uint32_t>(recordBytes[0]) << 8) | recordBytes[1];
    } else if (type == "00") {
        readLineStatus = 2;
        const uint32_t fullAddress = (extendedAddress << 16) + recordAddress;
        if (fullAddress != blockAddress + offset) {
            newBlock = true;
        }
    } else {
        if (recordByteCount != 0) {
            throw std::runtime_error(HEX_END_RECORD_COUNT);
        }
        readLineStatus = 3;
        newBlock = false;
    }
}

void ScripterStream::takeHexRecord() {
    // A record longer than one packet is handed out in packet-sized pieces.
    std::vector<uint8_t>& data = dataBlockRead.data;
    const size_t limit = packetLimit(numOfDataPerPacket);
    const size_t room = data.size() < limit ? limit - data.size() : 0;
    const size_t taken = std::min(room, recordBytes.size());
    data.insert(data.end(), recordBytes.begin(), recordBytes.begin() + static_cast<long>(taken));
    pendingBytes.assign(recordBytes.begin() + static_cast<long>(taken), recordBytes.end());
}

void ScripterStream::readHexFile() {
    recordByteCount = 0;
    if (readLineStatus == 3) {
        return;  // the end record was read; nothing after it counts
    }
    std::vector<uint8_t>& data = dataBlockRead.data;
    const size_t limit = packetLimit(numOfDataPerPacket);

    if (!pendingBytes.empty()) {
        const size_t room = data.size() < limit ? limit - data.size() : 0;
        const size_t taken = std::min(room, pendingBytes.size());
        data.insert(data.end(), pendingBytes.begin(),
                    pendingBytes.begin() + static_cast<long>(taken));
        pendingBytes.erase(pendingBytes.begin(), pendingBytes.begin() + static_cast<long>(taken));
        if (data.size() >= limit) {
            emitBlock();
            blockAddress += static_cast<uint32_t>(data.size());
            newBlock = true;
            return;
        }
        newBlock = false;  // a contiguous record may join the rest of the long one
    } else if (!pendingLine.empty()) {
        std::string line;
        line.swap(pendingLine);
        getHexLineParams(line, static_cast<uint32_t>(data.size()));
        takeHexRecord();
        if (data.size() >= limit) {
            emitBlock();
            blockAddress += static_cast<uint32_t>(data.size());
            return;
        }
    }

    std::string line;
    if (!readBoundedLine(dataFile, line, filePath, &dataFileConsumed)) {
        throw std::runtime_error(HEX_END_MISSING);
    }
    getHexLineParams(line, static_cast<uint32_t>(data.size()));

    if (readLineStatus == 1) {
        newBlock = true;
        if (!data.empty()) {
            emitBlock();
        }
        return;
    }
    if (readLineStatus == 3) {
        dataFile.close();
        emitBlock();
        return;
    }
    const uint32_t fullAddress = (extendedAddress << 16) + recordAddress;
    if (newBlock) {
        newBlock = false;
        if (!data.empty()) {
            emitBlock();
            blockAddress = fullAddress;
            pendingLine = line;
            return;
        }
        blockAddress = fullAddress;
    } else if (!data.empty() && data.size() + recordByteCount > limit) {
        emitBlock();
        blockAddress = fullAddress;
        pendingLine = line;
        return;
    }
    takeHexRecord();
    if (data.size() >= limit) {
        emitBlock();
        newBlock = true;
        blockAddress += static_cast<uint32_t>(data.size());
    }
}

bool ScripterStream::nextToken(std::string& token) {
    while (pendingPos < pendingLine.size() && isSeparator(pendingLine[pendingPos])) {
        ++pendingPos;
    }
    if (pendingPos >= pendingLine.size()) {
        return false;
    }
    size_t end = pendingPos;
    while (end < pendingLine.size() && !isSeparator(pendingLine[end])) {
        ++end;
    }
    token = pendingLine.substr(pendingPos, end - pendingPos);
    pendingPos = end;
    return true;
}

void ScripterStream::readTxtFile() {
    if (readLineStatus == 3) {
        return;  // the end mark was read; nothing after it counts
    }
    if (pendingPos >= pendingLine.size()) {
        pendingLine.clear();
        pendingPos = 0;
        if (!readBoundedLine(dataFile, pendingLine, filePath, &dataFileConsumed)) {
            throw std::runtime_error(TXT_END_MISSING);
        }
    }
    std::vector<uint8_t>& data = dataBlockRead.data;
    const size_t limit = packetLimit(numOfDataPerPacket);
    std::string token;
    while (nextToken(token)) {
        if (token[0] == '@') {
            const uint32_t address = addressOfToken(token);
            readLineStatus = 0;
            blockAddress = address;
            addressSeen = true;
            if (!data.empty()) {
                scripterReadStatus = 1;
                return;
            }
            continue;
        }
        if (isEndMark(token)) {
            scripterReadStatus = 1;
            readLineStatus = 3;
            dataFile.close();
            pendingLine.clear();
            pendingPos = 0;
            return;
        }
        if (!addressSeen) {
            throw std::runtime_error(
                "[ERROR_MESSAGE]Data byte before the first address in the image file!");
        }
        const uint8_t byte = util->convertHexStringToByte(token);
        if (readLineStatus == 0) {
            readLineStatus = 2;
            dataBlockRead.startAddress = blockAddress;
        }
        data.push_back(byte);
        if (data.size() >= limit) {
            blockAddress = dataBlockRead.startAddress + static_cast<uint32_t>(data.size());
            readLineStatus = 0;
            scripterReadStatus = 1;
            return;
        }
    }
    pendingLine.clear();
    pendingPos = 0;
}

uint32_t ScripterStream::addressOfToken(const std::string& token) const {
    std::string digits = token.substr(1);
    if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits = digits.substr(2);
    }
    if (!isHexText(digits)) {
        throw std::runtime_error("[ERROR_MESSAGE]Address token without a hexadecimal number: " +
                                 token);
    }
    const size_t significant = digits.find_first_not_of('0');
    if (significant != std::string::npos && digits.size() - significant > 8) {
        throw std::runtime_error("[ERROR_MESSAGE]Address does not fit in 32 bits: " + token);
    }
    return static_cast<uint32_t>(std::strtoul(digits.c_str(), nullptr, 16));
}

// ---------------------------------------------------------------- verification image

void ScripterStream::getDataOfProgrammedMemory() {
    programmedMemory = ProgrammedMemory();
    segmentByteCount = 0;
    util->resetCrc();
    try {
        if (txtFile) {
            getDataOfProgrammedMemoryTxtFile();
        } else {
            getDataOfProgrammedMemoryHexFile();
        }
    } catch (...) {
        programmedMemory = ProgrammedMemory();
        dataFile.close();
        throw;
    }
}

ProgrammedMemory* ScripterStream::retProgrammedMemory() { return &programmedMemory; }

void ScripterStream::closeSegment(bool prefixedLength) {
    programmedMemory.lengths.push_back(
        util->convertUlongToString(segmentByteCount, prefixedLength));
    programmedMemory.crcs.push_back(util->convertUlongToString(util->retCrc(), false));
    segmentByteCount = 0;
    util->resetCrc();
}

void ScripterStream::getDataOfProgrammedMemoryHexFile() {
    // blockAddress is the start of the segment being counted.
    auto closeHexSegment = [this] {
        if (segmentByteCount != 0) {
            programmedMemory.startAddresses.push_back(
                util->convertUlongToString(blockAddress, false));
            closeSegment(false);
        }
    };
    std::string line;
    for (;;) {
        recordByteCount = 0;
        if (!readBoundedLine(dataFile, line, filePath, &dataFileConsumed)) {
            throw std::runtime_error(HEX_END_MISSING);
        }
        getHexLineParams(line, segmentByteCount);
        if (readLineStatus == 1) {
            newBlock = true;
            closeHexSegment();
            continue;
        }
        if (readLineStatus == 3) {
            dataFile.close();
            closeHexSegment();
            return;
        }
        if (newBlock) {
            newBlock = false;
            closeHexSegment();
            blockAddress = (extendedAddress << 16) + recordAddress;
        }
        if (recordByteCount == 0) {
            throw std::runtime_error("[ERROR_MESSAGE]Invalid number of bytes in Hex Line!");
        }
        for (uint8_t byte : recordBytes) {
            util->checkSumCalculate(byte);
        }
        segmentByteCount += recordByteCount;
        // Only an exact fit closes a segment; records that do not divide the size run on.
        if (segmentByteCount == crcSegmentSize) {
            closeHexSegment();
            newBlock = true;
        }
    }
}

void ScripterStream::getDataOfProgrammedMemoryTxtFile() {
    ProgrammedMemory& memory = programmedMemory;
    // A segment is open from its start entry until its length and CRC are appended; so an
    // end mark or address with no open segment adds nothing and the lists stay parallel.
    auto segmentOpen = [&memory] { return memory.startAddresses.size() > memory.lengths.size(); };
    std::string line;
    for (;;) {
        if (!readBoundedLine(dataFile, line, filePath, &dataFileConsumed)) {
            throw std::runtime_error(TXT_END_MISSING);
        }
        for (const std::string& token : splitAtBlanks(line)) {
            if (token[0] == '@') {
                const uint32_t address = addressOfToken(token);
                if (segmentOpen()) {
                    closeSegment(true);
                }
                memory.startAddresses.push_back(token.substr(1));
                blockAddress = address;
                continue;
            }
            if (isEndMark(token)) {
                if (segmentOpen()) {
                    closeSegment(true);
                }
                dataFile.close();
                return;
            }
            if (!segmentOpen()) {
                throw std::runtime_error(
                    "[ERROR_MESSAGE]Data byte before the first address in the image file!");
            }
            util->checkSumCalculate(util->convertHexStringToByte(token));
            ++segmentByteCount;
            if (segmentByteCount == crcSegmentSize) {
                closeSegment(true);
                blockAddress += crcSegmentSize;
                memory.startAddresses.push_back(util->convertUlongToString(blockAddress, false));
            }
        }
    }
}

// ---------------------------------------------------------------- memory dumps

void ScripterStream::initWriteFile(std::string fileName, std::string startAddress,
                                   std::string basePath) {
    initWriteFile(fileName, util->convertHexStringToUlong(startAddress), basePath);
}

void ScripterStream::initWriteFile(std::string fileName, uint32_t startAddress,
                                   std::string basePath) {
    discardWriteFile();  // an earlier dump never closed is not taken as finished
    hexFile = util->hasEnding(fileName, ".hex");
    txtFile = util->hasEnding(fileName, ".txt");
    if (!hexFile && !txtFile) {
        throw std::runtime_error(FILE_TYPE_NOT_VALID);
    }
    filePath = getThePathFile(slashes(fileName), basePath);
    writeLogFile("Write Txt File : " + filePath, true);

    dumpIsTxt = txtFile;
    bytesWritten = 0;
    hexDataLine.clear();
    hexOutLine.clear();
    if (!writeFile.open(filePath)) {
        throw std::runtime_error(WRITE_FILE_FAILED);
    }
    std::string out;
    if (dumpIsTxt) {
        out = "@" +
              boost::algorithm::to_upper_copy(util->convertUlongToString(startAddress, false)) +
              "\n";
    } else {
        writeRecordAddress = startAddress & 0xFFFF;
        writePage = static_cast<uint16_t>(startAddress >> 16);
        if (startAddress > PAGE_LAST_ADDRESS) {
            writeExtendedAddressRecord(out);
        }
    }
    writeFile.write(out);
}

std::vector<uint8_t> ScripterStream::cutAnswerPackets(const std::vector<uint8_t>* rxBuffer,
                                                      uint32_t count) const {
    std::vector<uint8_t> data;
    if (rxBuffer == nullptr) {
        return data;
    }
    const size_t total = std::min<size_t>(count, rxBuffer->size());
    const size_t packetLength =
        static_cast<size_t>(numOfDataPerPacket) + numOfHeader + numberOfCheckSum;
    if (packetLength == 0) {
        return data;
    }
    for (size_t start = 0; start < total; start += packetLength) {
        const size_t end = std::min(start + packetLength, total);
        const size_t dataStart = start + numOfHeader;
        if (end < numberOfCheckSum) {
            continue;
        }
        const size_t dataEnd = end - numberOfCheckSum;
        if (dataEnd > dataStart) {
            data.insert(data.end(), rxBuffer->begin() + static_cast<long>(dataStart),
                        rxBuffer->begin() + static_cast<long>(dataEnd));
        }
    }
    return data;
}

void ScripterStream::writeTxtFile(std::vector<uint8_t>* rxBuffer, uint32_t count) {
    writeTxtData(cutAnswerPackets(rxBuffer, count));
}

void ScripterStream::writeHexFile(std::vector<uint8_t>* rxBuffer, uint32_t count) {
    writeHexData(cutAnswerPackets(rxBuffer, count));
}

void ScripterStream::writeTxtData(const std::vector<uint8_t>& data) {
    if (!writeFile.isOpen()) {
        throw std::runtime_error(WRITE_FILE_FAILED);
    }
    std::string out;
    out.reserve(data.size() * 3);
    for (uint8_t byte : data) {
        out += util->fillInZero(util->convertByteToString(byte, false), 2);
        ++bytesWritten;
        out += bytesWritten % DUMP_BYTES_PER_LINE == 0 ? '\n' : ' ';
    }
    writeFile.write(out);
}

void ScripterStream::writeHexData(const std::vector<uint8_t>& data) {
    if (!writeFile.isOpen()) {
        throw std::runtime_error(WRITE_FILE_FAILED);
    }
    std::string out;
    for (uint8_t byte : data) {
        hexDataLine += util->fillInZero(util->convertByteToString(byte, false), 2);
        ++bytesWritten;
        const uint32_t bytesInLine = static_cast<uint32_t>(hexDataLine.size() / 2);
        if (writeRecordAddress + bytesInLine - 1 >= PAGE_LAST_ADDRESS) {
            writeHexDataRecord(out);
            writeRecordAddress = 0;
            ++writePage;
            writeExtendedAddressRecord(out);
        } else if (bytesInLine == HEX_RECORD_BYTES) {
            writeHexDataRecord(out);
            writeRecordAddress += HEX_RECORD_BYTES;
        }
    }
    writeFile.write(out);
}

void ScripterStream::writeHexDataRecord(std::string& out) {
    const uint8_t bytesInLine = static_cast<uint8_t>(hexDataLine.size() / 2);
    hexOutLine = ":" + util->convertByteToString(bytesInLine, false) +
                 util->fillInZero(util->convertUlongToString(writeRecordAddress, false), 4) + "00" +
                 hexDataLine;
    hexOutLine += calcAndConvCheckSumHexLine(hexOutLine);
    out += hexOutLine + '\n';
    hexDataLine.clear();
    hexOutLine.clear();
}

void ScripterStream::writeExtendedAddressRecord(std::string& out) {
    std::string line = HEX_EXTENDED_ADDRESS_HEAD +
                       util->fillInZero(util->convertUlongToString(writePage, false), 4);
    line += calcAndConvCheckSumHexLine(line);
    out += line + '\n';
}

void ScripterStream::closeWriteFile() { closeWriteFile(true); }

void ScripterStream::closeWriteFile(bool complete) {
    if (!writeFile.isOpen()) {
        return;
    }
    const bool incomplete = !complete || dumpIncomplete;
    std::string out;
    if (dumpIsTxt) {
        if (bytesWritten % DUMP_BYTES_PER_LINE != 0) {
            out += '\n';
        }
        if (!incomplete) {
            out += "q\n";
        }
    } else {
        if (!hexDataLine.empty()) {
            writeHexDataRecord(out);
            writeRecordAddress = 0;
        }
        if (!incomplete) {
            out += HEX_END_OF_FILE_LINE + '\n';
        }
    }
    const std::string path = writeFile.path();
    const uint32_t got = dumpBytesGot;
    const uint32_t wanted = dumpBytesWanted;
    const bool marked = dumpIncomplete;
    dumpIncomplete = false;
    dumpBytesWanted = 0;
    writeFile.write(out);
    writeFile.commit();
    if (incomplete) {
        // Last, so the file is in place whatever the message routine does.
        const std::string count = marked ? std::to_string(got) + " of " + std::to_string(wanted)
                                         : "only " + std::to_string(bytesWritten);
        writeLogFile(
            "[ERROR_MESSAGE]Dump " + path + " is incomplete: " + count + " bytes were read!", true);
    }
}

void ScripterStream::markDumpIncomplete(uint32_t got, uint32_t wanted) {
    if (!writeFile.isOpen()) {
        return;
    }
    dumpIncomplete = true;
    dumpBytesGot = got;
    dumpBytesWanted = wanted;
}

void ScripterStream::discardWriteFile() {
    writeFile.discard();
    dumpIncomplete = false;
    dumpBytesWanted = 0;
}

uint32_t ScripterStream::retBytesWritten() const { return bytesWritten; }

std::string ScripterStream::calcAndConvCheckSumHexLine(const std::string& line) {
    lineCheckSum = 0;
    if (line.size() % 2 == 0) {
        throw std::runtime_error("Hex Line is not valid, no check sum can be calculated!");
    }
    for (size_t pos = 1; pos + 1 < line.size(); pos += 2) {
        lineCheckSum += util->convertHexStringToByte(line.substr(pos, 2));
    }
    const uint8_t checkSum = static_cast<uint8_t>(0x100 - (lineCheckSum & 0xFF));
    return util->fillInZero(util->convertByteToString(checkSum, false), 2);
}

// ---------------------------------------------------------------- log, trace, speed

void ScripterStream::initLogTxtFile(bool enable, std::string baseName) {
    LogFile& log = console.log();
    log.setEnabled(enable);
    if (!enable) {
        return;
    }
    if (!log.open(log.nameFor(cliMode, baseName, startTime), headerText)) {
        throw std::runtime_error("Failed to create the log file...");
    }
}

void ScripterStream::setLogNameTag(std::string tag) { console.log().setNameTag(tag); }

std::string ScripterStream::retLogFilePath() const { return console.log().path(); }

// ---------------------------------------------------------------- progress

void ScripterStream::progressStart(const std::string& what, uint64_t total) {
    console.progressStart(what, total);
}

void ScripterStream::progressUpdate(uint64_t done) { console.progressUpdate(done); }

void ScripterStream::progressEnd() { console.progressEnd(); }

uint64_t ScripterStream::retReadFileSize() const { return dataFileSize; }

uint64_t ScripterStream::retReadFilePosition() const { return dataFileConsumed; }

void ScripterStream::closeLogFile() { console.log().close(); }

void ScripterStream::showVerbose(std::vector<uint8_t>* txBuffer, std::vector<uint8_t>* rxBuffer,
                                 uint32_t rxStart, uint32_t rxCount, bool enabled,
                                 uint32_t maskFrom, uint32_t maskCount) {
    if (enabled) {
        console.traceExchange(txBuffer, rxBuffer, rxStart, rxCount, maskFrom, maskCount);
    }
}

void ScripterStream::writeVerbose(std::vector<uint8_t>* buffer, uint32_t start, uint32_t count,
                                  uint8_t direction, uint32_t maskFrom, uint32_t maskCount) {
    console.traceBytes(buffer, start, count,
                       direction == 1 ? Console::Direction::Sent : Console::Direction::Received,
                       maskFrom, maskCount);
}

void ScripterStream::calcTransSpeed(double seconds, uint32_t bytes, bool isRead) {
    console.speedReport(seconds, bytes, isRead);
}

// ---------------------------------------------------------------- custom command file

void ScripterStream::initReadCustomCommand(std::string fileName, std::string basePath) {
    txtFile = util->hasEnding(fileName, ".txt");
    if (!txtFile) {
        throw std::runtime_error("File type is not valid for Custom Command!");
    }
    filePath = getThePathFile(slashes(fileName), basePath);
    writeLogFile("Read Txt File for custom command  : " + filePath, true);
    scripterReadStatus = 0;
    readLineStatus = 0;
    customCmdBuffer.clear();
    if (!openForReading(dataFile, filePath, &dataFileSize, &dataFileConsumed)) {
        throw std::runtime_error(FILE_NOT_AVAILABLE);
    }
}

void ScripterStream::readCustomCommand() {
    if (readLineStatus == 3) {
        return;  // the command is complete
    }
    std::string line;
    if (!readBoundedLine(dataFile, line, filePath, &dataFileConsumed)) {
        throw std::runtime_error(CUSTOM_END_MISSING);
    }
    for (const std::string& token : splitAtBlanks(line)) {
        if (isEndMark(token)) {
            dataFile.close();
            scripterReadStatus = 1;
            readLineStatus = 3;
            return;
        }
        customCmdBuffer.push_back(util->convertHexStringToByte(token));
        if (customCmdBuffer.size() >= packetLimit(numOfDataPerPacket)) {
            writeLogFile("Maximum buffer size  for custom command reached!", true);
            scripterReadStatus = 1;
            readLineStatus = 3;
            return;
        }
    }
}

std::vector<uint8_t>* ScripterStream::retPtrCustomCmdBuffer() { return &customCmdBuffer; }
