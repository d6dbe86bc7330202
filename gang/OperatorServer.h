#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "HttpEndpoint.h"

class OperatorRequests;

// Serves the operator page on a thread of its own, so no browser can hold up the gang's loop:
// the loop hands each new state to publish(), which only swaps a pointer. Every event stream
// keeps just the newest state not yet sent (older ones are dropped), a stream whose browser
// takes no data for a while is closed, and the connections at once are bounded.
class OperatorServer {
public:
    static constexpr size_t MAX_CONNECTIONS = 32;

    // Binds and listens; throws std::runtime_error with the user's message when it cannot.
    explicit OperatorServer(const HttpEndpoint& endpoint);
    ~OperatorServer();
    OperatorServer(const OperatorServer&) = delete;
    OperatorServer& operator=(const OperatorServer&) = delete;

    // The port bound (the one asked for, or the one given for port 0).
    unsigned short port() const;
    // Starts serving `requests`, which must outlive the server; the thread takes no signals,
    // which stay with the gang's loop.
    void start(const OperatorRequests& requests);
    // The station's state as JSON; any thread, never waits for a browser.
    void publish(const std::string& state);
    // Event streams connected now.
    size_t streams() const;
    // What went wrong with serving since the last call; "" when nothing did.
    std::string takeFailure();

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};
