/*
 * Gives a run its access to files and console: it resolves names against the script's folder,
 * reads script, images and custom commands, writes memory dumps and keeps the log. An image goes
 * from initReadFile through readBlock until readLineStatus is 3; a dump goes from initWriteFile
 * through the write calls to closeWriteFile. Images, custom commands and dumps share the path and
 * type fields, so opening one overwrites what the last one set. imageKey and verificationKey tie
 * the verification lists to the image they came from. The checks at the end open inputs of their
 * own and leave those fields alone.
 */
#include "stream/ScripterStream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>

#include "stream/CustomCommandReader.h"
#include "stream/ImageFileName.h"
#include "stream/IntelHexParser.h"
#include "stream/RecordTap.h"
#include "util/DetailedError.h"
#include "util/QuotedInputError.h"
#include "util/UsageError.h"
#include "util/Util.h"

namespace {

const std::string HYPHEN_LINE = "---------------------------------------------------------";
const std::string PRODUCT_LINE = "PC software for BSL programming";
// getThePathFile drops the last part of its base as a file name. With this appended, the directory
// "/work" becomes "/work/addition", and names resolve inside "/work".
const std::string SCRIPT_BASE_SUFFIX = "/addition";  // stands for a file in the current directory

const std::string FILE_NOT_AVAILABLE = "File is not available/accessed by other program...";
const std::string FILE_TYPE_NOT_VALID = "File type is not valid for Trelvo!";
const std::string WRITE_FILE_FAILED = "File to write the file could not be created...";

// Slash, backslash and comma all separate, and empty parts vanish, so "/a//b" gives "a" and "b".
// The leading slash is lost with them; getThePathFile puts it back.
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

// Opens a regular file only: a FIFO would block in open, a directory never reaches
// end-of-file and a device such as /dev/zero never ends. Null when it cannot be read, with the
// system's reason in `reason`.
std::unique_ptr<std::istream> openRegularFile(const std::string& path, uint64_t* size,
                                              std::string* reason = nullptr) {
    // Notes the reason where the caller asked for one and returns the null that each refusal hands
    // back.
    const auto refuse = [reason](const std::string& why) {
        if (reason != nullptr) *reason = why;
        return nullptr;
    };
    struct stat info {};
    // stat follows links, so a link to a regular file is accepted.
    if (::stat(path.c_str(), &info) != 0) return refuse(std::strerror(errno));
    if (S_ISDIR(info.st_mode)) return refuse(std::strerror(EISDIR));
    if (!S_ISREG(info.st_mode)) return refuse("Not a regular file");
    // The stream is not bound to set errno, so it is cleared first; an old value would otherwise
    // be reported as the reason.
    errno = 0;
    auto stream = std::make_unique<std::ifstream>(path, std::ios::in | std::ios::binary);
    if (!stream->good()) {
        return refuse(errno != 0 ? std::strerror(errno) : "It cannot be opened");
    }
    *size = static_cast<uint64_t>(info.st_size);
    return stream;
}

// The file's path and why it cannot be read, for the line after the refusal.
std::vector<std::string> unreadable(const std::string& path, const std::string& reason) {
    std::string shown = path;
    while (shown.compare(0, 2, "//") == 0) shown.erase(0, 1);  // absolute names come doubled
    return {"Cannot read " + shown + ": " + reason};
}

// The same for a file a command reads: refused with the run's message when it cannot be read.
std::unique_ptr<std::istream> openInput(const std::string& path, uint64_t* size) {
    std::string reason;
    std::unique_ptr<std::istream> in = openRegularFile(path, size, &reason);
    if (in == nullptr) {
        throw DetailedError(FILE_NOT_AVAILABLE, unreadable(path, reason));
    }
    return in;
}

void checkCustomCommandName(const Util& util, const std::string& fileName) {
    if (!util.hasEnding(fileName, ".txt")) {
        throw DetailedError("File type is not valid for Custom Command!",
                            {"A custom command file's name ends in .txt: " + fileName});
    }
}

// "<folder>/rb.txt" with tag "ttyUSB3" is "<folder>/rb_ttyUSB3.txt": the tag goes before the
// ending (".txt" or ".hex", checked before), as it goes into the log's name.
std::string withNameTag(const std::string& path, const std::string& tag) {
    constexpr size_t ENDING_LENGTH = 4;
    // The length test also keeps the unsigned subtraction below from wrapping to a huge position.
    if (tag.empty() || path.size() < ENDING_LENGTH) {
        return path;
    }
    const size_t ending = path.size() - ENDING_LENGTH;
    return path.substr(0, ending) + "_" + tag + path.substr(ending);
}

// NO_COLOR counts when it holds at least one character; set but empty is the same as not set.
bool noColourWanted() {
    const char* value = std::getenv("NO_COLOR");
    return value != nullptr && *value != '\0';
}

}  // namespace

