/*
 * Turns the command line into a checked GangOptions, or throws std::runtime_error with a text
 * meant for the user. The arguments are walked once, left to right: options are stored and
 * everything else is collected as positional. Only then are the modes that run nothing settled,
 * the ledger taken from its variable, and the ways options depend on each other checked. Last come
 * the script and its devices, which are looked up in the file system so that two runs never get
 * one device or one set of file names. The number readers check a text's form before they convert
 * it.
 */
#include "GangOptions.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "RunFiles.h"

namespace {

// A cap rather than a limit the user hears about: readJobs lowers larger numbers to it without an
// error.
constexpr unsigned MAX_JOBS = 1000000;

// Two names that lead to one device (or one file), through links or not.
bool sameDevice(const struct stat& a, const struct stat& b) {
    // A character device can have several nodes, each with its own inode, so the device number
    // decides. Everything else is compared by file system and inode, which also finds hard links.
    // The caller fills both with stat, which follows symbolic links.
    if (S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode)) return a.st_rdev == b.st_rdev;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Ignores case and needs at least one character before the ending: "FW.TXT" passes, while "txt"
// alone does not. The length test also keeps the substr below from starting before the text.
bool endsWithTxt(const std::string& name) {
    if (name.size() <= 3) return false;
    std::string tail = name.substr(name.size() - 3);
    std::transform(tail.begin(), tail.end(), tail.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return tail == "txt";
}

// Accepts digits only, so a sign, a blank or a fraction is refused. The result lies between 1 and
// MAX_JOBS.
unsigned readJobs(const std::string& text) {
    const bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isdigit(c) != 0;
    });
    if (!digits) {
        throw std::runtime_error("[ERROR_MESSAGE]--jobs needs a whole number of at least 1, not '" +
                                 text + "'");
    }
    // Leading zeros are dropped so that the length test below counts real digits: "0008" becomes
    // "8". For "000" the search finds nothing, and std::min turns npos into the text's size, which
    // leaves an empty string.
    const std::string significant = text.substr(std::min(text.find_first_not_of('0'), text.size()));
    // Zero is refused because a jobs value of 0 already means all devices at once, and parse also
    // reads it as "--jobs was not given".
    if (significant.empty()) {
        throw std::runtime_error("[ERROR_MESSAGE]--jobs needs a whole number of at least 1, not '" +
                                 text + "'");
    }
    // The length is tested first, so std::stoul sees at most seven digits and cannot throw for a
    // number out of range. "2000000" has seven digits and is caught by the second test.
    if (significant.size() > 7 || std::stoul(significant) > MAX_JOBS)
        return MAX_JOBS;  // more than any gang
    return static_cast<unsigned>(std::stoul(significant));
}

std::uint64_t readSerial(const std::string& text) {
    // The largest 64-bit number, 18446744073709551615, has 20 digits, so anything longer is
    // refused, leading zeros included.
    const bool digits = !text.empty() && text.size() <= 20 &&
                        text.find_first_not_of("0123456789") == std::string::npos;
    // strtoull reports an overflow through errno but does not clear it on success, so an old value
    // would make a good number look bad. Twenty digits can still overflow: 99999999999999999999
    // sets ERANGE and is refused below.
    errno = 0;
    const unsigned long long value = digits ? std::strtoull(text.c_str(), nullptr, 10) : 0;
    if (!digits || errno != 0) {
        throw std::runtime_error("[ERROR_MESSAGE]--serial needs a whole number, not '" + text +
                                 "'");
    }
    return value;
}

