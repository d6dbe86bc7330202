#pragma once
// The program's vocabulary: word tables, rules, conversions and the prepared password and
// JTAG-lock blocks. One per run.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/Records.h"
#include "util/ScriptTokens.h"

class Util {
public:
    using Token = ScriptTokens::Token;

    static constexpr uint8_t PASSWORD_FILL_BYTE = 0xFF;            // erased-memory value
    static constexpr uint8_t JTAG_LOCK_SIGNATURE_BYTE = 0x55;      // lock without password
    static constexpr uint8_t JTAG_PASSWORD_SIGNATURE_BYTE = 0xAA;  // lock with password
    static constexpr uint32_t FRAM_JTAG_SIGNATURE_ADDRESS = 0xFF80;
    static constexpr uint32_t FLASH_JTAG_SIGNATURE_ADDRESS = 0x17FC;
    static constexpr uint32_t JTAG_PASSWORD_ADDRESS = 0xFF88;

    Util();

    // Word tables.
    std::vector<std::string>* ptrCommandsVector();
    std::vector<std::string>* ptrFamilyVector();
    std::vector<std::string>* ptrProtocolVector();
    std::vector<uint32_t>* ptrUartBaudRateVector();
    std::vector<uint32_t>* ptrI2cBaudRateVector();
    std::vector<uint32_t>* ptrSpiBaudRateVector();

    // Comparisons and lookups.
    bool compareString(std::string a, std::string b) const;
    bool compareInt(uint32_t a, uint32_t b) const;
    // Where `token` stands in `words`, letter case aside; nullopt when it does not.
    std::optional<size_t> indexOf(const std::string& token,
                                  const std::vector<std::string>& words) const;
    // Where the number of `token`'s leading digits stands in `values`.
    std::optional<size_t> indexOf(const std::string& token,
                                  const std::vector<uint32_t>& values) const;
    // The command, family or protocol a word names.
    std::optional<Command> commandOf(const std::string& word) const;
    std::optional<Family> familyOf(const std::string& word) const;
    std::optional<Protocol> protocolOf(const std::string& word) const;
    bool checkExistence(const std::string& token, const std::vector<std::string>* words) const;
    bool checkExistence(const std::string& token, const std::vector<uint32_t>* values) const;
    bool checkExistence(std::string text, std::string expected, uint8_t n) const;
    // `name` ends in `ending`, letter case aside (file endings such as ".hex").
    bool hasEnding(const std::string& name, const std::string& ending) const;

    // Family, protocol and command rules.
    Family generalizeFamily(Family family) const;
    bool combinationFamilyProtocol(Family group, Protocol protocol) const;
    // The rate of the protocol: `value` where one of its kind was seen, else its default, with
    // the lines that say so appended to `notes` for the caller to show.
    uint32_t checkBaudRate(Protocol protocol, uint32_t value, bool uartSeen, bool i2cSeen,
                           bool spiSeen, std::vector<std::string>& notes) const;
    bool isRxCommand(Command command) const;
    bool isTxCommand(Command command) const;
    bool isPcCommand(Command command) const;

    // Conversions; the readers throw std::runtime_error naming the bad text. The number
    // must fill the whole text (a NUL byte is text too) and fit in 32 bits.
    // The splitters keep what stands in double quotes, separators and all, as one token (the
    // quotes dropped); a quote left open is refused.
    std::vector<std::string> getTokens(std::string line) const;
    // A script line's tokens up to a comment: a "//" token after the command word ends them
    // (not a quoted one).
    std::vector<std::string> commandTokens(const std::string& line) const;
    // The same with where each token stood in the line.
    std::vector<Token> commandTokensAt(const std::string& line) const;
    void getTokens(std::string list, std::vector<std::string>* out) const;
    // The tokens of `text` between any of `separators`, with double quotes as above.
    std::vector<Token> quotedTokens(const std::string& text, const std::string& separators) const;
    // The pieces of `text` between any of `separators`; empty pieces are dropped.
    std::vector<std::string> splitAt(const std::string& text, const std::string& separators) const;
    uint32_t convertNumStringToUlong(std::string text) const;
    uint32_t convertHexStringToUlong(std::string text) const;
    // Parameter `index` of a command read as above; a missing parameter or a value beyond
    // 32 bits is refused with a message that names the command.
    uint32_t convertHexParameter(const CommandParams* command, size_t index) const;
    uint32_t convertNumParameter(const CommandParams* command, size_t index) const;
    uint8_t convertHexStringToByte(std::string text) const;
    std::string convertByteToString(uint8_t value, bool prefix) const;
    std::string convertUlongToString(uint32_t value, bool prefix) const;
    std::string fillInZero(std::string text, uint8_t width) const;
    // An empty line, or one that is blank (blanks, tabs) up to a "//": a comment.
    bool isUnexecutedLine(std::string line) const;

    // A script line as it is shown: the words of a factory reset are a password, masked.
    std::string shownLine(const std::string& line) const;
    // The script word of a command, as in the command table.
    std::string commandWord(Command command) const;
    // Parameter `index` of a command; throws "[ERROR_MESSAGE]Missing parameter for WORD!".
    const std::string& retParameter(const CommandParams* command, size_t index) const;

    // Prepared blocks.
    DataBlock* ptrDefaultPass();
    DataBlock* retPtrJtagLockSignature();
    DataBlock* retPtrJtagLockPassword();
    void initDefaultPassword(uint16_t length);
    void initJtagLockSignature(ModeParams mode);
    void setJtagPasswordForFram(std::vector<std::string> pieces);

private:
    // `owner` is the command word that prefixes a too-large message, or empty.
    uint32_t readDecimal(std::string text, const std::string& owner) const;
    uint32_t readHex(std::string text, const std::string& owner) const;

    void initCommands();
    void initFamilyEnum();
    void initProtocolEnum();
    void initUartBaudRateEnum();
    void initI2cBaudRateEnum();
    void initSpiBaudRateEnum();

    std::vector<std::string> commandWords;
    std::vector<std::string> familyWords;
    std::vector<std::string> protocolWords;
    std::vector<uint32_t> uartBaudRates;
    std::vector<uint32_t> i2cBaudRates;
    std::vector<uint32_t> spiBaudRates;
    DataBlock defaultPassword;
    DataBlock jtagLockSignature;
    DataBlock jtagLockPassword;
};
