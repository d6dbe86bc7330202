// The serial transport against the simulated target: a peer written apart from it,
// so both sides' reading of the frame must agree.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comm/SeamUartComm.h"
#include "support/SimLauncher.h"
#include "target/BslResponseHandler.h"
#include "util/Util.h"

namespace {

using Bytes = std::vector<uint8_t>;
using support::SimLauncher;

// One exchange of `command` and how the decoder judges its answer.
AnswerJudgement exchangeOf(UartComm& comm, uint8_t command, uint32_t dataBytes, Answer* taken) {
    *taken = comm.exchange({command}, Expected::answer(dataBytes), {});
    return BslResponseHandler::judge(*taken, comm.retAnswerLayout());
}

void expectCleanExchange(UartComm& comm, uint8_t command, uint32_t dataBytes) {
    Answer answer;
    const AnswerJudgement judgement = exchangeOf(comm, command, dataBytes, &answer);
    EXPECT_EQ(answer.ack, 0x00);
    EXPECT_EQ(answer.read, dataBytes);
    ASSERT_FALSE(answer.received.empty());
    EXPECT_EQ(answer.received[0], 0x80);
    EXPECT_EQ(judgement.verdict, Verdict::Good);
    EXPECT_EQ(judgement.statusMessage, "");
}

TEST(UartCommSim, ThirtyTwoBitTargetStartsAndAnswers) {
    SimLauncher sim("32");
    Util util;
    ModeParams mode;
    mode.family = Family::R7xx;
    mode.protocol = Protocol::Uart;
    mode.baudRate = 9600;
    mode.comPort = sim.link();
    SeamUartComm comm(&mode);
    std::string started;
    try {
        started = comm.init(&mode);
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
    }
    EXPECT_EQ(started, "Initialization of BSL T32 succeed!");
    expectCleanExchange(comm, 0x19, 10);  // TX_BSL_VERSION: five 16-bit values
    expectCleanExchange(comm, 0x15, 1);   // MASS_ERASE: one status byte
}

TEST(UartCommSim, FaultyAnswersDoNotSpoilTheNextExchange) {
    // Frame 1 answered with a wrong first byte, frame 3 with a wrong checksum.
    SimLauncher sim("16", {"--fault", "frame=1:garbage", "--fault", "frame=3:badcrc"});
    Util util;
    ModeParams mode;
    mode.family = Family::Flash;
    mode.protocol = Protocol::Uart;
    mode.baudRate = 9600;
    mode.comPort = sim.link();
    SeamUartComm comm(&mode);
    comm.init(&mode);

    const std::vector<std::string> faults{
        "[ERROR_MESSAGE]No answer from the target!", "",
        "[ERROR_MESSAGE]Checksum of the answer from the target is incorrect!", ""};
    for (size_t frame = 0; frame < faults.size(); ++frame) {
        SCOPED_TRACE(frame + 1);
        if (faults[frame].empty()) {
            expectCleanExchange(comm, 0x19, 4);  // TX_BSL_VERSION: four bytes
            continue;
        }
        Answer answer;
        const AnswerJudgement judgement = exchangeOf(comm, 0x19, 4, &answer);
        EXPECT_EQ(judgement.verdict, Verdict::StatusError);
        EXPECT_EQ(judgement.statusMessage, faults[frame]);
    }
}

}  // namespace
