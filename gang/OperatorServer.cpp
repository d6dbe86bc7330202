/*
 * Serves the operator page from one I/O thread that runs every accept, read, write and timer
 * handler. A connection begins as an HttpSession, which reads a request, has OperatorRequests
 * answer it and then reads the next, closes, or gives its socket to an EventStream. Sessions and
 * streams are owned by their pending handlers, so they die once no handler holds them. Other
 * threads reach this state through the mutex, the atomics and asio::post: publish() stores the
 * newest state and posts fanOut(), which sends it to each stream. The constructor binds and
 * listens, and start() must follow before anything is answered.
 */
#include "OperatorServer.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "OperatorRequests.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto REQUEST_TIMEOUT = std::chrono::seconds(15);  // to read one request, idle or not
constexpr auto WRITE_TIMEOUT = std::chrono::seconds(10);    // a browser that takes no data
constexpr auto PING_INTERVAL = std::chrono::seconds(15);    // the page's sign of a live stream
constexpr auto ACCEPT_RETRY = std::chrono::seconds(1);      // after running out of descriptors
// A request over this limit or the next makes the read fail, and onRequest() answers it with 400.
constexpr unsigned HEADER_LIMIT_BYTES = 8192;
constexpr unsigned BODY_LIMIT_BYTES = 4096;
constexpr int LISTEN_BACKLOG = 64;
constexpr unsigned RECONNECT_MS = 1000;  // how soon a browser tries again after losing the stream

const char* const BUSY_REPLY =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nRetry-After: 5\r\n"
    "Connection: close\r\n\r\n";

// There is no Content-Length, so the stream lasts until the connection closes. The retry line
// after the blank one is already part of the event stream.
std::string streamHead() {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n";
    for (const auto& [name, value] : OperatorRequests::commonHeaders())
        head += name + ": " + value + "\r\n";
    return head + "Connection: close\r\n\r\nretry: " + std::to_string(RECONNECT_MS) + "\n\n";
}

// The state must be a single line, because a line break ends a data field in an event stream and
// the blank line ends the event.
std::shared_ptr<const std::string> stateFrame(const std::string& state) {
    return std::make_shared<const std::string>("event: state\ndata: " + state + "\n\n");
}

}  // namespace

class EventStream;

struct OperatorServer::Impl {
    void fail(const std::string& what);
    void acceptNext();
    void accepted(int fd);
    void fanOut();
    void ping();

    const OperatorRequests* requests = nullptr;  // set before the thread starts
    // Declared before the I/O context: the sessions its handlers own count down on them when
    // the context is destroyed.
    std::atomic<size_t> connections{0};
    // Counted by the constructor and destructor of EventStream; atomic because streams() may be
    // called from another thread.
    std::atomic<size_t> streamCount{0};
    // True from the moment publish() posts a fanOut() until that fanOut() begins.
    std::atomic<bool> fanOutPosted{false};
    std::mutex mutex;  // guards the three below
    // Both start as an empty object, so a browser that comes before the first publish() still gets
    // valid JSON.
    std::shared_ptr<const std::string> latestState = std::make_shared<const std::string>("{}");
    std::shared_ptr<const std::string> latestFrame = stateFrame("{}");
    std::string failure;

    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::steady_timer acceptRetry{io};
    asio::steady_timer pingTimer{io};
    // Weak, so the list keeps no closed stream alive; fanOut() drops the entries that have
    // expired.
    std::vector<std::weak_ptr<EventStream>> streams;  // the I/O thread's only
    std::thread thread;
    unsigned short port = 0;
};

// A browser's stream of states. Keeps at most one state waiting behind the one being written.
class EventStream : public std::enable_shared_from_this<EventStream> {
public:
    EventStream(tcp::socket socketIn, OperatorServer::Impl& serverIn)
        : socket(std::move(socketIn)), writeTimer(socket.get_executor()), server(serverIn) {
        // The connection itself is not counted here: accepted() did that, and the session leaves
        // its count to this object.
        ++server.streamCount;
    }
    ~EventStream() {
        --server.streamCount;
        --server.connections;
    }

    // The head and the first state go out in one buffer, so a new page has a state without waiting
    // for the next publish().
    void start(std::shared_ptr<const std::string> first) {
        watchForEnd();
        send(std::make_shared<const std::string>(streamHead() + *first));
    }

    void send(std::shared_ptr<const std::string> frame) {
        if (closed) return;
        if (writing) {
            waiting = std::move(frame);  // an older waiting state is stale now
            return;
        }
        write(std::move(frame));
    }