// 0x1800 or 6144: an address of the target's memory.
std::uint32_t readAddress(const std::string& text) {
    // The prefix counts only when something follows it. A bare "0x" is therefore read as decimal
    // and refused for its x.
    const bool hex =
        text.size() > 2 && (text.compare(0, 2, "0x") == 0 || text.compare(0, 2, "0X") == 0);
    const std::string digits = hex ? text.substr(2) : text;
    // Eight hex digits or ten decimal ones cover every 32-bit address, and keep std::stoull far
    // from its own limit. Ten decimal digits can still be too many: 4294967295 is accepted,
    // 4294967296 fails the comparison below.
    const bool good = !digits.empty() && digits.size() <= (hex ? 8u : 10u) &&
                      digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") ==
                          std::string::npos;
    const unsigned long long value = good ? std::stoull(digits, nullptr, hex ? 16 : 10) : 0;
    if (!good || value > 0xFFFFFFFFull) {
        throw std::runtime_error(
            "[ERROR_MESSAGE]--serial-at needs an address such as 0x1800, not '" + text + "'");
    }
    return static_cast<std::uint32_t>(value);
}

// Seconds, whole or with a fraction, from `least` on.
double readSeconds(const std::string& option, const std::string& text, double least) {
    // Only digits and one point get through, so strtod never sees a sign, an exponent, "inf" or
    // "nan". ".5" and "5." are both fine; a lone point is not.
    const bool good = !text.empty() && text.size() <= 12 &&
                      text.find_first_not_of("0123456789.") == std::string::npos &&
                      std::count(text.begin(), text.end(), '.') <= 1 && text != ".";
    const double value = good ? std::strtod(text.c_str(), nullptr) : 0;
    if (!good || value < least) {
        char least_text[32];
        // %g leaves out trailing zeros, so the message says "at least 1" and not "at least
        // 1.000000".
        std::snprintf(least_text, sizeof least_text, "%g", least);
        throw std::runtime_error("[ERROR_MESSAGE]" + option + " needs seconds, at least " +
                                 least_text + ", not '" + text + "'");
    }
    return value;
}

}  // namespace

