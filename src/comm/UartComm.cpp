#include "comm/UartComm.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <climits>
#include <stdexcept>
#include <thread>

#include "util/Crc16Table.h"
#include "comm/SerialSpeed.h"

namespace {
const char* const PROBE_WRITE_ERROR = "Error from writing occurs...";
const char* const PROBE_SUCCEEDED = "Initialization of BSL T32 succeed!";
const char* const PROBE_FAILED =
    "[ERROR_MESSAGE]Initialization of BSL T32 failed! Exit the scripter!";
constexpr size_t CHECKSUM_SIZE = 2;
}  // namespace

struct UartComm::Asio {
    boost::asio::io_context io;
    boost::asio::serial_port port{io};
};

// Called while the base class is still to be constructed, so it may rely on constants alone and
// not on members.
AnswerLayout UartComm::layout() {
    AnswerLayout serial;
    serial.packetOffset = FRAME_HEAD_SIZE;
    serial.codeOffset = FRAME_HEAD_SIZE;
    serial.checksumBytes = CHECKSUM_SIZE;
    serial.dataPerPacket = 256;
    serial.acknowledged = true;
    serial.countsDataBytes = false;
    serial.hasLineRate = true;
    return serial;
}

UartComm::UartComm(ModeParams* mode)
    : BslComm(mode, layout(), RX_BUFFER_SIZE), asio(std::make_unique<Asio>()) {}

UartComm::~UartComm() { close(); }

std::string UartComm::init(ModeParams* params) {
    if (params != nullptr) {
        mode = params;
    }
    close();
    try {
        asio->port.open(mode->comPort);
    } catch (const boost::system::system_error& error) {
        // Keeps the system's "open: <reason>" and says which device it was.
        throw std::runtime_error(std::string(error.what()) + ": " + mode->comPort);
    }

    using Option = boost::asio::serial_port_base;
    const Option::parity parity(mode->parity ? Option::parity::even : Option::parity::none);
    asio->port.set_option(parity);
    evenParityRequested = parity.value() == Option::parity::even;
    asio->port.set_option(Option::character_size(8));
    asio->port.set_option(Option::flow_control(Option::flow_control::none));
    asio->port.set_option(Option::stop_bits(Option::stop_bits::one));

    // The 16-bit loaders only settle on the rate after a change, hence the detour.
    const bool family32 = mode->family == Family::R7xx;
    setRateSettled(family32 ? mode->baudRate : mode->baudRate + 1, mode->settleMs);
    setRateSettled(mode->baudRate, mode->settleMs);
    readMinimum.load(asio->port.native_handle());

    if (family32 && mode->protocol == Protocol::Uart) {
        transmitR7xxInitialization();
        return PROBE_SUCCEEDED;
    }
    return "";
}

void UartComm::setRateSettled(uint32_t rate, uint32_t settleMs) {
    SerialSpeed::setRate(asio->port.native_handle(), rate);
    pauseMs(settleMs);
}

// The two vectors must be distinct, since the resize would change the packet as well. The length
// field has 16 bits, so a packet may have at most 65535 bytes.
void UartComm::buildFrame(const std::vector<uint8_t>& packet, std::vector<uint8_t>& frame) {
    const size_t size = packet.size();
    frame.resize(size + FRAME_OVERHEAD);  // keeps the room of earlier frames
    uint8_t* out = frame.data();
    out[0] = FRAME_HEADER;
    // Low byte first: a packet of 260 bytes (0x0104) gives 0x04, 0x01.
    out[1] = static_cast<uint8_t>(size & 0xFF);
    out[2] = static_cast<uint8_t>((size >> 8) & 0xFF);
    std::copy(packet.begin(), packet.end(), out + FRAME_HEAD_SIZE);
    // Covers the packet only, not the header and length in front of it; it is also stored low byte
    // first.
    const uint16_t crc = Crc16Table::of(packet.data(), size);
    out[FRAME_HEAD_SIZE + size] = static_cast<uint8_t>(crc & 0xFF);
    out[FRAME_HEAD_SIZE + size + 1] = static_cast<uint8_t>(crc >> 8);
}