// `util` is dereferenced here, so it must not be null, and it must outlive the stream, which keeps
// the pointer. The terminal test is made on standard error, not on standard output.
ScripterStream::ScripterStream(Util* util, bool cliMode)
    : util(util),
      cliMode(cliMode),
      dump(*util),
      console(*util, std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1, !noColourWanted()) {}

ScripterStream::~ScripterStream() {
    // The entry destroys the stream after a run-ending error: nothing may escape from here.
    try {
        // The progress line goes first, so that a log failure reported by closeLogFile starts on a
        // clean line.
        console.progressEnd();
        closeReadFile();
        discardWriteFile();  // a dump still open here was cut short by the run's end
        closeLogFile();
    } catch (...) {}
}

// ---------------------------------------------------------------- script and banner

std::string ScripterStream::timeText() const {
    return boost::posix_time::to_simple_string(startTime);
}

boost::posix_time::ptime ScripterStream::retStartTime() const { return startTime; }

// Returns the path that later calls take as `basePath`: the script's own path, or in command-line
// mode a made-up file in the current directory. Also sets the start time and the header text,
// which initLogTxtFile needs for the log's name and banner.
std::string ScripterStream::startScripter(const char* scriptName) {
    std::string currentDir;
    try {
        currentDir = boost::filesystem::current_path().string();
    } catch (const boost::filesystem::filesystem_error&) {
        throw std::runtime_error("[ERROR_MESSAGE]The current directory cannot be read!");
    }
    const std::string basePath = currentDir + SCRIPT_BASE_SUFFIX;
    startTime = boost::posix_time::second_clock::local_time();

    // No script is opened in this mode, and the banner is stored but not written;
    // showHeaderFileStatus can write it.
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
        // Reads one word, so a name typed at the prompt ends at the first blank; one given as an
        // argument is taken whole.
        if (!(std::cin >> word)) {
            throw UsageError("[ERROR_MESSAGE]No script name: the input ended at the prompt!");
        }
        filePath = word;
    }
    const std::string scriptPath = getThePathFile(slashes(filePath), basePath);

    // Taken again, so that the time spent waiting at the prompt does not count towards the run.
    startTime = boost::posix_time::second_clock::local_time();
    headerText = HYPHEN_LINE + "\n" + VERSION_LINE + "\n" + PRODUCT_LINE + "\n" + timeText() +
                 "\n" + HYPHEN_LINE + "\n" + "Input file script is : " + scriptPath + "\n";

    writeLogFile(HYPHEN_LINE, false);
    writeLogFile(VERSION_LINE, false);
    writeLogFile(PRODUCT_LINE, false);
    writeLogFile(timeText(), false);
    writeLogFile(HYPHEN_LINE, false);
    writeLogFile("Input file script is : " + scriptPath, false);

    uint64_t size = 0;
    std::string reason;
    std::unique_ptr<std::istream> in = openRegularFile(scriptPath, &size, &reason);
    if (in == nullptr) {
        throw DetailedError("File Scripter is not available...", unreadable(scriptPath, reason));
    }
    scriptLines = std::make_unique<LineSource>(std::move(in), scriptPath);
    return scriptPath;
}