// The order of the checks decides which message a user with several mistakes sees, since the first
// one found is thrown. A repeated option replaces its earlier value.
GangOptions GangOptions::parse(const std::vector<std::string>& args,
                               const std::string& ledgerVariable) {
    GangOptions options;
    std::vector<std::string> positional;
    bool optionsEnded = false;
    // Kept as text until the walk is over, because an empty string shows that the option was not
    // given. The converted values cannot show that: "--serial-at 0" yields the same 0 as the
    // default.
    std::string serialAt, serialFormat, ledgerWait, lease;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // NAME VALUE or NAME=VALUE; false when `arg` is not the option `name`.
        const auto value = [&](const std::string& name, const std::string& what,
                               std::string& into) {
            if (arg == name) {
                // The next argument is taken whatever it looks like, even with a leading dash. An
                // empty value is refused in both spellings, and the checks after the loop rely on
                // that when they read an empty string as "not given".
                if (i + 1 == args.size() || args[i + 1].empty())
                    throw std::runtime_error("[ERROR_MESSAGE]" + name + " needs " + what);
                // Moves the loop's own index past the value, so it is not read again as a
                // positional argument. `arg` still refers to the option's name afterwards.
                into = args[++i];
                return true;
            }
            // The equals sign belongs to the comparison, so "--ledger-wait=5" is not taken for
            // "--ledger". Only the first one separates: a connection string such as "host=db
            // dbname=x" keeps its own.
            if (arg.rfind(name + "=", 0) != 0) return false;
            into = arg.substr(name.size() + 1);
            if (into.empty()) throw std::runtime_error("[ERROR_MESSAGE]" + name + " needs " + what);
            return true;
        };
        std::string text;
        // A lone "-" and an empty argument count as positional. After "--" everything does, which
        // lets a script's name begin with a dash.
        if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
            positional.push_back(arg);
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "--help" || arg == "-h") {
            // Leaves at once, so later arguments are not looked at, but a mistake to the left of
            // --help has already been thrown.
            options.help = true;
            return options;
        } else if (arg == "--version") {
            options.version = true;
            return options;
        } else if (arg == "--events") {
            if (i + 1 == args.size() || args[i + 1].empty())
                throw std::runtime_error("[ERROR_MESSAGE]--events needs a file name");
            options.events = args[++i];
        } else if (arg.rfind("--events=", 0) == 0) {
            options.events = arg.substr(9);
            if (options.events.empty())
                throw std::runtime_error("[ERROR_MESSAGE]--events needs a file name");
        } else if (arg == "--jobs" || arg == "-j") {
            // No test for an empty value is needed here, as readJobs refuses an empty text itself.
            if (i + 1 == args.size())
                throw std::runtime_error("[ERROR_MESSAGE]--jobs needs a number");
            options.jobs = readJobs(args[++i]);
        } else if (arg.rfind("--jobs=", 0) == 0) {
            options.jobs = readJobs(arg.substr(7));
        } else if (arg == "--list") {
            options.list = true;
        } else if (arg == "--loop") {
            options.loop = true;
        } else if (value("--serial", "a number", text)) {
            // Stored in an optional because 0 is a valid first number; the checks below ask
            // whether it is set, not what it is.
            options.serial = readSerial(text);
        } else if (value("--serial-at", "an address", serialAt)) {
        } else if (value("--serial-format", "a format", serialFormat)) {
        } else if (value("--serial-store", "a file name", options.serialStore)) {
        } else if (value("--journal", "a file name", options.journal)) {
        } else if (value("--http", "ADDR:PORT", text)) {
            options.http = HttpEndpoint::parse(text);
        } else if (value("--http-token", "a file name", options.httpToken)) {
        } else if (value("--ledger", "a connection string or URI", options.ledger)) {
        } else if (arg == "--ledger-status") {
            options.ledgerStatus = true;
        } else if (value("--station", "a name", options.station)) {
        } else if (value("--serial-range", "a name", options.serialRange)) {
        } else if (value("--ledger-wait", "seconds", ledgerWait)) {
            // A wait of 0 is allowed, whereas the lease below must be at least one second.
            options.ledgerWaitSeconds = readSeconds("--ledger-wait", ledgerWait, 0);
        } else if (value("--ledger-lease", "seconds", lease)) {
            options.leaseSeconds = readSeconds("--ledger-lease", lease, 1);
        } else {
            throw std::runtime_error("[ERROR_MESSAGE]Unknown option '" + arg + "'");
        }
    }
    // Worked out before the environment's ledger is filled in, so that a station with
    // TRELVO_LEDGER set can still use --list. Moving it below that step would make --list fail
    // there.
    const bool ledgerOptions = !options.ledger.empty() || options.ledgerStatus ||
                               !options.station.empty() || !options.serialRange.empty() ||
                               !ledgerWait.empty() || !lease.empty();
    if (options.list) {
        // Each option is named here by hand, so a new one has to be added to this condition. A
        // jobs value other than 0 proves that --jobs was given.
        if (!positional.empty() || options.loop || options.serial || !options.journal.empty() ||
            !options.events.empty() || options.jobs != 0 || !serialAt.empty() ||
            !serialFormat.empty() || !options.serialStore.empty() || options.http ||
            !options.httpToken.empty() || ledgerOptions)
            throw std::runtime_error("[ERROR_MESSAGE]--list takes nothing else");
        return options;
    }
    // The option wins over the variable. From here on the two are alike, so a ledger from the
    // environment also satisfies --serial-range and rules out --serial-store.
    if (options.ledger.empty()) options.ledger = ledgerVariable;
    if (options.ledgerStatus) {
        if (options.ledger.empty())
            throw std::runtime_error("[ERROR_MESSAGE]--ledger-status needs --ledger URL");
        if (!positional.empty() || options.loop || options.serial || !options.journal.empty() ||
            !options.events.empty() || options.jobs != 0 || !serialAt.empty() ||
            !serialFormat.empty() || !options.serialStore.empty() || !options.station.empty() ||
            !options.serialRange.empty() || !ledgerWait.empty() || !lease.empty())
            throw std::runtime_error("[ERROR_MESSAGE]--ledger-status takes only --ledger");
        return options;
    }
    // --station is not part of this check, because the name also goes into the journal, which
    // needs no ledger.
    if (options.ledger.empty() && (!ledgerWait.empty() || !lease.empty()))
        throw std::runtime_error("[ERROR_MESSAGE]--ledger-wait and --ledger-lease need --ledger URL");
    // A range is about shared serial numbers, so it needs both the ledger that keeps them and a
    // first number.
    if (!options.serialRange.empty() && (options.ledger.empty() || !options.serial))
        throw std::runtime_error("[ERROR_MESSAGE]--serial-range needs --ledger URL and --serial FIRST");
    if (!options.ledger.empty() && !options.serialStore.empty()) {
        // Two generators of numbers would hand out the same ones.
        throw std::runtime_error(
            "[ERROR_MESSAGE]--serial-store and --ledger both keep serial numbers; give one");
    }
    // Has to come before the first serial number is tried against the format below; otherwise that
    // number would be measured against the default one.
    if (!serialFormat.empty()) options.serialFormat = SerialFormat::parse(serialFormat);
    if (!serialAt.empty()) options.serialAt = readAddress(serialAt);
    if (options.serial) {
        // Tests the text and not the address, since 0 is an address a user may ask for.
        if (serialAt.empty())
            throw std::runtime_error("[ERROR_MESSAGE]--serial needs --serial-at ADDR");
        options.serialFormat.bytes(*options.serial);  // refuses a first number that cannot fit
    } else if (!serialAt.empty() || !serialFormat.empty() || !options.serialStore.empty()) {
        throw std::runtime_error(
            "[ERROR_MESSAGE]--serial-at, --serial-format and --serial-store need --serial FIRST");
    }
    if (!options.httpToken.empty() && !options.http)
        throw std::runtime_error("[ERROR_MESSAGE]--http-token needs --http ADDR:PORT");
    if (options.http && !options.http->loopback && options.httpToken.empty()) {
        throw std::runtime_error("[ERROR_MESSAGE]--http on " + options.http->address +
                                 ", which other hosts can reach, needs --http-token FILE");
    }
    if (positional.empty()) throw std::runtime_error("[ERROR_MESSAGE]No script given");
    // The first positional argument is the script and the rest are devices, in the order given.
    // Options may stand between them, as they were sorted out during the walk.
    options.script = positional.front();
    if (!endsWithTxt(options.script)) {
        throw std::runtime_error("[ERROR_MESSAGE]The script '" + options.script +
                                 "' does not end in txt");
    }
    options.devices.assign(positional.begin() + 1, positional.end());
    if (options.devices.empty()) throw std::runtime_error("[ERROR_MESSAGE]No device given");
    // A device not there yet (a slot without its board) is compared by its name only.
    std::vector<std::optional<struct stat>> found(options.devices.size());
    for (size_t i = 0; i < options.devices.size(); ++i) {
        struct stat info {};
        // A failed lookup is no error and leaves the entry empty, which takes the device out of
        // the sameDevice comparison below. All lookups are done first, so each path is looked up
        // once and not once per pair.
        if (::stat(options.devices[i].c_str(), &info) == 0) found[i] = info;
    }
    // Each device is compared with those before it, so every pair is met once and the message
    // names the earlier one first. The paths themselves are kept as typed.
    for (size_t i = 0; i < options.devices.size(); ++i) {
        const std::string name = RunFiles::deviceName(options.devices[i]);
        if (name.empty()) {
            throw std::runtime_error("[ERROR_MESSAGE]The device '" + options.devices[i] +
                                     "' has no file name");
        }
        for (size_t j = 0; j < i; ++j) {
            if (RunFiles::deviceName(options.devices[j]) == name) {
                // Their log and output files would be one and the same.
                throw std::runtime_error("[ERROR_MESSAGE]Devices '" + options.devices[j] +
                                         "' and '" + options.devices[i] + "' share the name " +
                                         name);
            }
            // Catches what the names cannot show, such as a device's own node and a symbolic link
            // to it under another name.
            if (found[i] && found[j] && sameDevice(*found[i], *found[j])) {
                // Two runs on one line would garble each other's frames.
                throw std::runtime_error("[ERROR_MESSAGE]Devices '" + options.devices[j] +
                                         "' and '" + options.devices[i] +
                                         "' are the same device");
            }
        }
    }
    return options;
}