    // ping() skips a busy stream, since a ping sent during a write would take the waiting slot and
    // push out a state.
    bool busy() const { return writing || closed; }

private:
    void write(std::shared_ptr<const std::string> frame) {
        writing = true;
        // Cancelling a timer does not recall a handler that is already queued with success. If
        // write 1 ends just as its timer fires and write 2 begins, the late handler holds round 1
        // while writes is 2, so it leaves the stream open.
        const unsigned round = ++writes;
        writeTimer.expires_after(WRITE_TIMEOUT);
        writeTimer.async_wait([self = shared_from_this(), round](beast::error_code error) {
            if (!error && self->writing && self->writes == round) self->close();
        });
        // The handler holds the frame as well as the stream, because the buffer only points into
        // the string and must stay valid until the write ends.
        asio::async_write(socket, asio::buffer(*frame),
                          [self = shared_from_this(), frame](beast::error_code error, size_t) {
                              self->writing = false;
                              self->writeTimer.cancel();
                              if (error) {
                                  self->close();
                              } else if (self->waiting) {
                                  // The move empties the waiting slot, so a state sent during this
                                  // write can take it. After close() the slot is empty too, and
                                  // nothing more is written.
                                  self->write(std::move(self->waiting));
                              }
                          });
    }

    // The browser sends nothing more; a read that ends tells that it has gone.
    void watchForEnd() {
        // Whatever arrives is thrown away. This read is pending for as long as the stream is open,
        // so it also keeps an idle stream alive.
        socket.async_read_some(asio::buffer(drain),
                               [self = shared_from_this()](beast::error_code error, size_t) {
                                   if (error) {
                                       self->close();
                                   } else {
                                       self->watchForEnd();
                                   }
                               });
    }

    // Closing the socket ends the pending read and write with an error. Their handlers may call
    // close() again, which does nothing, and then let go of the last references.
    void close() {
        if (closed) return;
        closed = true;
        waiting.reset();
        beast::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        writeTimer.cancel();
    }

    tcp::socket socket;
    asio::steady_timer writeTimer;
    OperatorServer::Impl& server;
    std::shared_ptr<const std::string> waiting;
    bool writing = false;
    bool closed = false;
    unsigned writes = 0;
    char drain[256];
};

// One connection's requests, one after another, until it becomes an event stream or closes.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket socket, OperatorServer::Impl& serverIn)
        : stream(std::move(socket)), server(serverIn) {}
    ~HttpSession() {
        // After a hand-over the EventStream gives the connection back, so it is counted down once.
        if (!handedOver) --server.connections;
    }

    void readRequest() {
        // A parser reads one message only, so each request gets a new one. The buffer is kept,
        // since it may already hold the start of the next request.
        parser.emplace();
        parser->header_limit(HEADER_LIMIT_BYTES);
        parser->body_limit(BODY_LIMIT_BYTES);
        stream.expires_after(REQUEST_TIMEOUT);
        http::async_read(stream, buffer, *parser,
                         [self = shared_from_this()](beast::error_code error, size_t) {
                             self->onRequest(error);
                         });
    }

