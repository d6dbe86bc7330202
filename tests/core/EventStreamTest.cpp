// The event stream on a FIFO whose reader goes away: a failed write the run is told of, never a
// signal that ends the process, and the process's own handling of SIGPIPE left as it was.

#include "core/EventStream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <string>

namespace fs = boost::filesystem;

namespace {

bool sigpipeIsDefault() {
    struct sigaction now {};
    sigaction(SIGPIPE, nullptr, &now);
    return now.sa_handler == SIG_DFL;
}

TEST(EventStream, AReaderThatWentAwayIsAFailedWriteAndLeavesSigpipeAlone) {
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("trelvo-events-%%%%%%");
    fs::create_directories(dir);
    const std::string fifo = (dir / "events.fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(sigpipeIsDefault());

    const auto stream = EventStream::open(fifo, EventStream::Clock::now());
    EXPECT_TRUE(sigpipeIsDefault());  // nothing process-wide was switched off
    stream->emit("first", {{"n", 1}});
    char buffer[256] = {};
    EXPECT_GT(read(reader, buffer, sizeof buffer - 1), 0);
    EXPECT_EQ(std::string(buffer).rfind("{\"event\":\"first\"", 0), 0u) << buffer;
    EXPECT_EQ(stream->takeFailure(), "");

    close(reader);
    stream->emit("second", {});  // with SIGPIPE at its default, a raised one would end the test
    EXPECT_EQ(stream->takeFailure(),
              "[ERROR_MESSAGE]Writing the events " + fifo + " failed: Broken pipe!");
    EXPECT_EQ(stream->takeFailure(), "");  // said once
    stream->emit("third", {});             // the stream has ended: nothing more is tried
    EXPECT_EQ(stream->takeFailure(), "");
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);  // the write's signal was taken back
    EXPECT_TRUE(sigpipeIsDefault());
    fs::remove_all(dir);
}

}  // namespace