std::string GangOptions::usage() {
    return "Usage: trelvo-gang [--jobs N] [--events FILE] SCRIPT DEVICE...\n"
           "       trelvo-gang [--loop] [--serial FIRST --serial-at ADDR [--serial-format F]\n"
           "                   [--serial-store FILE]] [--journal FILE] [--jobs N] [--events FILE]\n"
           "                   [--http ADDR:PORT [--http-token FILE]] SCRIPT DEVICE...\n"
           "       trelvo-gang --ledger URL [--station NAME] [--serial FIRST --serial-at ADDR\n"
           "                   [--serial-format F] [--serial-range NAME]] [--journal FILE]\n"
           "                   [--ledger-wait SECONDS] [--loop] [--jobs N] [--events FILE]\n"
           "                   [--http ADDR:PORT [--http-token FILE]] SCRIPT DEVICE...\n"
           "       trelvo-gang --ledger URL --ledger-status\n"
           "       trelvo-gang --list\n"
           "Runs the script SCRIPT (ending in txt) once per DEVICE, each run a trelvo process of "
           "its\n"
           "own with TRELVO_DEVICE=DEVICE and TRELVO_STRICT=1, all at once or N at a time.\n"
           "\n"
           "  --jobs N, -j N   at most N runs at once (default: all)\n"
           "  --events FILE    write one JSON line per device's end and one at the gang's end\n"
           "  --serial FIRST   give each unit the next free serial number from FIRST on,\n"
           "                   reserved while it runs, kept once it is programmed\n"
           "  --serial-at ADDR where the number is written (TRELVO_UNIT_DATA; the script's\n"
           "                   RX_UNIT_DATA line writes it)\n"
           "  --serial-format F  le32 (default), be32, le16, be16, ascii:N (N digits), bcd:N\n"
           "                   (N bytes)\n"
           "  --serial-store FILE  the numbers handed out (default: the script's name with\n"
           "                   .serial), shared by every gang on the host\n"
           "  --journal FILE   append one JSON line per unit for traceability\n"
           "  --ledger URL     the line's ledger in PostgreSQL (a libpq connection string or\n"
           "                   URI; TRELVO_LEDGER when not given): serial numbers shared by\n"
           "                   the stations of a line and every unit's record; the journal is\n"
           "                   still written (default: the script's name with .jsonl)\n"
           "  --station NAME   the station's name in every record (default: the host name)\n"
           "  --serial-range NAME  the ledger's range the stations share (default: the\n"
           "                   script's name without .txt)\n"
           "  --ledger-wait SECONDS  how long a unit's record is retried when the ledger\n"
           "                   cannot be reached (default 30)\n"
           "  --ledger-lease SECONDS  how long a reservation lasts unless its holder renews\n"
           "                   it (default 60)\n"
           "  --ledger-status  print the ledger's ranges, holders, today's units per station\n"
           "                   and the last units; run nothing\n"
           "  --loop           each slot waits for its device, runs, waits until it is gone,\n"
           "                   and starts again, until Ctrl-C\n"
           "  --http ADDR:PORT serve the operator page (ADDR defaults to 127.0.0.1; port 0:\n"
           "                   any free one); its controls need the token kept in the\n"
           "                   script's name with .http-token, or the one of --http-token\n"
           "  --http-token FILE  the page's token, first line of FILE (only the owner may read\n"
           "                   it); needed for any ADDR other hosts can reach\n"
           "  --list           print the serial and USB HID devices found\n"
           "  --version        the program's version\n"
           "  --help, -h       this text\n"
           "\n"
           "Each run reports to the gang through TRELVO_EVENTS; its console output goes to\n"
           "<script>_<device>_<date>_<time>.out beside the script, renamed after the run's log\n"
           "when it writes one. At the end a table shows every device's result. Exit status: 0\n"
           "when every device was programmed, 1 when any was not (or its record waits for the\n"
           "ledger), 2 on bad usage, 130 or 143 when stopped by SIGINT or SIGTERM.\n"
           "Ctrl-C stops every run and still prints the\n"
           "table. trelvo is taken from the folder of trelvo-gang, or from TRELVO_BIN when set.\n";
}