private:
    void onRequest(beast::error_code error) {
        // The browser has gone, or sent no whole request in time, so the connection closes without
        // a reply.
        if (error == http::error::end_of_stream || error == beast::error::timeout ||
            error == asio::error::operation_aborted || error == asio::error::connection_reset ||
            error == asio::error::eof) {
            close();
            return;
        }
        if (error) {
            // Too long, or not HTTP: say so and end the connection.
            auto bad =
                std::make_shared<http::response<http::string_body>>(http::status::bad_request, 11);
            bad->set(http::field::content_type, "text/plain; charset=utf-8");
            bad->body() = "Bad request\n";
            bad->keep_alive(false);
            bad->prepare_payload();
            respond(bad, false);
            return;
        }
        const auto& request = parser->get();
        HttpRequest asked;
        asked.method = std::string(request.method_string());
        asked.target = std::string(request.target());
        asked.cookie = std::string(request[http::field::cookie]);
        asked.authorization = std::string(request[http::field::authorization]);
        asked.body = request.body();
        asked.host = std::string(request[http::field::host]);
        HttpReply answer;
        try {
            // This runs on the I/O thread, so every other connection waits until it returns.
            answer = server.requests->handle(asked);
        } catch (const std::exception& e) {
            // The browser gets only the general text below; the cause goes to takeFailure().
            server.fail(std::string("a request failed: ") + e.what());
            answer.status = 500;
            answer.contentType = "text/plain; charset=utf-8";
            answer.body = "Internal error\n";
        }
        // An event stream writes its own head, so no response object is built for it.
        if (answer.kind == HttpReply::Kind::Events) {
            becomeStream();
            return;
        }
        if (answer.kind == HttpReply::Kind::State) {
            // publish() may replace the pointer at any moment from another thread, so the text is
            // copied under the lock.
            const std::lock_guard<std::mutex> hold(server.mutex);
            answer.body = *server.latestState;
        }
        auto response = std::make_shared<http::response<http::string_body>>(
            static_cast<http::status>(answer.status), request.version());
        for (const auto& [name, value] : OperatorRequests::commonHeaders())
            response->set(name, value);
        if (!answer.contentType.empty())
            response->set(http::field::content_type, answer.contentType);
        // insert() adds a field where set() would replace it, so a name that occurs twice in the
        // answer is sent twice.
        for (const auto& [name, value] : answer.headers) response->insert(name, value);
        response->body() = std::move(answer.body);
        response->keep_alive(request.keep_alive());
        // Works out Content-Length from the body, so it has to come after the body is in place.
        response->prepare_payload();
        respond(response, request.keep_alive());
    }

    // The handler holds the response, because async_write only refers to it. With `again` the
    // session goes back to readRequest(), otherwise it closes.
    void respond(std::shared_ptr<http::response<http::string_body>> response, bool again) {
        stream.expires_after(WRITE_TIMEOUT);
        http::async_write(
            stream, *response,
            [self = shared_from_this(), response, again](beast::error_code error, size_t) {
                if (error || !again) {
                    self->close();
                } else {
                    self->readRequest();
                }
            });
    }

    void becomeStream() {
        // The session's timeout must not end a long-lived stream; EventStream times its own
        // writes.
        stream.expires_never();
        handedOver = true;
        auto events = std::make_shared<EventStream>(stream.release_socket(), server);
        // This runs on the I/O thread, as fanOut() does, so neither can interrupt the other. A
        // state published after the frame below is read has its fanOut() still to come, and that
        // one finds this stream in the list.
        server.streams.push_back(events);
        std::shared_ptr<const std::string> first;
        {
            const std::lock_guard<std::mutex> hold(server.mutex);
            first = server.latestFrame;
        }
        events->start(first);
    }

    void close() {
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream.close();
    }

    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::string_body>> parser;
    OperatorServer::Impl& server;
    bool handedOver = false;
};

void OperatorServer::Impl::fail(const std::string& what) {
    const std::lock_guard<std::mutex> hold(mutex);
    // The first failure is kept until takeFailure() collects it, and later ones are dropped, so a
    // fault that repeats is reported once per call.
    if (failure.empty()) failure = what;
}

void OperatorServer::Impl::acceptNext() {
    // Waits only until a connection is there; the loop below then takes all that are queued before
    // it waits again.
    acceptor.async_wait(tcp::acceptor::wait_read, [this](beast::error_code error) {
        if (error == asio::error::operation_aborted) return;
        if (error) {
            fail("cannot accept connections: " + error.message());
            acceptRetry.expires_after(ACCEPT_RETRY);
            acceptRetry.async_wait([this](beast::error_code e) {
                if (!e) acceptNext();
            });
            return;
        }
        for (;;) {
            // accept4 marks the descriptor close-on-exec at once, so no run of trelvo that
            // the gang starts meanwhile inherits a browser's connection.
            const int fd =
                ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                accepted(fd);
                continue;
            }
            // These concern the interrupted call or one lost connection, not the listener, so the
            // next is tried at once.
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
            // The queue is empty, so the code goes back to waiting.
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            fail(std::string("cannot accept connections: ") + std::strerror(errno));
            // The unaccepted connection keeps the listener readable, so waiting again at once
            // would spin. The pause leaves time for descriptors to be freed.
            acceptRetry.expires_after(ACCEPT_RETRY);
            acceptRetry.async_wait([this](beast::error_code e) {
                if (!e) acceptNext();
            });
            return;
        }
        acceptNext();
    });
}

// Takes over the descriptor: it is closed here or passed to the socket.
void OperatorServer::Impl::accepted(int fd) {
    // The count is raised only in this function, on the I/O thread, so check and increment cannot
    // race. With 32 connections open, the next one gets the 503 and is closed.
    if (connections.load() >= MAX_CONNECTIONS) {
        // The flags keep a slow browser from blocking the thread and a vanished one from raising
        // SIGPIPE.
        const ssize_t ignored =
            ::send(fd, BUSY_REPLY, std::strlen(BUSY_REPLY), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)ignored;
        ::close(fd);
        return;
    }
    tcp::socket socket(io);
    beast::error_code error;
    // The socket owns the descriptor only once this succeeds; on an error it must be closed by
    // hand.
    socket.assign(acceptor.local_endpoint().protocol(), fd, error);
    if (error) {
        ::close(fd);
        return;
    }
    ++connections;
    // When this returns, only the handler of the pending read holds the session.
    std::make_shared<HttpSession>(std::move(socket), *this)->readRequest();
}

