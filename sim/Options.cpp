/*
 * Turns the argument list into one checked Options value and produces the help text. Parsing has
 * two stages: a loop takes the arguments from left to right and checks each value by itself, then
 * the rules that combine options are tested, so those rules do not depend on the order given.
 * Numbers pass through readNumber, and a bad result becomes a UsageError naming the option.
 * Password limits wait for the second stage because they depend on the family, and --family may
 * come last.
 */
#include "Options.h"

#include "NumberText.h"
#include "UsbReport.h"

#include <cstdio>
#include <sstream>

namespace sim {

namespace {

constexpr uint32_t RATE_MAX = 4000000;  // well above any loader's rate

// Callers get either a usable value or an exception whose text starts with the option's name. The
// limit of 12 digits leaves room for leading zeros: the largest bound passed in this file,
// 0xFFFFFFFF, needs 8 hex digits. A text of 13 digits is reported as not a valid number, not as
// out of range.
uint64_t parseNumber(const std::string& text, int base, uint64_t max, const std::string& option) {
    uint64_t value = 0;
    switch (readNumber(text, base, max, 12, value)) {
        case NumberStatus::NotANumber:
            throw UsageError(option + ": '" + text + "' is not a valid number");
        case NumberStatus::OutOfRange:
            throw UsageError(option + ": '" + text + "' is out of range");
        case NumberStatus::Ok:
            break;
    }
    return value;
}

// Each pair of digits becomes one byte, so 0102AABB gives 01 02 AA BB. A 0x prefix is refused:
// readNumber strips it only from texts longer than two characters, so the pair 0x fails at its x.
// The result is never empty, which lets parse check only the upper limit of a given password.
Bytes parseHexBytes(const std::string& text, const std::string& option) {
    if (text.empty() || text.size() % 2 != 0) {
        throw UsageError(option + ": expected an even number of hex digits, e.g. 0102AABB");
    }
    Bytes bytes;
    for (size_t i = 0; i < text.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(parseNumber(text.substr(i, 2), 16, 0xFF, option)));
    }
    return bytes;
}

// The mask keeps the text to two digits, so with the prefix and the closing zero it needs 5 of the
// 8 characters; 0x123 would print as 0x23.
std::string hexByte(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value & 0xFF);
    return text;
}

std::string hexWord(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", value & 0xFFFF);
    return text;
}

}  // namespace

