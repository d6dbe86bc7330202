/*
 * Gives the rest of the program its word and rate look-ups, its number conversions and the data
 * blocks for passwords and JTAG signatures. The constructor fills the tables, and the look-ups
 * turn a word's position into the matching enumerator, so table and enumeration must keep the same
 * order. Line splitting and family words are passed on to ScriptTokens and FamilyWords.
 * Conversions strip carriage returns and tabs, then either return a value or throw an error that
 * can hide the text it quotes. The data blocks live in the object and are refilled in place by
 * their init and set methods.
 */
#include "util/Util.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include <algorithm>
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/tokenizer.hpp>

#include "util/DetailedError.h"
#include "util/FamilyWords.h"
#include "util/QuotedInputError.h"
#include "util/ScriptTokens.h"
#include "util/TextEscape.h"

namespace {

// Word tables, in the order of their enumerations.
const char* const COMMAND_WORDS[] = {
    "LOG",
    "MODE",
    "RX_DATA_BLOCK",
    "RX_PASSWORD",
    "ERASE_SEGMENT",
    "TOGGLE_INFO",
    "ERASE_BLOCK",
    "MASS_ERASE",
    "CRC_CHECK",
    "SET_PC",
    "TX_DATA_BLOCK",
    "TX_BSL_VERSION",
    "TX_BUFFER_SIZE",
    "RX_DATA_BLOCK_FAST",
    "RX_DATA_BLOCK_32",
    "RX_PASSWORD_32",
    "ERASE_SEGMENT_32",
    "REBOOT_RESET",
    "CRC_CHECK_32",
    "SET_PC_32",
    "TX_DATA_BLOCK_32",
    "TX_BSL_VERSION_32",
    "RX_SECURE_DATA_BLOCK",
    "CHANGE_BAUD_RATE",
    "FACTORY_RESET",
    "JTAG_LOCK",
    "JTAG_PASSWORD",
    "VERBOSE",
    "DELAY",
    "CUSTOM_COMMAND",
    "RX_UNIT_DATA",
    "RX_DATA_BLOCK_CHANGED",
};

// Same order as Protocol, since protocolOf casts the index straight to the enumerator.
const char* const PROTOCOL_WORDS[] = {"Uart", "I2c", "Spi", "Usb"};

const uint32_t UART_RATES[] = {9600, 19200, 38400, 57600, 115200};
const uint32_t I2C_CLOCKS[] = {100000, 400000};
const uint32_t SPI_CLOCKS[] = {125000, 250000, 500000, 1000000};

std::string eraseAll(std::string text, const std::string& characters) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (characters.find(c) == std::string::npos) out.push_back(c);
    }
    return out;
}

// The tokenizer drops empty pieces, so "a,,b" gives a and b; double quotes have no meaning here.
std::vector<std::string> split(const std::string& text, const char* separators) {
    boost::char_separator<char> sep(separators);
    boost::tokenizer<boost::char_separator<char>> tokens(text, sep);
    return std::vector<std::string>(tokens.begin(), tokens.end());
}

enum class Reading { Number, NotANumber, TooLarge };

// The whole text as one unsigned number in `base`, the way strtoull reads it. The end is the
// string's size, not the first NUL byte, so "44\0" "00" is not taken for 0x44.
Reading readUnsigned(const std::string& text, int base, uint32_t* value) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const unsigned long long number = std::strtoull(begin, &end, base);
    // The first test catches text without digits, the empty string among it; the second catches
    // anything left behind the number, as in "12x".
    if (end == begin || end != begin + text.size()) return Reading::NotANumber;
    // Beyond 64 bits the text is no number the reader knows; between 32 and 64 bits it is one
    // that does not fit. A minus sign makes strtoull wrap the value, which lands here too.
    if (errno == ERANGE) return Reading::NotANumber;
    // 4294967295 is the last value accepted; 4294967296 is TooLarge.
    if (number > UINT32_MAX) return Reading::TooLarge;
    *value = static_cast<uint32_t>(number);
    return Reading::Number;
}

// Control bytes of a refused text, escaped so the message shows what was really written.
std::string visible(const std::string& text) { return text_escape::controlBytesShown(text); }

// The owner is the command word or empty. For DELAY the message reads "DELAY: value 4294967296
// does not fit in 32 bits!", and its masked form stops after "value" with the mask.
QuotedInputError tooLarge(const std::string& text, const std::string& owner) {
    const std::string head =
        owner.empty() ? "[ERROR_MESSAGE]Value " : "[ERROR_MESSAGE]" + owner + ": value ";
    // The text stands inside the message; the masked form drops the tail with it.
    return QuotedInputError(head, visible(text) + " does not fit in 32 bits!");
}

