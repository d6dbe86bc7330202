/*
 * Turns the parsed options into one simulator run and its outcome into an exit code. The memory
 * image, loader and fault plan are built once and shared by both front ends; either USB or the
 * pseudo-terminal is then put on top, and its loop holds control until the stop descriptor becomes
 * readable. Memory is saved only after that loop has returned, so a run that ends in an exception
 * writes no image.
 */
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "FaultPlan.h"
#include "IntelHex.h"
#include "LineMonitor.h"
#include "Loader.h"
#include "Memory.h"
#include "Options.h"
#include "PtyLink.h"
#include "Recorder.h"
#include "Session.h"
#include "Simulator.h"
#include "StopSignal.h"
#include "TimeStamps.h"
#include "UsbLink.h"
#include "UsbSession.h"
#include "UsbSimulator.h"
#include "WireTiming.h"

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

int runSimulator(const sim::Options& options) {
    sim::StopSignal stop;  // first, so a signal from now on ends the run through the loop

    sim::Memory memory(options.memory);
    if (!options.load.empty()) {
        sim::IntelHex::readFile(options.load, memory);
    }

    // Declared before the recorder that is built on it, so the stream is destroyed after it.
    std::ofstream recordFile;
    sim::Recorder recorder;
    if (!options.record.empty()) {
        // An existing record is emptied here, before the link is opened, even if the run then
        // fails.
        recordFile.open(options.record, std::ios::trunc);
        if (!recordFile) {
            throw std::runtime_error("cannot write " + options.record + ": " +
                                     std::strerror(errno));
        }
        recorder = sim::Recorder(recordFile);
    }

    std::ofstream stampFile;
    sim::TimeStamps stamps;
    if (!options.stamps.empty()) {
        stampFile.open(options.stamps, std::ios::trunc);
        if (!stampFile) {
            throw std::runtime_error("cannot write " + options.stamps + ": " +
                                     std::strerror(errno));
        }
        stamps = sim::TimeStamps(stampFile);
    }

    sim::Loader loader(sim::LoaderConfig{options.family, options.password, options.factoryWords},
                       memory);
    sim::FaultPlan faults(options.faults);
    // A non-empty USB path picks the USB front end; line rate, parity, line timing and stamps are
    // then not used.
    if (!options.usb.empty()) {
        sim::UsbSession session(loader, faults, recorder, !options.usbUnpadded);
        sim::UsbLink link(options.usb);
        sim::UsbSimulator simulator(link, session);
        // Printed once the link object exists, and flushed by endl, so a script waiting on a pipe
        // sees it at once.
        std::cout << "trelvo-sim: ready on " << options.usb << std::endl;
        simulator.run(stop.fd());
    } else {
        sim::Session session(options.family, loader, faults, recorder, options.rate);
        sim::PtyLink link(options.link);
        sim::LineMonitor monitor(link.master());
        sim::Simulator simulator(link, monitor, session, recorder,
                                 sim::WireTiming(options.lineTiming, options.parity), stamps);
        std::cout << "trelvo-sim: ready on " << options.link << std::endl;
        simulator.run(stop.fd());
    }  // the link goes before the memory is saved
    if (!options.save.empty()) {
        sim::IntelHex::writeFile(options.save, memory);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Answered before parsing, and only as the sole argument; with others beside it, the word goes
    // to Options::parse.
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::cout << "trelvo-sim " TRELVO_VERSION "\n";
        return 0;
    }
    sim::Options options;
    try {
        options = sim::Options::parse(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const sim::UsageError& e) {
        std::cerr << "trelvo-sim: " << e.what() << "\nTry 'trelvo-sim --help'." << std::endl;
        return EXIT_USAGE;
    }
    if (options.help) {
        std::cout << sim::Options::helpText();
        return 0;
    }
    try {
        return runSimulator(options);
    } catch (const std::exception& e) {
        std::cerr << "trelvo-sim: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "trelvo-sim: unexpected failure" << std::endl;
    }
    // Both handlers above end up here, after their message.
    return EXIT_FAILED;
}