// Returns true for each line, including an empty one after a final newline: "a\nb" gives two
// lines, "a\nb\n" three. The result of next() is ignored for that reason; ended() decides, and it
// turns true once a read has met the end.
bool ScripterStream::getLine() {
    if (scriptLines == nullptr || scriptLines->ended()) {
        return false;
    }
    scriptLines->next(currentLine);  // the empty line after a last newline counts
    return true;
}

std::string ScripterStream::retStringCommand() const { return currentLine; }

void ScripterStream::closeScriptFile() {
    if (scriptLines != nullptr) {
        scriptLines->close();
    }
}

bool ScripterStream::retCliMode() const { return cliMode; }

// ---------------------------------------------------------------- messages

void ScripterStream::writeLogFile(const std::string& message, bool indent) {
    console.write(message, indent);
}

void ScripterStream::writeErrorLine(const std::string& message, bool indent) {
    console.writeError(message, indent);
}

void ScripterStream::writeErrorDetail(const std::string& message, bool indent) {
    console.writeDetail(message, indent);
}

void ScripterStream::writeUnlogged(const std::string& text) { console.writeUnlogged(text); }

std::string ScripterStream::takeLogFailure() { return console.takeShownLogFailure(); }

bool ScripterStream::retErrorLineWritten() const { return console.errorLineCount() != 0; }

unsigned ScripterStream::retErrorLineCount() const { return console.errorLineCount(); }

void ScripterStream::setEnQuiet(bool quiet) { console.setQuiet(quiet); }

void ScripterStream::setColour(bool wanted) { console.setColour(wanted); }

bool ScripterStream::getEnQuiet() const { return console.quiet(); }

void ScripterStream::showHeaderFileStatus() { writeLogFile(headerText, false); }

// ---------------------------------------------------------------- buffer properties

void ScripterStream::setBufferProperties(uint16_t numOfDataPerPacket, uint16_t numOfHeader,
                                         uint16_t numberOfCheckSum, uint16_t crcSegmentSize) {
    this->numOfDataPerPacket = numOfDataPerPacket;
    this->numOfHeader = numOfHeader;
    this->numberOfCheckSum = numberOfCheckSum;
    this->crcSegmentSize = crcSegmentSize;
    // An image that is already open takes the new packet size too; one opened later gets it from
    // the field in openImage.
    if (reader != nullptr) {
        reader->setPacketSize(numOfDataPerPacket);
    }
}

uint16_t ScripterStream::retNumOfDataPerPacket() const { return numOfDataPerPacket; }

uint16_t ScripterStream::retNumOfHeader() const { return numOfHeader; }

uint16_t ScripterStream::retNumberOfCheckSum() const { return numberOfCheckSum; }

uint16_t ScripterStream::retCrcSegmentSize() const { return crcSegmentSize; }

// ---------------------------------------------------------------- file names

std::string ScripterStream::getThePathFile(std::string fileName, std::string basePath) const {
    // An absolute name comes back with its slash doubled, "/a/b.txt" as "//a/b.txt". taggedDumps
    // is keyed by paths in this form, so a lookup must use a path made here as well.
    if (util->compareString(fileName.substr(0, 1), "/")) {
        return "/" + fileName;
    }
    const std::vector<std::string> base = splitPath(basePath);
    // Signed on purpose: with more ".." than folders the count below turns negative, leadingBase
    // then adds nothing and the name starts at the root.
    const long n = static_cast<long>(base.size());
    auto leadingBase = [&base](long count) {
        std::string text;
        for (long i = 0; i < count; ++i) {
            text += base[static_cast<size_t>(i)] + "/";
        }
        return text;
    };

    std::string body;
    // With base "/work/scripts/run.txt" (n = 3) and "../img/a.hex" (k = 1), leadingBase(1) gives
    // "work/" and the result is "/work/img/a.hex". Only the leading ".." parts are resolved; a
    // later one stays in the path for the system to follow.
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
        // n - 1 leaves out the base's own file name: "./a.hex" beside "/work/scripts/run.txt"
        // becomes "/work/scripts/a.hex".
        body = leadingBase(n - 1) + fileName.substr(2);
    } else {
        body = leadingBase(n - 1) + fileName;
    }
    return "/" + body;
}