// True for "0x" alone as well; once the prefix is cut, the empty rest is refused as no number.
bool hasHexPrefix(const std::string& text) {
    return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

}  // namespace

// The tables must be filled before any look-up: with an empty one no word is found and commandWord
// can only give numbers.
Util::Util() {
    initCommands();
    initFamilyEnum();
    initProtocolEnum();
    initUartBaudRateEnum();
    initI2cBaudRateEnum();
    initSpiBaudRateEnum();
}

// Clearing first lets a repeated call rebuild the table instead of doubling it. The position of
// each word is its Command value.
void Util::initCommands() {
    commandWords.clear();
    for (const char* word : COMMAND_WORDS) commandWords.emplace_back(word);
}

void Util::initFamilyEnum() { familyWords = FamilyWords::words(); }

void Util::initProtocolEnum() {
    protocolWords.clear();
    for (const char* word : PROTOCOL_WORDS) protocolWords.emplace_back(word);
}

void Util::initUartBaudRateEnum() {
    uartBaudRates.clear();
    for (uint32_t rate : UART_RATES) uartBaudRates.push_back(rate);
}

void Util::initI2cBaudRateEnum() {
    i2cBaudRates.clear();
    for (uint32_t rate : I2C_CLOCKS) i2cBaudRates.push_back(rate);
}

void Util::initSpiBaudRateEnum() {
    spiBaudRates.clear();
    for (uint32_t rate : SPI_CLOCKS) spiBaudRates.push_back(rate);
}

// These point into the object itself, so they last as long as it does, and a change made through
// them changes what commandOf and protocolOf find. familyOf asks FamilyWords instead and does not
// see changes to familyWords.
std::vector<std::string>* Util::ptrCommandsVector() { return &commandWords; }
std::vector<std::string>* Util::ptrFamilyVector() { return &familyWords; }
std::vector<std::string>* Util::ptrProtocolVector() { return &protocolWords; }
std::vector<uint32_t>* Util::ptrUartBaudRateVector() { return &uartBaudRates; }
std::vector<uint32_t>* Util::ptrI2cBaudRateVector() { return &i2cBaudRates; }
std::vector<uint32_t>* Util::ptrSpiBaudRateVector() { return &spiBaudRates; }

// The arguments are copies, so lowering their case leaves the caller's strings alone.
bool Util::compareString(std::string a, std::string b) const {
    boost::algorithm::to_lower(a);
    boost::algorithm::to_lower(b);
    return a == b;
}

bool Util::compareInt(uint32_t a, uint32_t b) const { return a == b; }

// The whole word must match, and the first match wins.
std::optional<size_t> Util::indexOf(const std::string& token,
                                    const std::vector<std::string>& words) const {
    for (size_t i = 0; i < words.size(); ++i) {
        if (compareString(token, words[i])) return i;
    }
    return std::nullopt;
}

std::optional<size_t> Util::indexOf(const std::string& token,
                                    const std::vector<uint32_t>& values) const {
    // strtoul stops at the first character that is no digit, so "9600baud" finds 9600. Text
    // without digits reads as 0, a value none of the rate tables here holds.
    const auto value = static_cast<uint32_t>(std::strtoul(token.c_str(), nullptr, 10));
    for (size_t i = 0; i < values.size(); ++i) {
        if (values[i] == value) return i;
    }
    return std::nullopt;
}

std::optional<Command> Util::commandOf(const std::string& word) const {
    const std::optional<size_t> index = indexOf(word, commandWords);
    if (!index) return std::nullopt;
    return static_cast<Command>(*index);
}

std::optional<Family> Util::familyOf(const std::string& word) const {
    return FamilyWords::familyOf(word);
}

std::optional<Protocol> Util::protocolOf(const std::string& word) const {
    const std::optional<size_t> index = indexOf(word, protocolWords);
    if (!index) return std::nullopt;
    return static_cast<Protocol>(*index);
}

bool Util::checkExistence(const std::string& token, const std::vector<std::string>* words) const {
    return indexOf(token, *words).has_value();
}

bool Util::checkExistence(const std::string& token, const std::vector<uint32_t>* values) const {
    return indexOf(token, *values).has_value();
}

