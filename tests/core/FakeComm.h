#pragma once
// A link for tests at the runner's seam: records every packet the code under test sends and
// hands back the next queued answer to each exchange that waits for one, as the transport of
// its layout would hand it over. Nothing here frames, sleeps or waits: a missing answer is
// what the real transport yields after its time-out, at once.
//
//     FakeComm link(UartComm::layout());
//     link.replyStatus(0x00).replyData({0x34, 0x12});
//     ... run the code under test ...
//     EXPECT_EQ(link.sent().size(), 2u);

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "comm/CommInterface.h"
#include "util/Records.h"

class FakeComm : public CommInterface {
public:
    // `layout` is UartComm::layout() (an acknowledgement byte) or UsbComm::layout() (reports).
    explicit FakeComm(const AnswerLayout& layout);
    // Fails the test when queued answers were never taken.
    ~FakeComm() override;
    FakeComm(const FakeComm&) = delete;
    FakeComm& operator=(const FakeComm&) = delete;

    // A good data answer: 0x3A and `data`.
    FakeComm& replyData(std::vector<uint8_t> data);
    // A message answer: 0x3B and `status` (0x00 success, 0x05 wrong password, ...).
    FakeComm& replyStatus(uint8_t status);
    // An answer cut short: its header and code came, then silence.
    FakeComm& replyCut();
    // Nothing within the time-out: no acknowledgement on a link that has one, else no report.
    FakeComm& replyNone();

    // Every packet sent, in order, without framing.
    const std::vector<std::vector<uint8_t>>& sent() const;

    std::string init(ModeParams* mode) override;
    // Records the packet and runs `meanwhile`; an exchange that waits for anything takes the
    // next queued answer (one with none queued fails the test).
    Answer exchange(const std::vector<uint8_t>& packet, const Expected& expected,
                    const std::function<void()>& meanwhile) override;
    void changeBaudRate(uint32_t rate) override;
    void close() override;
    AnswerLayout retAnswerLayout() const override;

private:
    // An answer that came whole: `code` and `data`, acknowledged or in a report.
    Answer arrived(uint8_t code, std::vector<uint8_t> data) const;

    AnswerLayout layout;
    std::deque<Answer> answers;
    std::vector<std::vector<uint8_t>> sentPackets;
};
