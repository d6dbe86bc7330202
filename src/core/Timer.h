#pragma once
// Measures one transfer on the local wall clock, microsecond resolution.

#include <boost/date_time/posix_time/posix_time_types.hpp>

class Timer {
public:
    void resetTimeCount();
    void startUpTimer();
    // Seconds since startUpTimer.
    double returnTimeCount();

private:
    double timeCount = 0.0;
    boost::posix_time::ptime start;
    boost::posix_time::ptime stop;
};