// Compares the first n characters of the text with the whole of the expected word, so that word
// must be n long to match: "0x1F" against "0X" with n = 2 is true. A text shorter than n is
// compared as it is.
bool Util::checkExistence(std::string text, std::string expected, uint8_t n) const {
    return compareString(text.substr(0, n), expected);
}

bool Util::hasEnding(const std::string& name, const std::string& ending) const {
    // The length test comes first because the subtraction would wrap for a name shorter than its
    // ending. "image.HEX" with ".hex" compares from position 9 - 4 = 5.
    return name.size() >= ending.size() &&
           compareString(name.substr(name.size() - ending.size()), ending);
}

Family Util::generalizeFamily(Family family) const { return FamilyWords::generalize(family); }

// Expects a group from generalizeFamily. A specific family such as QV32R7xx would fall to the
// default branch and get its answer, UART or I2C, instead of that of R7xx.
bool Util::combinationFamilyProtocol(Family group, Protocol protocol) const {
    switch (group) {
        case Family::R7xx:
            return protocol != Protocol::Usb;
        case Family::G871x:
            return protocol == Protocol::Uart;
        case Family::Flash:
            return protocol == Protocol::Uart || protocol == Protocol::Usb;
        default:
            return protocol == Protocol::Uart || protocol == Protocol::I2c;
    }
}

// Each flag says whether a rate for that protocol was found on the line. If so, the value is
// returned as given; otherwise the protocol's lowest table rate is used and the notes tell the
// user. Notes are appended, so earlier ones stay.
uint32_t Util::checkBaudRate(Protocol protocol, uint32_t value, bool uartSeen, bool i2cSeen,
                             bool spiSeen, std::vector<std::string>& notes) const {
    switch (protocol) {
        case Protocol::Uart:
            if (uartSeen) return value;
            notes.push_back("\tBaud rate setup for UART is not given / wrong");
            notes.push_back("\tIt will be setup to the default 9600baud");
            return 9600;
        case Protocol::I2c:
            if (i2cSeen) return value;
            notes.push_back("\tBaud rate setup for I2C is not given / wrong");
            notes.push_back("\tIt will be setup to the default 100kHz");
            return 100000;
        case Protocol::Spi:
            if (spiSeen) return value;
            notes.push_back("\tIt will be setup to the default 125kHz");
            return 125000;
        // USB has no rate to choose: it gets 9600 without a note.
        case Protocol::Usb:
            break;
    }
    return 9600;
}

// Sorted by an explicit list, not by the RX in the name: the JTAG commands and CUSTOM_COMMAND
// count too. A new Command gives false until it is listed here.
bool Util::isRxCommand(Command command) const {
    switch (command) {
        case Command::RX_DATA_BLOCK:
        case Command::RX_PASSWORD:
        case Command::RX_DATA_BLOCK_FAST:
        case Command::RX_DATA_BLOCK_32:
        case Command::RX_PASSWORD_32:
        case Command::RX_SECURE_DATA_BLOCK:
        case Command::JTAG_LOCK:
        case Command::JTAG_PASSWORD:
        case Command::CUSTOM_COMMAND:
        case Command::RX_DATA_BLOCK_CHANGED:
            return true;
        default:
            return false;
    }
}

// Covers the memory reads only; TX_BSL_VERSION and TX_BUFFER_SIZE give false.
bool Util::isTxCommand(Command command) const {
    return command == Command::TX_DATA_BLOCK || command == Command::TX_DATA_BLOCK_32;
}

bool Util::isPcCommand(Command command) const {
    return command == Command::VERBOSE || command == Command::DELAY;
}

std::vector<Util::Token> Util::quotedTokens(const std::string& text,
                                            const std::string& separators) const {
    return ScriptTokens::quotedTokens(text, separators);
}

// Keeps the words of a trailing comment as tokens; commandTokens is the one that drops them.
std::vector<std::string> Util::getTokens(std::string line) const {
    return ScriptTokens::lineTokens(line);
}

// Unlike quotedTokens this knows no quotes: a separator inside them still splits.
std::vector<std::string> Util::splitAt(const std::string& text,
                                       const std::string& separators) const {
    return split(text, separators.c_str());
}

std::vector<std::string> Util::commandTokens(const std::string& line) const {
    return ScriptTokens::commandTokens(line);
}

std::vector<Util::Token> Util::commandTokensAt(const std::string& line) const {
    return ScriptTokens::commandTokensAt(line);
}