std::vector<uint8_t> UartComm::buildFrame(const std::vector<uint8_t>& packet) {
    std::vector<uint8_t> frame;
    buildFrame(packet, frame);
    return frame;
}

// Counts what follows the packet's own header: 260 bytes give 256, and so do 261 bytes that begin
// with LONG_HEADER_PACKET. A packet with nothing behind its header gives 0.
uint32_t UartComm::dataBytesOf(const std::vector<uint8_t>& packet) {
    const size_t header = (!packet.empty() && packet[0] == LONG_HEADER_PACKET) ? 5 : 4;
    return packet.size() > header ? static_cast<uint32_t>(packet.size() - header) : 0;
}

void UartComm::transmitBuffer(const std::vector<uint8_t>* packet) {
    // A fault belongs to one exchange; commands without an answer must not inherit it.
    clearExchangeFault();
    acknowledgement = NO_ACK;
    answerWhole = false;
    answerSilent = false;
    if (packet == nullptr) {
        return;
    }
    const bool samePacket = prepared && *packet == preparedPacket;
    prepared = false;
    preparedGoesOn = nullptr;
    if (aheadSent) {
        aheadSent = false;
        if (samePacket) {
            std::swap(txBuffer, preparedFrame);
            endedOnFrame = false;
            if (aheadWriteFailed) {
                aheadWriteFailed = false;
                throw std::runtime_error(WRITE_ERROR);
            }
            bytesWritten += dataBytesOf(*packet);
            return;
        }
        resyncNeeded = true;  // the answer to what went out ahead belongs to no exchange
    }
    if (samePacket) {
        std::swap(txBuffer, preparedFrame);
    } else {
        buildFrame(*packet, txBuffer);
    }
    if (resyncNeeded) {
        drainInput(std::chrono::steady_clock::now() + std::chrono::milliseconds(RESYNC_LIMIT_MS),
                   RESYNC_SILENCE_MS);
        resyncNeeded = false;
        discardWaitingInput();
    } else if (!endedOnFrame || std::chrono::steady_clock::now() - answerEnd >=
                                    std::chrono::milliseconds(IDLE_DISCARD_MS)) {
        // Between the frames of a transfer nothing else can be waiting: the last answer was
        // read to its end a moment ago.
        discardWaitingInput();
    }
    endedOnFrame = false;
    if (mode->family == Family::G871x) {
        for (uint8_t byte : txBuffer) {
            sendByte(byte);
        }
    } else {
        boost::system::error_code error;
        boost::asio::write(asio->port, boost::asio::buffer(txBuffer), error);
        if (error) {
            throw std::runtime_error(WRITE_ERROR);
        }
    }
    bytesWritten += dataBytesOf(*packet);
}

void UartComm::prepareNext(const std::vector<uint8_t>& packet, const GoesOn& goesOn) {
    prepared = false;
    preparedPacket = packet;
    buildFrame(packet, preparedFrame);
    preparedGoesOn = goesOn;
    prepared = true;
}

bool UartComm::sentAhead() const { return aheadSent; }

void UartComm::sendAhead() {
    // Nothing can be waiting before it: the answer was read to its end a moment ago.
    boost::system::error_code error;
    boost::asio::write(asio->port, boost::asio::buffer(preparedFrame), error);
    aheadSent = true;
    aheadWriteFailed = static_cast<bool>(error);  // said by the exchange the frame belongs to
}

void UartComm::sendByte(uint8_t byte) {
    boost::system::error_code error;
    boost::asio::write(asio->port, boost::asio::buffer(&byte, 1), error);
    if (error) {
        throw std::runtime_error(WRITE_ERROR);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(BYTE_PAUSE_US));
}

void UartComm::transmitR7xxInitialization() {
    for (int attempt = 0; attempt < PROBE_ATTEMPTS; ++attempt) {
        acknowledgement = NO_ACK;
        discardWaitingInput();
        const uint8_t probe = PROBE_BYTE;
        boost::system::error_code error;
        boost::asio::write(asio->port, boost::asio::buffer(&probe, 1), error);
        if (error) {
            throw std::runtime_error(PROBE_WRITE_ERROR);
        }
        receiveBuffer(-1);
        if (acknowledgement == ACK_ACCEPTED) {
            resyncNeeded = false;  // the probes before went unanswered, not astray
            return;
        }
    }
    throw std::runtime_error(PROBE_FAILED);
}

