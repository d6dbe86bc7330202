#include "LineTotals.h"

#include <pthread.h>
#include <signal.h>

LineTotals::LineTotals(std::string conninfoIn, std::chrono::milliseconds everyIn)
    : conninfo(std::move(conninfoIn)), every(everyIn) {
    // The gang's loop takes the stop signals; this thread must never be the one they reach.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    thread = std::thread([this] { loop(); });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

LineTotals::~LineTotals() {
    {
        const std::lock_guard<std::mutex> hold(mutex);
        stopping = true;
    }
    wake.notify_all();
    thread.join();
}

void LineTotals::soon() {
    {
        const std::lock_guard<std::mutex> hold(mutex);
        asked = true;
    }
    wake.notify_all();
}

LineTotals::Figures LineTotals::figures() const {
    const std::lock_guard<std::mutex> hold(mutex);
    return last;
}

void LineTotals::loop() {
    std::unique_lock<std::mutex> lock(mutex);
    Clock::time_point fetched{};  // long ago: the first fetch comes at once
    while (!stopping) {
        const auto due =
            fetched + (asked ? std::chrono::duration_cast<Clock::duration>(SOONEST_AFTER_FETCH)
                             : std::chrono::duration_cast<Clock::duration>(every));
        if (Clock::now() < due) {
            wake.wait_until(lock, due);
            continue;
        }
        asked = false;
        lock.unlock();
        fetch();
        lock.lock();
        fetched = Clock::now();
    }
}

void LineTotals::fetch() {
    std::vector<LineLedger::StationTotals> stations;
    try {
        const bool used = ledger != nullptr;
        // Until the gang has made the ledger's tables, there is nothing to count: look again.
        if (!ledger || !ledger->exists()) ledger = LineLedger::look(conninfo);
        try {
            stations = ledger->stationTotalsToday();
        } catch (const PgLink::Unreachable&) {
            if (!used) throw;
            stations = ledger->stationTotalsToday();  // on a new connection, after a restart
        }
    } catch (const std::exception& e) {
        const std::lock_guard<std::mutex> hold(mutex);
        if (!last.unreachableSince) last.unreachableSince = std::time(nullptr);
        last.reason = e.what();
        return;
    }
    const std::lock_guard<std::mutex> hold(mutex);
    last.stations = std::move(stations);
    last.asOf = std::time(nullptr);
    last.unreachableSince.reset();
    last.reason.clear();
}