// When an option is repeated, the later value replaces the earlier one, except for --fault, which
// collects its rules in the order given. The result is built in a local object, so an exception
// leaves the caller with nothing half filled.
Options Options::parse(const std::vector<std::string>& args) {
    Options options;
    // The family field starts out as Bits16, so its value alone cannot show whether --family was
    // given; this flag does.
    bool haveFamily = false;
    std::optional<size_t> passwordLength;
    bool havePassword = false;

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Help ends parsing on the spot and skips the checks after the loop, so it works without
        // --family. The caller has to look at the help field before using the others: the default
        // password, for one, has not been filled in. Arguments in front of it have already been
        // checked and can still throw.
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            return options;
        }
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. It also rejects an empty argument.
        if (arg.rfind("--", 0) != 0) {
            throw UsageError("unexpected argument '" + arg + "'");
        }
        // Only the first equals sign separates, so --load=a=b.hex has the value a=b.hex. Without
        // one, find returns npos and substr yields the whole argument as the name.
        const size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        std::optional<std::string> inlineValue;
        if (equals != std::string::npos) {
            inlineValue = arg.substr(equals + 1);
        }

        // Switches are handled before a value is fetched; otherwise --parity would swallow the
        // argument behind it. Even an empty value, as in --parity=, is refused. The nested choice
        // below selects which of the three bool fields is assigned.
        if (name == "--line-timing" || name == "--parity" || name == "--usb-unpadded") {
            if (inlineValue) {
                throw UsageError(name + " takes no value");
            }
            (name == "--line-timing" ? options.lineTiming
             : name == "--parity"    ? options.parity
                                     : options.usbUnpadded) = true;
            continue;
        }

        // This list and the chain of branches below must agree. A name missing here is refused as
        // unknown even if it has a branch, and a name listed without a branch would consume its
        // value and have no effect.
        static const char* const WITH_VALUE[] = {
            "--family",   "--link",         "--usb",           "--memory", "--rate",
            "--password", "--password-len", "--factory-words", "--record", "--load",
            "--save",     "--fault",        "--stamps"};
        bool known = false;
        for (const char* candidate : WITH_VALUE) {
            known = known || name == candidate;
        }
        if (!known) {
            throw UsageError("unknown option '" + name + "'");
        }
        std::string value;
        if (inlineValue) {
            value = *inlineValue;
        } else if (i + 1 < args.size()) {
            // The increment steps over the value, so that the loop does not read it again as an
            // option. The text is taken as it is, even when it starts with dashes.
            value = args[++i];
        } else {
            throw UsageError(name + " needs a value");
        }

        if (name == "--family") {
            if (value == "16") {
                options.family = Family::Bits16;
            } else if (value == "32") {
                options.family = Family::Bits32;
            } else {
                throw UsageError("--family must be 16 or 32, not '" + value + "'");
            }
            haveFamily = true;
        } else if (name == "--link") {
            // In the later test of --link against --usb an empty path stands for an option that
            // was not given, so it may not come in as a value.
            if (value.empty()) {
                throw UsageError("--link needs a path");
            }
            options.link = value;
        } else if (name == "--usb") {
            if (value.empty()) {
                throw UsageError("--usb needs a socket path");
            }
            options.usb = value;
        } else if (name == "--memory") {
            if (value == "flash") {
                options.memory = MemoryKind::Flash;
            } else if (value == "fram") {
                options.memory = MemoryKind::Fram;
            } else {
                throw UsageError("--memory must be flash or fram, not '" + value + "'");
            }
        } else if (name == "--rate") {
            const uint64_t rate = parseNumber(value, 10, RATE_MAX, name);
            // parseNumber has only an upper bound, so 0 needs its own test. Adopting the host's
            // rate is expressed by the empty optional, not by 0.
            if (rate == 0) {
                throw UsageError("--rate must be above 0");
            }
            options.rate = static_cast<uint32_t>(rate);
        } else if (name == "--password") {
            options.password = parseHexBytes(value, name);
            havePassword = true;
        } else if (name == "--password-len") {
            // 0xFFFF is only a first bound; the real one depends on the family and is applied
            // after the loop.
            passwordLength = static_cast<size_t>(parseNumber(value, 10, 0xFFFF, name));
        } else if (name == "--factory-words") {
            std::vector<std::string> words;
            std::stringstream list(value);
            // getline gives no empty last word when the text ends in a comma: 1,2,3,4, still
            // yields four words, hence the separate look at the last character. An empty value
            // yields no words, so the count test already rejects it and back() is not called on an
            // empty string. An empty word in the middle, as in 1,,3,4, is caught by parseNumber.
            for (std::string word; std::getline(list, word, ',');) {
                words.push_back(word);
            }
            if (words.size() != options.factoryWords.size() || value.back() == ',') {
                throw UsageError("--factory-words needs four hex words separated by commas");
            }
            for (size_t w = 0; w < words.size(); ++w) {
                options.factoryWords[w] =
                    static_cast<uint32_t>(parseNumber(words[w], 16, 0xFFFFFFFF, name));
            }
        } else if (name == "--record") {
            options.record = value;
        } else if (name == "--stamps") {
            options.stamps = value;
        } else if (name == "--load") {
            options.load = value;
        } else if (name == "--save") {
            options.save = value;
        } else if (name == "--fault") {
            // Rewrapped so that a bad fault text reaches the caller as the same exception type as
            // the other usage errors, with the offending text in front of the parser's reason.
            try {
                options.faults.push_back(FaultRule::parse(value));
            } catch (const std::invalid_argument& e) {
                throw UsageError("--fault '" + value + "': " + e.what());
            }
        }
    }

    if (!haveFamily) {
        throw UsageError("--family 16|32 is required");
    }
    // Equality covers both wrong cases: both empty means no front end was chosen, both filled
    // means two were. After this exactly one is set, so the code below can test usb alone.
    if (options.link.empty() == options.usb.empty()) {
        throw UsageError(options.link.empty() ? "--link PATH or --usb SOCKET is required"
                                              : "--link and --usb exclude each other");
    }
    if (!options.usb.empty()) {
        if (options.family != Family::Bits16) {
            throw UsageError("--usb needs --family 16: the 32-bit family has no USB loader");
        }
        if (options.rate || options.lineTiming || options.parity) {
            throw UsageError(
                "--rate, --line-timing and --parity need --link: a USB link has no line");
        }
        if (!options.stamps.empty()) {
            throw UsageError("--stamps needs --link");
        }
    } else if (options.usbUnpadded) {
        throw UsageError("--usb-unpadded needs --usb");
    }
    if (havePassword && passwordLength) {
        throw UsageError("--password and --password-len exclude each other");
    }
    // A password must fit into one frame after its command byte.
    const size_t passwordMax = Loader::bufferSize(options.family) - 1;
    // Without --password the field is filled with 0xFF bytes, as many as --password-len says or
    // else the family's default. The range is tested before assign, so at most passwordMax bytes
    // are stored. With the 260-byte buffer the help text names for the 16-bit family, 259 is
    // accepted and 260 refused.
    if (!havePassword) {
        const size_t length =
            passwordLength.value_or(Loader::defaultPasswordLength(options.family));
        if (length == 0 || length > passwordMax) {
            throw UsageError("--password-len must be 1 to " + std::to_string(passwordMax));
        }
        options.password.assign(length, 0xFF);
    } else if (options.password.size() > passwordMax) {
        // Only the upper limit is tested, because parseHexBytes has already refused an empty
        // password.
        throw UsageError("--password is longer than " + std::to_string(passwordMax) + " bytes");
    }
    return options;
}