void OperatorServer::Impl::fanOut() {
    // Cleared before the frame is read. A publish() that stores its state after the read then
    // finds false and posts another fanOut(); clearing it later could leave that state unsent.
    fanOutPosted = false;
    std::shared_ptr<const std::string> frame;
    {
        const std::lock_guard<std::mutex> hold(mutex);
        frame = latestFrame;
    }
    std::vector<std::weak_ptr<EventStream>> alive;
    for (const auto& weak : streams) {
        if (const auto events = weak.lock()) {
            events->send(frame);
            alive.push_back(weak);
        }
    }
    streams.swap(alive);
}

void OperatorServer::Impl::ping() {
    // Each round arms the timer for the next; an error on the timer ends the chain.
    pingTimer.expires_after(PING_INTERVAL);
    pingTimer.async_wait([this](beast::error_code error) {
        if (error) return;
        const auto frame = std::make_shared<const std::string>("event: ping\ndata: {}\n\n");
        for (const auto& weak : streams) {
            if (const auto events = weak.lock(); events && !events->busy()) events->send(frame);
        }
        ping();
    });
}

OperatorServer::OperatorServer(const HttpEndpoint& endpoint) : impl(std::make_unique<Impl>()) {
    const std::string where = endpoint.address + ":" + std::to_string(endpoint.port);
    // Always throws, so the checks below need no return after calling it.
    const auto refuse = [&](const std::string& why) {
        throw std::runtime_error("[ERROR_MESSAGE]Cannot serve the operator page on " + where +
                                 ": " + why);
    };
    beast::error_code error;
    const auto address = asio::ip::make_address(endpoint.address, error);
    if (error) refuse(error.message());
    const tcp::endpoint at(address, endpoint.port);
    // Made close-on-exec from the start: the runs of trelvo must not hold the page's port.
    const int fd = ::socket(at.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) refuse(std::strerror(errno));
    impl->acceptor.assign(at.protocol(), fd, error);
    if (error) {
        ::close(fd);
        refuse(error.message());
    }
    // Must be set before bind() to have effect; it lets a restarted station take the port while
    // old connections linger in TIME_WAIT.
    impl->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    impl->acceptor.bind(at, error);
    if (error) refuse(error.message());
    impl->acceptor.listen(LISTEN_BACKLOG, error);
    if (error) refuse(error.message());
    // For port 0 the system picks the port during bind(), so the real number is read back.
    impl->port = impl->acceptor.local_endpoint().port();
}

OperatorServer::~OperatorServer() {
    // The thread must have ended before Impl is destroyed, as its handlers use the members.
    impl->io.stop();
    if (impl->thread.joinable()) impl->thread.join();
}

unsigned short OperatorServer::port() const { return impl->port; }

void OperatorServer::start(const OperatorRequests& requests) {
    impl->requests = &requests;
    // The first accept and ping are queued before the thread exists, so run() finds work and does
    // not return at once.
    impl->acceptNext();
    impl->ping();
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);  // the new thread starts with this mask
    impl->thread = std::thread([this] {
        // An exception from a handler leaves the context usable, so run() is simply called again.
        // It returns normally after the destructor's stop().
        for (;;) {
            try {
                impl->io.run();
                return;
            } catch (const std::exception& e) {
                impl->fail(e.what());  // and go on serving
            }
        }
    });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void OperatorServer::publish(const std::string& state) {
    // Both strings are built before the lock is taken, so the I/O thread is held up only for the
    // swap.
    auto whole = std::make_shared<const std::string>(state);
    auto frame = stateFrame(state);
    {
        const std::lock_guard<std::mutex> hold(impl->mutex);
        impl->latestState = std::move(whole);
        impl->latestFrame = std::move(frame);
    }
    // One hand-over waits in the I/O context at most; it sends the newest state.
    if (!impl->fanOutPosted.exchange(true)) asio::post(impl->io, [this] { impl->fanOut(); });
}

size_t OperatorServer::streams() const { return impl->streamCount.load(); }

std::string OperatorServer::takeFailure() {
    const std::lock_guard<std::mutex> hold(impl->mutex);
    // Reading also clears it, which makes room for the next failure.
    return std::exchange(impl->failure, std::string());
}