void UartComm::receiveBuffer(int expected) {
    clearExchangeFault();
    answerStart = slotStart();
    answerWhole = false;
    answerSilent = false;
    if (!asio->port.is_open()) {
        return;
    }
    // The whole answer, acknowledgement and frame, within the one time-out.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(ANSWER_TIMEOUT_MS);
    receiveAnswer(expected, deadline);
    answerEnd = std::chrono::steady_clock::now();
}

void UartComm::receiveAnswer(int expected, std::chrono::steady_clock::time_point deadline) {
    size_t got = 0;
    const Wait ack = readExactly(&acknowledgement, 1, deadline, got);
    if (ack != Wait::Complete) {
        answerStopped(ack, false, expected);
        return;
    }
    if (expected <= 0 || acknowledgement != ACK_ACCEPTED) {
        return;  // the acknowledgement is the whole answer, or no frame follows a refusal
    }
    if (slotCapacity() < FRAME_HEAD_SIZE) {
        failExchange(ANSWER_TOO_LONG);
        drainInput(deadline);
        return;
    }
    uint8_t* slot = rxBuffer.data() + slotStart();
    const Wait head = readExactly(slot, FRAME_HEAD_SIZE, deadline, got);
    lastRxBufferIdx += static_cast<uint32_t>(got);
    if (head != Wait::Complete) {
        answerStopped(head, true, expected);
        return;
    }
    if (slot[0] != FRAME_HEADER) {
        failExchange(NO_ANSWER);
        return;
    }
    frameLength = slot[1] + 256u * slot[2];
    if (frameLength + FRAME_OVERHEAD > slotCapacity()) {
        failExchange(ANSWER_TOO_LONG);
        drainInput(deadline);
        return;
    }
    RunningChecksum sum{slot + FRAME_HEAD_SIZE, frameLength};
    const Wait body =
        readExactly(slot + FRAME_HEAD_SIZE, frameLength + CHECKSUM_SIZE, deadline, got, &sum);
    lastRxBufferIdx += static_cast<uint32_t>(got);
    if (body != Wait::Complete) {
        answerStopped(body, true, expected);
        return;
    }
    if (frameChecksumMatches(sum.crc)) {
        answerWhole = true;
        endedOnFrame = true;
        // Byte-by-byte writes take longer than anything the answer's reader could gain.
        if (prepared && preparedGoesOn && frameLength > 0 && mode->family != Family::G871x &&
            preparedGoesOn(slot[FRAME_HEAD_SIZE], slot + FRAME_HEAD_SIZE + 1, frameLength - 1)) {
            sendAhead();
        }
    } else {
        failExchange(BAD_ANSWER_CHECKSUM);
    }
    ++frameSlotCounter;
    // Data bytes only: the response code is not counted.
    bytesRead += frameLength > 0 ? static_cast<uint32_t>(frameLength - 1) : 0;
}

void UartComm::answerStopped(Wait how, bool inFrame, int expected) {
    if (how == Wait::TimedOut) {
        answerSilent = !inFrame;  // not even the acknowledgement came
        resyncNeeded = true;      // the answer may still be on its way
    }
    // A read that fails without delivering anything would only fail again.
    if (expected > 0 && inFrame) {
        failExchange(NO_ANSWER);
    }
}

void UartComm::RunningChecksum::take(size_t count) {
    const size_t upTo = std::min(count, length);
    if (upTo > taken) {
        crc = Crc16Table::of(from + taken, upTo - taken, crc);
        taken = upTo;
    }
}