// Reads a bracket list, so "[a,b]" appends a and b. What the vector already holds is kept, and a
// lone "[" adds nothing.
void Util::getTokens(std::string list, std::vector<std::string>* out) const {
    if (list.empty() || list[0] != '[') {
        throw std::runtime_error("Wrong brackets for union of parameters!");
    }
    // The last character is taken for the closing bracket and dropped unread.
    const std::string inner = list.size() >= 2 ? list.substr(1, list.size() - 2) : std::string();
    // Only commas and dashes split here, so blanks stay part of a piece, and a piece holding a
    // comma or dash must be quoted.
    for (const Token& piece : quotedTokens(inner, ScriptTokens::LIST_SEPARATORS)) {
        out->push_back(piece.text);
    }
}

// Without an owner, the message for a value that is too large names no command.
uint32_t Util::convertNumStringToUlong(std::string text) const { return readDecimal(text, ""); }

uint32_t Util::convertHexStringToUlong(std::string text) const { return readHex(text, ""); }

// Throws for a missing parameter before any conversion; the command word goes along so that a
// value beyond 32 bits is reported under its command.
uint32_t Util::convertHexParameter(const CommandParams* command, size_t index) const {
    return readHex(retParameter(command, index), commandWord(command->command));
}

uint32_t Util::convertNumParameter(const CommandParams* command, size_t index) const {
    return readDecimal(retParameter(command, index), commandWord(command->command));
}

// Carriage returns and tabs are removed wherever they stand, so a line from a CRLF file converts
// like any other.
uint32_t Util::readDecimal(std::string text, const std::string& owner) const {
    text = eraseAll(text, "\r\t");
    uint32_t value = 0;
    switch (readUnsigned(text, 10, &value)) {
        case Reading::Number:
            return value;
        case Reading::TooLarge:
            throw tooLarge(text, owner);
        case Reading::NotANumber:
            break;
    }
    throw QuotedInputError("[ERROR_MESSAGE]Wrong decimal parameters : ", visible(text));
}

uint32_t Util::readHex(std::string text, const std::string& owner) const {
    text = eraseAll(text, "\r\t");
    // Kept with its prefix so that the message for a value that is too large shows the number as
    // written, such as 0x100000000.
    const std::string written = text;
    if (hasHexPrefix(text)) text.erase(0, 2);
    uint32_t value = 0;
    switch (readUnsigned(text, 16, &value)) {
        case Reading::Number:
            return value;
        case Reading::TooLarge:
            throw tooLarge(written, owner);
        case Reading::NotANumber:
            break;
    }
    throw QuotedInputError("[ERROR_MESSAGE]Wrong hexadecimal input:", visible(text));
}

// Takes exactly two digits behind an optional prefix: "0F" and "0x0F" both give 15, while "F" is
// refused.
uint8_t Util::convertHexStringToByte(std::string text) const {
    text = eraseAll(text, "\r\t");
    if (hasHexPrefix(text)) text.erase(0, 2);
    if (text.size() != 2) {
        throw QuotedInputError("[ERROR_MESSAGE]Wrong hexadecimal input to be converted to byte :",
                               visible(text));
    }
    // strtoul would also take a sign or a blank, as in "+5", so both characters are checked before
    // it runs.
    if (!std::isxdigit(static_cast<unsigned char>(text[0])) ||
        !std::isxdigit(static_cast<unsigned char>(text[1]))) {
        throw QuotedInputError("[ERROR_MESSAGE]Wrong hexadecimal input:", visible(text));
    }
    return static_cast<uint8_t>(std::strtoul(text.c_str(), nullptr, 16));
}

std::string Util::convertByteToString(uint8_t value, bool prefix) const {
    static const char digits[] = "0123456789abcdef";
    std::string text = prefix ? "0x" : "";
    text.push_back(digits[value >> 4]);
    text.push_back(digits[value & 0x0F]);
    return text;
}

// Digits come out lowest first and are turned round at the end: 0x1800 is collected as "0081". The
// loop runs at least once, so 0 gives "0".
std::string Util::convertUlongToString(uint32_t value, bool prefix) const {
    static const char digits[] = "0123456789abcdef";
    std::string reversed;
    do {
        reversed.push_back(digits[value & 0x0F]);
        value >>= 4;
    } while (value != 0);
    return (prefix ? "0x" : "") + std::string(reversed.rbegin(), reversed.rend());
}

// Pads on the left and never shortens. A "0x" in the text would end up behind the zeros and in
// upper case: "0x1f" at width 6 becomes "000X1F".
std::string Util::fillInZero(std::string text, uint8_t width) const {
    if (text.size() < width) text.insert(0, width - text.size(), '0');
    boost::algorithm::to_upper(text);
    return text;
}