// ---------------------------------------------------------------- image reading

void ScripterStream::initReadFile(std::string fileName, std::string basePath, bool told) {
    const ImageFileName image(fileName);
    txtFile = image.format() == ImageFormat::TextImage;
    // True for each format other than the text image, so it does not prove that the file is Intel
    // HEX.
    hexFile = !txtFile;
    filePath = dumpOrFile(getThePathFile(slashes(image.file()), basePath));
    if (told) writeLogFile("Read Txt File  : " + filePath, true);

    scripterReadStatus = 0;
    // 2 stands for more blocks to come and 3 for a complete image. readBlock does nothing at 3, so
    // without this reset a second image would never be read.
    readLineStatus = 2;
    dataBlockRead.data.clear();
    // Both readers go before the new file is opened: if that throws, no earlier image can be read
    // by mistake, and imageReader() reports that none is open.
    reader.reset();
    customLines.reset();
    reader = openImage(image, filePath, &dataFileSize);
    imagePath = filePath;
    imageLoadAddress = image.loadAddress();
    // Set once the image is open; retVerificationOfOpenImage compares it with the key of the
    // verification lists.
    imageKey = keyOf(image, basePath);
}

std::string ScripterStream::keyOf(const ImageFileName& image, const std::string& basePath) const {
    // The load address is part of the key, because the same file placed elsewhere has other
    // verification entries: "/img/a.bin" at 0x1000 gives "/img/a.bin@4096".
    return resolvedPath(image.file(), basePath) + "@" + std::to_string(image.loadAddress());
}

std::unique_ptr<ImageReader> ScripterStream::openImage(const ImageFileName& image,
                                                       const std::string& path,
                                                       uint64_t* size) const {
    return ImageReader::open(image.format(), openInput(path, size), path, *util, numOfDataPerPacket,
                             image.loadAddress());
}

// A script names a dump without the tag. After "rb.txt" was dumped with tag "ttyUSB3", reading
// "rb.txt" again in the run opens "rb_ttyUSB3.txt"; a path that was not dumped stays as it is.
std::string ScripterStream::dumpOrFile(const std::string& path) const {
    const auto tagged = taggedDumps.find(path);
    return tagged == taggedDumps.end() ? path : tagged->second;
}

std::string ScripterStream::retImagePath() const { return reader == nullptr ? "" : imagePath; }

bool ScripterStream::retProgressShown() const { return console.progressShown(); }

// Takes the total from the verification lists when they belong to the open image and otherwise
// counts it in a second reading of the file. The result is 0 when no image was opened or the file
// cannot be opened again.
uint64_t ScripterStream::retImageDataBytes() const {
    if (reader == nullptr) {
        return 0;
    }
    // The image was summed up for its verification already: its segments hold every byte.
    if (!verificationKey.empty() && verificationKey == imageKey) return verification.dataBytes();
    uint64_t size = 0;
    std::unique_ptr<std::istream> in = openRegularFile(imagePath, &size);
    if (in == nullptr) {
        return 0;
    }
    // A pass of its own: the open reader stays where it is, and a refusal is left to it.
    uint64_t dataBytes = 0;
    try {
        std::unique_ptr<ImageParser> records = ImageParser::create(
            reader->format(), std::move(in), imagePath, *util, imageLoadAddress);
        ImageRecord record;
        while (records->next(record)) {
            // Address breaks come through here too; they carry no bytes and add nothing.
            dataBytes += record.bytes.size();
        }
    } catch (const std::exception&) {
        // the bytes before the refusal are all that will be sent
    }
    return dataBytes;
}

