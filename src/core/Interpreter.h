#pragma once
// The run controller: constructing it performs the whole run (script loop or
// command-line sequence); destroying it releases the target connection.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "comm/CommInterface.h"
#include "core/FactoryCommunication.h"
#include "core/FactoryTarget.h"
#include "core/Timer.h"
#include "target/TargetInterface.h"
#include "util/Records.h"

class Util;
class ScripterStream;

class Interpreter {
public:
    static constexpr size_t MAX_TOKENS_PER_LINE = 255;

    Interpreter(int argc, char** argv, Util* util, ScripterStream* stream);
    ~Interpreter();
    Interpreter(const Interpreter&) = delete;
    Interpreter& operator=(const Interpreter&) = delete;

    void mainControllerScript();
    bool mainControllerCli(int argc, char** argv);
    void matchCommand(const std::string& line);
    void interpretMode(std::vector<std::string>* tokens);
    void callFactory();
    void executeCommand(CommandParams command);
    std::string exitSpecsInfo() const;
    // The command line could not be parsed (nothing was run).
    bool retCliParseError() const;

private:
    // How the transport's decoder judged the answer to one exchange.
    enum class Verdict { Good, AckError, StatusError };

    void getNumOfResponse();
    // Refuses a file command whose name was cut at a separator, before anything is opened.
    void checkFileNameIsLast() const;
    // Sends the packet the builder holds; with `receive`, waits for the answer that
    // numOfResponse asks for and decodes it. Shows the trace; writes nothing else.
    Verdict exchange(bool receive);
    // Writes the error line of a refused answer; nothing for a good one.
    void reportError(Verdict verdict);
    // Writes the error line, or the text of a good answer.
    void getAndTranslateResponse(Verdict verdict);
    void executePcCommand();
    void executeOtherCommand();
    void executeRxCommand();
    void executeTxCommand();
    void sendOneBlock(DataBlock* block);
    void sendImageFile();
    void sendCustomCommandFile();
    void openConnection();
    // Where in the transmit buffer the secret bytes of the current packet lie.
    std::pair<uint32_t, uint32_t> secretRange() const;
    void trace(uint32_t rxStart, uint32_t rxCount);
    std::string echoText(const std::string& line) const;
    bool hasEnding(const std::string& name, const std::string& ending) const;

    // The steps of command-line mode, in the order they run.
    void cliPreparation(bool quiet, bool noLog, bool debug, int argc, char** argv,
                        const std::string& jtagPassword);
    void cliDevice(const std::string& value);
    void cliConnect(const std::string& value);
    void cliUnlock(const std::string& value);
    void cliSpeed(const std::string& value);
    void cliUnlockInfo();
    // Returns whether segment-erase mode is on for the write step.
    bool cliErase(bool given, const std::string& value, bool writing);
    void cliWrite(const std::string& value, bool segmentErase);
    void cliRead(const std::string& value);
    void cliVerify(const std::string& value, bool written);
    void cliLockJtag(bool passwordGiven, const std::string& password);
    void cliExit(const std::string& value);
    void readVerificationImage(const std::string& fileName);
    // Ends the run when no connection exists, so nothing is sent into the void.
    void requireConnection() const;
    void runCliCommand(Command command, const std::string& logLine);

    Util* util;
    ScripterStream* stream;
    Timer timer;
    double lastTransferTime = 0.0;
    std::string scriptPath;
    bool logEnabled = false;
    bool verbose = false;
    uint16_t commandCount = 0;
    std::vector<std::string> tokens;
    CommandParams currentCommand;
    ModeParams modeParams;
    std::string optionValue;
    std::vector<std::string> cliTokens;
    bool jtagPasswordRequested = false;
    bool cliParseError = false;
    std::string deviceOverride;  // TRELVO_DEVICE
    std::string activity;        // the script line or step running, for an interrupt's line
    int32_t numOfResponse = 0;
    FactoryCommunication commFactory;
    FactoryTarget targetFactory;
    std::unique_ptr<TargetInterface> target;
    std::unique_ptr<CommInterface> comm;
};
