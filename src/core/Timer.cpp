/*
 * Takes the elapsed time as the difference of two local wall-clock readings, so a clock change
 * between them shifts the result.
 */
#include "core/Timer.h"

#include <boost/date_time/posix_time/posix_time.hpp>

void Timer::resetTimeCount() { timeCount = 0.0; }

void Timer::startUpTimer() { start = boost::posix_time::microsec_clock::local_time(); }

double Timer::returnTimeCount() {
    stop = boost::posix_time::microsec_clock::local_time();
    timeCount = static_cast<double>((stop - start).total_microseconds()) / 1000000.0;
    return timeCount;
}