// Turns a read without an earlier initReadFile into a message for the user instead of a null
// access.
ImageReader& ScripterStream::imageReader() {
    if (reader == nullptr) {
        throw std::runtime_error("[ERROR_MESSAGE]No image file is open!");
    }
    return *reader;
}

bool ScripterStream::isHexFile() const { return hexFile; }

bool ScripterStream::isTxtFile() const { return txtFile; }

uint32_t ScripterStream::retScripterReadStatus() const { return scripterReadStatus; }

uint32_t ScripterStream::retReadLineStatus() const { return readLineStatus; }

// Points to the member itself, so the pointer stays good while the next readBlock replaces the
// contents.
DataBlock* ScripterStream::retDataBlockRead() { return &dataBlockRead; }

void ScripterStream::clearDataBlock() {
    dataBlockRead.data.clear();
    scripterReadStatus = 0;
}

// Closes the inputs but keeps the objects, so the image path and the bytes consumed can still be
// asked for afterwards.
void ScripterStream::closeReadFile() {
    if (reader != nullptr) {
        reader->close();
    }
    if (customLines != nullptr) {
        customLines->close();
    }
}

// Checks one line and keeps just its kind in readLineStatus: 1 for an address record, 3 for the
// end record, 2 for data and start addresses. The decoded bytes are thrown away, and a line that
// is refused throws before the status changes.
void ScripterStream::getHexLineParams(const std::string& line, uint32_t /*offset*/) {
    IntelHexParser::Line record;
    IntelHexParser::parseLine(line, record);
    switch (record.type) {
        case IntelHexParser::EXTENDED_LINEAR_ADDRESS_RECORD:
        case IntelHexParser::EXTENDED_SEGMENT_ADDRESS_RECORD:
            readLineStatus = 1;
            break;
        case IntelHexParser::END_OF_FILE_RECORD:
            readLineStatus = 3;
            break;
        default:
            readLineStatus = 2;
    }
}

void ScripterStream::readHexFile() { readBlock(); }

void ScripterStream::readTxtFile() { readBlock(); }

void ScripterStream::readBlock() {
    if (readLineStatus == 3) {
        return;  // the image is complete; nothing after its end counts
    }
    if (imageReader().next(dataBlockRead)) {
        // The last block can come with status 3 at once, so a caller has to use the block before
        // it stops on the status.
        readLineStatus = reader->finished() ? 3 : 2;
    } else {
        readLineStatus = 3;  // with an empty block: nothing more to send
    }
    // Says that a read took place, even when the block is empty. The early return above leaves it
    // as it was, for instance at 0 after clearDataBlock.
    scripterReadStatus = 1;
}

// ---------------------------------------------------------------- verification image

void ScripterStream::getDataOfProgrammedMemory() {
    // Lists and key are emptied before anything can throw. A failed build then leaves no key, so
    // its partial lists are not taken for those of the open image.
    verification.lists() = ProgrammedMemory();  // also when no image is open
    verificationKey.clear();
    try {
        // The records come from the open reader itself, not from a second reading as in
        // retImageDataBytes.
        verification.build(imageReader().records(), crcSegmentSize);
    } catch (...) {
        closeReadFile();
        throw;
    }
    verificationKey = imageKey;
}

// Takes over lists made earlier, such as those checkImageFile returns, without opening the image.
// The key is formed as in initReadFile, so opening the same file at the same load address later
// finds them valid.
void ScripterStream::useProgrammedMemory(const ProgrammedMemory& memory,
                                         const std::string& fileName,
                                         const std::string& basePath) {
    const ImageFileName image(fileName);
    // The line of the reading it stands for, which a check before the run made.
    writeLogFile("Read Txt File  : " + resolvedPath(image.file(), basePath), true);
    verification.lists() = memory;
    verificationKey = keyOf(image, basePath);
}

