#pragma once
// Serial transport for the protocols UART, I2C and SPI: wraps each BSL packet in the
// frame 0x80 L0 L1 packet CRC-lo CRC-hi, waits for the one-byte acknowledgement and,
// when an answer is expected, for the answer frame, stored in 262-byte slots.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "comm/BslComm.h"
#include "comm/ReadMinimum.h"
#include "util/Crc16Table.h"
#include "util/Records.h"

class UartComm : public BslComm {
public:
    static constexpr uint8_t FRAME_HEADER = 0x80;        // first byte of every frame
    static constexpr uint8_t ACK_ACCEPTED = 0x00;        // target took the frame
    static constexpr uint8_t PROBE_BYTE = 0xFF;          // wakes the 32-bit loader
    static constexpr uint8_t LONG_HEADER_PACKET = 0x20;  // 32-bit address: 5-byte header
    static constexpr size_t FRAME_OVERHEAD = 5;          // header, length, checksum
    static constexpr size_t FRAME_HEAD_SIZE = 3;         // header and length
    static constexpr size_t FRAME_SLOT_SIZE = 262;       // frame with 256 data bytes
    static constexpr size_t RX_BUFFER_SIZE = 67100;      // 256 slots
    static constexpr uint32_t RATE_SETTLE_MS = 1000;     // after CHANGE_BAUD_RATE's change
    static constexpr uint32_t BYTE_PAUSE_US = 100;       // G871x byte-by-byte writes
    static constexpr uint32_t DRAIN_SILENCE_MS = 20;     // end of a refused answer
    // Input gathered while the link was idle this long after an answer is no answer's (a
    // target's own output); it is discarded before the next frame.
    static constexpr uint32_t IDLE_DISCARD_MS = 20;
    static constexpr int PROBE_ATTEMPTS = 10;

    // 0x80 and two length bytes in front of the packet; answers 0x80 L0 L1 code data CRC.
    static AnswerLayout layout();

    // Keeps `mode`, which must outlive it; opens nothing.
    explicit UartComm(ModeParams* mode);
    ~UartComm() override;

    // Opens and configures the device named by comPort and runs the start-up steps.
    // Throws std::runtime_error ("open: <reason>: <device>") when the device cannot be
    // opened, boost::system::system_error ("set_option: ...") when it cannot be configured,
    // std::runtime_error when the 32-bit start-up probe cannot be written or gets no
    // acknowledgement. Returns "Initialization of BSL T32 succeed!" after that probe, else "".
    std::string init(ModeParams* params) override;
    // Throws std::runtime_error when the frame cannot be written.
    void transmitBuffer(const std::vector<uint8_t>* packet) override;
    // expected <= 0 awaits the acknowledgement alone, > 0 also one answer frame, stored in the
    // next slot, where retAnswer takes it from. Returns normally in every case: with the
    // acknowledgement 0xFF when none came, without reading a frame after a refusing
    // acknowledgement, and with an exchange fault (in retAnswer) when the acknowledgement 0x00
    // is not followed by a whole, intact answer frame with a matching checksum that fits its
    // slot.
    void receiveBuffer(int expected) override;
    // Throws boost::system::system_error ("set_option: ...") for a rate the port refuses.
    void changeBaudRate(uint32_t rate) override;
    void close() override;
    // Also the frame slots.
    void resetIdxAcc() override;

    void prepareNext(const std::vector<uint8_t>& packet, const GoesOn& goesOn = {}) override;
    bool sentAhead() const override;

    // The frame that carries `packet`, built into `frame`, whose room is reused.
    static void buildFrame(const std::vector<uint8_t>& packet, std::vector<uint8_t>& frame);
    // The same as a new vector.
    static std::vector<uint8_t> buildFrame(const std::vector<uint8_t>& packet);
    // Data bytes of `packet` for the bytes-written counter; 0 for a packet shorter
    // than its command header.
    static uint32_t dataBytesOf(const std::vector<uint8_t>& packet);

protected:
    // Nothing, the acknowledgement alone (0), or a frame (1).
    std::optional<int> receiveArgument(const Expected& expected) const override;
    // One slot.
    size_t answerRoom() const override;
    // The settling pauses after a change of rate; tests replace it to skip the wait.
    virtual void pauseMs(uint32_t milliseconds);
    // What init asked the port for; a pseudo-terminal drops parity, so tests look here.
    bool retEvenParityRequested() const;

    uint32_t frameSlotCounter = 0;  // answer frames stored since resetIdxAcc

private:
    // How a wait for bytes ended.
    enum class Wait { Complete, TimedOut, Failed };
    struct Asio;

    void receiveAnswer(int expected, std::chrono::steady_clock::time_point deadline);
    // An answer that stopped early, in the acknowledgement or in the frame.
    void answerStopped(Wait how, bool inFrame, int expected);
    // The checksum of the first `length` bytes read into a buffer, taken as they arrive, so that
    // only the bytes of the last read are left for when the answer is in.
    struct RunningChecksum {
        const uint8_t* from;
        size_t length;
        size_t taken = 0;
        uint16_t crc = Crc16Table::INITIAL;
        // The first `count` bytes are in.
        void take(size_t count);
    };
    // `count` bytes into `into` by the deadline; `got` says how many came, also when fewer.
    // `sum`, when given, takes the bytes as they come.
    Wait readExactly(uint8_t* into, size_t count, std::chrono::steady_clock::time_point deadline,
                     size_t& got, RunningChecksum* sum = nullptr);
    static int millisecondsUntil(std::chrono::steady_clock::time_point deadline);
    void failExchange(const char* message);
    void sendByte(uint8_t byte);
    // The frame of prepareNext, out now: the answer before it was good for its goesOn.
    void sendAhead();
    // Sets the line rate through termios2, then waits `settleMs` for the far end to take it.
    void setRateSettled(uint32_t rate, uint32_t settleMs);
    void transmitR7xxInitialization();
    // Drops bytes left over from an earlier answer so they are not taken for the next one.
    void discardWaitingInput();
    // Reads and drops the rest of a refused answer until the line is quiet.
    void drainInput(std::chrono::steady_clock::time_point deadline,
                    uint32_t silenceMs = DRAIN_SILENCE_MS);
    size_t slotStart() const;
    // Room for the current frame: a whole slot, or 0 once the slots are used up.
    size_t slotCapacity() const;
    // The checksum behind the current frame's payload, whose checksum is `crc`.
    bool frameChecksumMatches(uint16_t crc) const;

    std::unique_ptr<Asio> asio;
    ReadMinimum readMinimum;
    std::vector<uint8_t> preparedPacket;  // of prepareNext, with its frame
    std::vector<uint8_t> preparedFrame;
    bool prepared = false;
    GoesOn preparedGoesOn;
    bool aheadSent = false;       // the prepared frame is out (or its write failed)
    bool aheadWriteFailed = false;
    size_t frameLength = 0;
    bool evenParityRequested = false;
    bool endedOnFrame = false;  // the last exchange ended on a whole answer frame
    std::chrono::steady_clock::time_point answerEnd;  // when the last answer ended
};