UartComm::Wait UartComm::readExactly(uint8_t* into, size_t count,
                                     std::chrono::steady_clock::time_point deadline, size_t& got,
                                     RunningChecksum* sum) {
    const int fd = asio->port.native_handle();
    got = 0;
    while (got < count) {
        const size_t need = count - got;
        // The terminal gathers the bytes. The wait that ends a read is for at most what one read
        // hands out whatever the wait, so those bytes are read at once when they are in; what
        // comes before them is waited for first, as much as the terminal can be told at a time.
        const size_t part = need > ReadMinimum::WHOLE_READ_MOST
                                ? std::min(need - ReadMinimum::WHOLE_READ_MOST, ReadMinimum::MOST)
                                : need;
        readMinimum.set(part);
        pollfd waiting{fd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, millisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0 || (ready > 0 && (waiting.revents & POLLIN) == 0)) {
            return Wait::Failed;  // hung up or gone
        }
        if (ready == 0) {
            // What came of a wait for more than came is kept, as it arrived.
            const ssize_t late = ::read(fd, into + got, need);
            if (late > 0) got += static_cast<size_t>(late);
            return Wait::TimedOut;
        }
        if (part > ReadMinimum::WHOLE_READ_MOST) {
            // Else the read hands out a part of what is there; the next wait's at once.
            readMinimum.set(std::min(need - part, ReadMinimum::WHOLE_READ_MOST));
        }
        const ssize_t n = ::read(fd, into + got, part);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        if (n <= 0) {
            return Wait::Failed;
        }
        got += static_cast<size_t>(n);
        if (sum != nullptr) sum->take(got);
    }
    return Wait::Complete;
}

int UartComm::millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
        return 0;
    }
    // Rounded up: a wait never ends before its deadline.
    const auto whole = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(whole, INT32_MAX));
}

void UartComm::failExchange(const char* message) {
    setExchangeFault(message);
    resyncNeeded = true;  // what is left of the answer may still arrive
}

void UartComm::discardWaitingInput() {
    if (asio->port.is_open()) {
        ::tcflush(asio->port.native_handle(), TCIFLUSH);
    }
}

void UartComm::drainInput(std::chrono::steady_clock::time_point deadline, uint32_t silenceMs) {
    const int fd = asio->port.native_handle();
    readMinimum.set(1);  // every byte ends the silence
    std::array<uint8_t, 512> scratch{};
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return;
        }
        pollfd waiting{fd, POLLIN, 0};
        const int wait =
            static_cast<int>(std::min<long long>(silenceMs, static_cast<long long>(left.count())));
        const int ready = ::poll(&waiting, 1, wait);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return;  // quiet line
        }
        const ssize_t got = ::read(fd, scratch.data(), scratch.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return;
        }
    }
}

// Slots have a fixed distance whatever the answers' lengths: with two answers stored, the third
// starts at 2 * FRAME_SLOT_SIZE.
size_t UartComm::slotStart() const { return FRAME_SLOT_SIZE * frameSlotCounter; }

size_t UartComm::slotCapacity() const {
    const size_t start = slotStart();
    // A slot counts only if it fits completely; a remainder at the buffer's end is treated as no
    // room.
    return start + FRAME_SLOT_SIZE <= rxBuffer.size() ? FRAME_SLOT_SIZE : 0;
}

bool UartComm::frameChecksumMatches(uint16_t crc) const {
    const uint8_t* payload = rxBuffer.data() + slotStart() + FRAME_HEAD_SIZE;
    return payload[frameLength] == (crc & 0xFF) && payload[frameLength + 1] == (crc >> 8);
}

void UartComm::changeBaudRate(uint32_t rate) {
    asio->port.set_option(boost::asio::serial_port_base::baud_rate(rate));
    readMinimum.load(asio->port.native_handle());  // the settings it keeps hold the old rate
    pauseMs(RATE_SETTLE_MS);
}

void UartComm::close() {
    prepared = false;
    preparedGoesOn = nullptr;
    aheadSent = false;
    aheadWriteFailed = false;
    if (asio->port.is_open()) {
        boost::system::error_code ignored;
        asio->port.close(ignored);
    }
    readMinimum.clear();
}

void UartComm::pauseMs(uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

bool UartComm::retEvenParityRequested() const { return evenParityRequested; }

std::optional<int> UartComm::receiveArgument(const Expected& expected) const {
    switch (expected.wait) {
        case Expected::Wait::Nothing:
            return std::nullopt;
        case Expected::Wait::Acknowledgement:
            return 0;
        case Expected::Wait::Answer:
            break;
    }
    return 1;
}

size_t UartComm::answerRoom() const { return FRAME_SLOT_SIZE; }

void UartComm::resetIdxAcc() {
    BslComm::resetIdxAcc();
    frameSlotCounter = 0;
}