ProgrammedMemory* ScripterStream::retProgrammedMemory() { return &verification.lists(); }

bool ScripterStream::retVerificationOfOpenImage() const {
    // The test for empty matters: before an image is opened both keys are empty and would compare
    // equal.
    return !verificationKey.empty() && verificationKey == imageKey;
}

// ---------------------------------------------------------------- memory dumps

void ScripterStream::initWriteFile(std::string fileName, std::string startAddress,
                                   std::string basePath) {
    initWriteFile(fileName, util->convertHexStringToUlong(startAddress), basePath);
}

void ScripterStream::initWriteFile(std::string fileName, uint32_t startAddress,
                                   std::string basePath) {
    dump.discard();  // an earlier dump never closed is not taken as finished
    checkDumpName(fileName);
    // checkDumpName let just these two endings through, so one of the two flags is set, and a name
    // that is not text means Intel HEX below.
    hexFile = util->hasEnding(fileName, ".hex");
    txtFile = util->hasEnding(fileName, ".txt");
    const std::string untagged = getThePathFile(slashes(fileName), basePath);
    filePath = withNameTag(untagged, console.log().nameTag());
    // Remembered so that dumpOrFile leads a later read of the script's name to the tagged file.
    if (filePath != untagged) taggedDumps[untagged] = filePath;
    writeLogFile("Write Txt File : " + filePath, true);
    const DumpWriter::Format format =
        txtFile ? DumpWriter::Format::Text : DumpWriter::Format::IntelHex;
    if (!dump.open(filePath, format, startAddress)) {
        throw std::runtime_error(WRITE_FILE_FAILED);
    }
}

void ScripterStream::checkDumpName(const std::string& fileName) const {
    if (!util->hasEnding(fileName, ".hex") && !util->hasEnding(fileName, ".txt")) {
        throw DetailedError(FILE_TYPE_NOT_VALID,
                            {"A memory dump's name ends in .txt or .hex: " + fileName});
    }
}

// Strips header and checksum from each packet of an answer and joins the data. With 2 header, 4
// data and 1 checksum bytes a packet is 7 long; 11 bytes give bytes 2 to 5 of the first packet
// and, as the second ends early at 11, just byte 9 of it.
std::vector<uint8_t> ScripterStream::cutAnswerPackets(const std::vector<uint8_t>* rxBuffer,
                                                      uint32_t count) const {
    std::vector<uint8_t> data;
    if (rxBuffer == nullptr) {
        return data;
    }
    // The claimed count is held to what the buffer has, so the iterators below stay inside it.
    const size_t total = std::min<size_t>(count, rxBuffer->size());
    const size_t packetLength =
        static_cast<size_t>(numOfDataPerPacket) + numOfHeader + numberOfCheckSum;
    // With all three sizes at zero `start` would never advance and the loop would not end.
    if (packetLength == 0) {
        return data;
    }
    for (size_t start = 0; start < total; start += packetLength) {
        const size_t end = std::min(start + packetLength, total);
        const size_t dataStart = start + numOfHeader;
        // Keeps the unsigned subtraction below from wrapping when fewer bytes arrived than a
        // checksum takes, such as 1 byte with a 2-byte checksum.
        if (end < numberOfCheckSum) {
            continue;
        }
        const size_t dataEnd = end - numberOfCheckSum;
        // A short last packet may hold no more than header and checksum; it then adds nothing.
        if (dataEnd > dataStart) {
            data.insert(data.end(), rxBuffer->begin() + static_cast<long>(dataStart),
                        rxBuffer->begin() + static_cast<long>(dataEnd));
        }
    }
    return data;
}