// The literals are broken only where a value comes from code: the report size, version words,
// 16-bit buffer size and read limit follow their constants by themselves. Other figures, such as
// 512/4096 for the segments or the 3 % rate tolerance, are plain text and have to be changed by
// hand together with the behaviour they describe.
std::string Options::helpText() {
    // The text below indexes four entries of the 16-bit version and five of the 32-bit one, so the
    // arrays must be at least that long.
    const auto& v16 = Loader::VERSION_16;
    const auto& v32 = Loader::VERSION_32;
    std::ostringstream text;
    text
        << "Usage: trelvo-sim --family 16|32 --link PATH [options]\n"
           "       trelvo-sim --family 16 --usb SOCKET [options]\n"
           "\n"
           "Simulated bootstrap loader on a pseudo-terminal or, for the 16-bit family, as a USB "
           "HID\n"
           "device behind a Unix socket. The terminal is published under PATH as a symbolic link;\n"
           "when ready, the line \"trelvo-sim: ready on PATH\" (or SOCKET) is printed. Runs until\n"
           "SIGINT, SIGTERM or SIGHUP, then removes the link or socket, saves memory if asked and\n"
           "exits 0.\n"
           "\n"
           "Options:\n"
           "  --family 16|32        loader family (required): buffer 260/261 bytes, segments "
           "512/4096\n"
           "                        bytes, default password 32/256 bytes of 0xFF\n"
           "  --link PATH           path of the symbolic link to create (it or --usb is required); "
           "must\n"
           "                        not exist. The program opens only paths beginning with "
           "/dev/tty\n"
           "  --usb SOCKET          instead of --link: the USB loader, listening on a Unix socket\n"
           "                        (SOCK_SEQPACKET) created at SOCKET, which must not exist. See "
           "USB\n"
           "                        below. Not with --family 32, --rate, --line-timing or "
           "--parity\n"
           "  --usb-unpadded        with --usb: answer reports only as long as their content; "
           "by\n"
           "                        default each is padded with zeros to "
        << UsbReport::REPORT_MAX
        << " bytes, as a device\n"
           "                        sends them\n"
           "  --memory flash|fram   flash (default): writes can only clear bits, a block needing a "
           "0->1\n"
           "                        change is refused with status 0x01; fram: writes always store\n"
           "  --rate N              line rate the host must use at start, bit/s; default: the rate "
           "of\n"
           "                        the first frame or start-up byte is adopted. After "
           "CHANGE_BAUD_RATE\n"
           "                        the new rate is expected; after REBOOT_RESET the start-up rule "
           "again.\n"
           "                        Input at a rate more than 3 % off is ignored, as a UART would\n"
           "  --password HEX        password bytes, e.g. 0102AABB\n"
           "  --password-len N      length of the all-0xFF default password (1 to buffer size - "
           "1)\n"
           "  --factory-words W,W,W,W  the four hex words FACTORY_RESET must carry (default "
           "FFFFFFFF)\n"
           "  --record FILE         write the event record to FILE (format below)\n"
           "  --stamps FILE         write to FILE when each reply's last byte went out and the "
           "next\n"
           "                        input came in (\"out NS\", \"in NS\", monotonic nanoseconds)\n"
           "  --load FILE.hex       load memory from Intel HEX at start (records 00, 01, 02, 04)\n"
           "  --save FILE.hex       write all non-erased memory as Intel HEX at exit\n"
           "  --line-timing         every byte, both ways, takes 10 bit times at the current rate\n"
           "  --parity              with --line-timing: 11 bit times per byte\n"
           "  --fault WHEN:WHAT     inject a fault; repeatable. WHEN:\n"
           "                          frame=N      the Nth frame received, from 1 (start-up bytes "
           "not\n"
           "                                       counted; refused and incomplete frames "
           "counted)\n"
           "                          cmd=0xNN     every accepted frame with that command code "
           "(hex,\n"
           "                                       0x optional)\n"
           "                          cmd=0xNN#K   only its Kth occurrence, from 1\n"
           "                        WHAT:\n"
           "                          noack        say nothing at all (command not executed)\n"
           "                          ack=0xNN     send that acknowledgement, no answer (not "
           "executed)\n"
           "                          status=0xNN  acknowledge, answer 0x3B with that status (not "
           "executed)\n"
           "                          drop         acknowledge, send no answer frame\n"
           "                          badcrc       answer frame with a wrong checksum\n"
           "                          delay=MS     hold the answer frame back MS ms (the "
           "acknowledgement\n"
           "                                       when the command has no answer frame)\n"
           "                          stall=MS     hold back the acknowledgement, and the answer "
           "frame\n"
           "                                       behind it, MS ms\n"
           "                          garbage      answer whose first byte is 0x55 instead of "
           "0x80\n"
           "                          short        send only the first half of the answer frame\n"
           "                          longlen      answer announcing length 0xFFFF, normal body\n"
           "  --help                show this text\n"
           "  --version             show the version\n"
           "\n"
           "Version answers (fixed):\n"
           "  16-bit TX_BSL_VERSION: vendor "
        << hexByte(v16[0]) << ", CI " << hexByte(v16[1]) << ", API " << hexByte(v16[2]) << ", PI "
        << hexByte(v16[3])
        << "\n"
           "  32-bit TX_BSL_VERSION: vendor "
        << hexWord(v32[0]) << ", CI " << hexWord(v32[1]) << ", API " << hexWord(v32[2]) << ", PI "
        << hexWord(v32[3]) << ", build id " << hexWord(v32[4])
        << "\n"
           "  16-bit TX_BUFFER_SIZE: "
        << Loader::bufferSize(Family::Bits16)
        << "\n"
           "\n"
           "Loader rules: locked at start and after REBOOT_RESET until the right password; a "
           "wrong\n"
           "password answers 0x05 and locks. While locked, write, segment erase, CRC and read "
           "answer\n"
           "0x04; mass erase, version, buffer size, TOGGLE_INFO and SET_PC work. Mass erase and\n"
           "FACTORY_RESET leave the lock as it is. Reads are at most "
        << Loader::TX_LENGTH_MAX
        << " bytes (else status 0x07).\n"
           "\n"
           "Record format, one line per event, flushed at once:\n"
           "  line RATE             the line rate changed (also the first rate seen)\n"
           "  frame RATE XX XX ...  bytes received as one frame or lone byte (also refused, "
           "incomplete\n"
           "                        and unheard ones), RATE the line rate at its start\n"
           "  ack XX                acknowledgement sent\n"
           "  answer XX XX ...      answer frame sent, as sent (faults included)\n"
           "Bytes are two upper-case hex digits separated by blanks. ack and answer lines are "
           "written\n"
           "when the bytes are queued, so a delayed answer appears before it is on the line.\n"
           "\n"
           "Bytes for the host that are still pending or unread when the host closes the device "
           "are\n"
           "thrown away, as a closed port would lose them. New input waits until the reply to the\n"
           "previous frame is out.\n"
           "\n"
           "USB: the program reaches the socket through the stand-in for the HID library, "
           "preloaded:\n"
           "  LD_PRELOAD=build/libtrelvo-hidsim.so TRELVO_HIDSIM_SOCKET=SOCKET build/trelvo "
           "usb.txt\n"
           "with MODE 2xx USB (or Flash USB) in the script. hid_open connects, hid_close "
           "disconnects;\n"
           "one host at a time, another one's hid_open finds no device until the first has "
           "closed.\n"
           "Every report is 0x3F, length, packet from the host and 0x3F, length, 0x3A/0x3B, data "
           "back.\n"
           "SET_PC, REBOOT_RESET, RX_DATA_BLOCK_FAST and CHANGE_BAUD_RATE get no report (an "
           "unknown\n"
           "rate code gets status 0x56); a malformed report (id not 0x3F, length 0 or beyond the\n"
           "report, over "
        << UsbReport::REPORT_MAX
        << " bytes) gets none either; a read answer too long for\n"
           "one report is refused with status 0x07. Reports sent before the host closed are still\n"
           "carried out; answers still pending then are lost.\n"
           "Faults over USB: noack and drop send no report (noack: not executed); ack=0xNN and\n"
           "status=0xNN answer status 0xNN, not executed; delay=MS and stall=MS send the report "
           "late;\n"
           "garbage sets the report id to 0x55; short sends the first half of the report, "
           "unpadded;\n"
           "longlen sets the length byte to 0xFF; "
           "badcrc inverts the report's last byte (there is no checksum).\n"
           "Record lines: frame 0 XX ... for each report received, answer XX ... for each report "
           "sent\n"
           "(without its padding).\n"
           "TRELVO_HIDSIM_FAULT=init|open|write|read|timeout (comma-separated) makes the "
           "stand-in's\n"
           "hid_init, hid_open, hid_write or hid_read_timeout fail, or every read time out.\n"
           "\n"
           "Exit status: 0 after SIGINT/SIGTERM/SIGHUP, 1 on a run-time failure, 2 on a bad "
           "command line.\n";
    return text.str();
}

}  // namespace sim