bool Util::isUnexecutedLine(std::string line) const { return ScriptTokens::isUnexecuted(line); }

// Gives a line in the form it may be shown in: the parameters of FACTORY_RESET are masked, and
// other lines come back unchanged.
std::string Util::shownLine(const std::string& line) const {
    std::vector<std::string> words;
    try {
        words = getTokens(line);
    } catch (const std::exception&) {
        return line;  // an open quote: the line is refused as written
    }
    if (words.size() < 2 || isUnexecutedLine(line) ||
        !compareString(words[0], commandWord(Command::FACTORY_RESET))) {
        return line;
    }
    std::string masked = words[0];
    // One mask of fixed length per token, so the length of a word does not show. getTokens keeps
    // comments, so their words are masked too.
    for (size_t i = 1; i < words.size(); ++i) masked += " ********";
    return masked;
}

std::string Util::commandWord(Command command) const {
    const auto index = static_cast<size_t>(command);
    // A value outside the table is given as its number, so building an error message cannot itself
    // fail on it.
    return index < commandWords.size() ? commandWords[index] : std::to_string(index);
}

// The index counts from 0 behind the command word. The reference points into the command and holds
// only while its parameters are unchanged.
const std::string& Util::retParameter(const CommandParams* command, size_t index) const {
    if (index >= command->params.size()) {
        throw std::runtime_error("[ERROR_MESSAGE]Missing parameter for " +
                                 commandWord(command->command) + "!");
    }
    return command->params[index];
}

// The blocks belong to this object: a pointer taken once shows whatever a later init or set call
// puts there.
DataBlock* Util::ptrDefaultPass() { return &defaultPassword; }
DataBlock* Util::retPtrJtagLockSignature() { return &jtagLockSignature; }
DataBlock* Util::retPtrJtagLockPassword() { return &jtagLockPassword; }

void Util::initDefaultPassword(uint16_t length) {
    defaultPassword.startAddress = 0;
    defaultPassword.data.assign(length, PASSWORD_FILL_BYTE);
}

// Sets both the address and the four lock bytes. A family other than Fram or Flash keeps the
// address set before.
void Util::initJtagLockSignature(ModeParams mode) {
    jtagLockSignature.data.clear();
    if (mode.family == Family::Fram) {
        jtagLockSignature.startAddress = FRAM_JTAG_SIGNATURE_ADDRESS;
    } else if (mode.family == Family::Flash) {
        jtagLockSignature.startAddress = FLASH_JTAG_SIGNATURE_ADDRESS;
    }
    jtagLockSignature.data.assign(4, JTAG_LOCK_SIGNATURE_BYTE);
}

// The first piece is the password length in hexadecimal, and the others are its bytes: "2", "AA",
// "BB" gives two bytes. Only the signature's bytes are replaced here, so initJtagLockSignature
// must have set its address earlier; called afterwards, it would put the plain lock bytes back.
void Util::setJtagPasswordForFram(std::vector<std::string> pieces) {
    jtagLockSignature.data.assign(4, JTAG_PASSWORD_SIGNATURE_BYTE);
    jtagLockPassword.startAddress = JTAG_PASSWORD_ADDRESS;
    jtagLockPassword.data.clear();
    if (pieces.empty()) {
        throw std::runtime_error("[ERROR_MESSAGE]Invalid JTAG Lock Password Length!");
    }
    const uint32_t length = convertHexStringToUlong(pieces[0]);
    // The length must fit in 16 bits, so 0xFFFF is the largest accepted.
    if (length >= 0x10000) {
        throw std::runtime_error("[ERROR_MESSAGE]Invalid JTAG Lock Password Length!");
    }
    // Length plus one, because the length piece itself is counted: a length of 2 needs three
    // pieces.
    if (pieces.size() != static_cast<size_t>(length) + 1) {
        throw std::runtime_error(
            "[ERROR_MESSAGE]Given JTAG Lock Password Length is not aligned with given password "
            "bytes!");
    }
    for (uint32_t i = 1; i <= length; ++i) {
        try {
            // Bytes are added as they are read, so a bad one leaves those before it in the block;
            // the exception tells the caller not to use it.
            jtagLockPassword.data.push_back(convertHexStringToByte(pieces[i]));
        } catch (const QuotedInputError& error) {
            throw std::runtime_error(error.masked());  // a password byte is never shown
        }
    }
}