// The format was fixed when initWriteFile opened the dump, so the text and hex calls do the same
// and the name of the call does not choose it.
void ScripterStream::writeTxtFile(std::vector<uint8_t>* rxBuffer, uint32_t count) {
    dump.write(cutAnswerPackets(rxBuffer, count));
}

void ScripterStream::writeHexFile(std::vector<uint8_t>* rxBuffer, uint32_t count) {
    dump.write(cutAnswerPackets(rxBuffer, count));
}

void ScripterStream::writeTxtData(const std::vector<uint8_t>& data) { dump.write(data); }

void ScripterStream::writeHexData(const std::vector<uint8_t>& data) { dump.write(data); }

void ScripterStream::writeDumpData(const std::vector<uint8_t>& data) { dump.write(data); }

void ScripterStream::closeWriteFile() { closeWriteFile(true); }

void ScripterStream::closeWriteFile(bool complete) {
    const std::string errorLine = dump.close(complete);
    if (!errorLine.empty()) {
        writeLogFile(errorLine, true);  // the dump is in place whatever this line leads to
    }
}

// Finishes the dump like closeWriteFile, but leaves it to the caller to show the error line, which
// is empty when there is none.
std::string ScripterStream::closeDumpFile() { return dump.close(true); }

void ScripterStream::markDumpIncomplete(uint32_t got, uint32_t wanted) {
    dump.markIncomplete(got, wanted);
}

void ScripterStream::markDumpUnverified() { dump.markUnverified(); }

void ScripterStream::discardWriteFile() { dump.discard(); }

uint32_t ScripterStream::retBytesWritten() const { return dump.bytesWritten(); }

std::string ScripterStream::calcAndConvCheckSumHexLine(const std::string& line) {
    return dump.checkSumField(line);
}

// ---------------------------------------------------------------- log, trace, speed

void ScripterStream::initLogTxtFile(bool enable, std::string baseName) {
    // Needs startScripter before it, which sets the start time for the name and the header text
    // for the banner. Disabling returns early and leaves a log that is open as it is.
    LogFile& log = console.log();
    log.setEnabled(enable);
    if (!enable) {
        return;
    }
    if (!log.open(log.nameFor(cliMode, baseName, startTime), headerText)) {
        throw std::runtime_error("Failed to create the log file...");
    }
    console.reportLogFailure();  // a log that takes not even its banner is named at once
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

uint64_t ScripterStream::retReadFilePosition() const {
    // At most one of the two inputs exists, since opening an image or a custom command file drops
    // both first.
    if (reader != nullptr) {
        return reader->bytesConsumed();
    }
    return customLines == nullptr ? 0 : customLines->consumed();
}

void ScripterStream::closeLogFile() {
    // Closed first and reported after, because the last flush may be the one that fails.
    console.log().close();
    console.reportLogFailure();
}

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
    // The name is checked before any field changes, so a wrong ending leaves an open image usable.
    checkCustomCommandName(*util, fileName);
    txtFile = true;
    filePath = getThePathFile(slashes(fileName), basePath);
    writeLogFile("Read Txt File for custom command  : " + filePath, true);
    scripterReadStatus = 0;
    readLineStatus = 0;
    customCmdBuffer.clear();
    // Makes the next readCustomCommandPacket parse the new file instead of returning the bytes of
    // the one before.
    customRead = false;
    reader.reset();
    customLines.reset();
    customLines = std::make_unique<LineSource>(openInput(filePath, &dataFileSize), filePath);
}

// Parses the file on the first call and returns a copy of the kept bytes on later ones. The packet
// size at that first call is the limit, so setBufferProperties has to come before it.
std::vector<uint8_t> ScripterStream::readCustomCommandPacket() {
    if (customLines == nullptr) {
        throw std::runtime_error("[ERROR_MESSAGE]No custom command file is open!");
    }
    if (!customRead) {
        CustomCommandReader::Command command =
            CustomCommandReader(*util).read(*customLines, numOfDataPerPacket);
        customCmdBuffer.swap(command.bytes);
        // Set after the read has succeeded: a file that is refused is not remembered as an empty
        // command.
        customRead = true;
        if (command.cutAtLimit) {
            writeLogFile("Maximum buffer size  for custom command reached!", true);
        }
    }
    return customCmdBuffer;
}

// Fills the buffer that retPtrCustomCmdBuffer points to. The whole command comes in one go, so the
// status moves straight to 3 and a further call does nothing.
void ScripterStream::readCustomCommand() {
    if (readLineStatus == 3) {
        return;  // the command is complete
    }
    readCustomCommandPacket();
    scripterReadStatus = 1;
    readLineStatus = 3;
}

std::vector<uint8_t>* ScripterStream::retPtrCustomCmdBuffer() { return &customCmdBuffer; }

// ---------------------------------------------------------------- checks before a run

std::string ScripterStream::resolvedPath(const std::string& fileName,
                                         const std::string& basePath) const {
    return dumpOrFile(getThePathFile(slashes(fileName), basePath));
}

ProgrammedMemory ScripterStream::checkImageFile(const std::string& fileName,
                                                const std::string& basePath, bool password,
                                                const std::function<void(const DataBlock&)>& visit,
                                                uint16_t segmentSize) const {
    const ImageFileName name(fileName);
    uint64_t size = 0;
    const std::string path = resolvedPath(name.file(), basePath);
    std::unique_ptr<ImageParser> records = ImageParser::create(
        name.format(), openInput(path, &size), path, *util, name.loadAddress());
    // An image is also summed up for its verification, in the same reading: what that refuses
    // is refused here too. A password file is no image.
    VerificationImage entries;
    // A segment size of 0 stands for the one set by setBufferProperties.
    entries.start(name.format(), segmentSize != 0 ? segmentSize : crcSegmentSize);
    if (!password) {
        // The callback holds a reference to `entries`, which is declared before the reader that
        // ends up owning this tap and so is destroyed after it.
        records = std::make_unique<RecordTap>(
            std::move(records), [&entries](const ImageRecord& record) { entries.add(record); });
    }
    ImageReader image(std::move(records), numOfDataPerPacket);
    DataBlock block;
    try {
        // Pulling the blocks is what drives the tap and fills `entries`, so the loop runs to the
        // end of the image even without a `visit`.
        while (image.next(block)) {
            if (visit) visit(block);
        }
    } catch (const QuotedInputError& error) {
        // The message quotes the refused text, which in a password file may be part of the
        // password; the masked form goes out in its place.
        if (password) throw std::runtime_error(error.masked());
        throw;
    }
    if (password) return ProgrammedMemory();
    // Called once all records have gone through the tap; the lists are taken after it.
    entries.finish();
    return entries.lists();
}

void ScripterStream::checkCustomCommandFile(const std::string& fileName,
                                            const std::string& basePath) const {
    checkCustomCommandName(*util, fileName);
    const std::string path = resolvedPath(fileName, basePath);
    uint64_t size = 0;
    LineSource lines(openInput(path, &size), path);
    // The command itself is dropped: the check is that reading it does not throw. A command cut at
    // the packet size passes here, and the later read reports it.
    CustomCommandReader(*util).read(lines, numOfDataPerPacket);
}

void ScripterStream::forEachScriptLine(const std::string& scriptPath,
                                       const std::function<void(const std::string&)>& visit) const {
    uint64_t size = 0;
    std::unique_ptr<std::istream> in = openRegularFile(scriptPath, &size);
    if (in == nullptr) {
        throw std::runtime_error("File Scripter is not available...");
    }
    LineSource lines(std::move(in), scriptPath);
    std::string line;
    // The same walk as in getLine, so an empty line after a final newline is visited too and line
    // numbers counted here agree with those of the run.
    while (!lines.ended()) {
        lines.next(line);
        visit(line);
    }
}
