// SPDX-License-Identifier: Apache-2.0
#include "units/BoardServer.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ListenSocket.h"
#include "units/BoardPage.h"

namespace units {

namespace {

constexpr const char* kLoopback = "127.0.0.1";
constexpr const char* kAllowed = "GET, HEAD";
// The page's script and style are files of their own, so no inline script or
// style runs even if text from outside ever reached the markup.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
constexpr size_t kDefaultAttempts = 20;
constexpr size_t kMostAttempts = 1000;
// What a stream says besides the station's events.
constexpr const char* kStreamGreeting = "retry: 1000\n\n";
constexpr const char* kStreamHeartbeat = ": heartbeat\n\n";
constexpr const char* kStreamStopped = "event: stopped\ndata: {}\n\n";

std::string jsonText(const Json& value) {
    // Text from outside may be any bytes: shown replaced, never refused.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool allDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
}

bool isIpv4(const std::string& text) {
    size_t parts = 0;
    size_t begin = 0;
    while (true) {
        const size_t end = text.find('.', begin);
        const std::string part = text.substr(begin, end == std::string::npos ? end : end - begin);
        if (!allDigits(part) || part.size() > 3 || std::stoi(part) > 255) {
            return false;
        }
        ++parts;
        if (end == std::string::npos) {
            break;
        }
        begin = end + 1;
    }
    return parts == 4;
}

bool isIpv6(const std::string& text) {
    const auto colons = std::count(text.begin(), text.end(), ':');
    return colons >= 2 && colons <= 7 && text.size() <= 45 &&
           std::all_of(text.begin(), text.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
           });
}

// "2027-01-02", "2027-01-02T14:03", "2027-01-02T14:03:05.250+01:00", "...Z".
bool isIsoTime(const std::string& text) {
    auto digitsAt = [&](size_t at, size_t count) {
        return at + count <= text.size() &&
               std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at),
                           text.begin() + static_cast<std::ptrdiff_t>(at + count),
                           [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
    };
    if (!digitsAt(0, 4) || text.size() < 10 || text[4] != '-' || !digitsAt(5, 2) ||
        text[7] != '-' || !digitsAt(8, 2)) {
        return false;
    }
    if (text.size() == 10) {
        return true;
    }
    if ((text[10] != 'T' && text[10] != ' ') || text.size() > 40) {
        return false;
    }
    return std::all_of(text.begin() + 11, text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.' ||
               c == '+' || c == '-' || c == 'Z';
    });
}

// Words for the statuses httplib answers by itself (a header too long, a body).
std::string statusWords(int status) {
    switch (status) {
        case 400:
            return "400 Bad Request";
        case 404:
            return "404 Not Found";
        case 413:
            return "413 Payload Too Large: the board reads no request body";
        case 414:
            return "414 URI Too Long";
        case 416:
            return "416 Range Not Satisfiable";
        default:
            return std::to_string(status);
    }
}

std::string hostInUrl(const std::string& address) {
    return address.find(':') == std::string::npos ? address : "[" + address + "]";
}

time_t wholeSeconds(std::chrono::milliseconds span) {
    return static_cast<time_t>(span.count() / 1000);
}

time_t restMicroseconds(std::chrono::milliseconds span) {
    return static_cast<time_t>((span.count() % 1000) * 1000);
}

}  // namespace

BoardAddress parseBoardAddress(const std::string& text, std::string& problem) {
    problem.clear();
    BoardAddress board;
    std::string portText;
    if (allDigits(text)) {
        board.address = kLoopback;
        portText = text;
    } else if (!text.empty() && text.front() == '[') {
        const size_t close = text.find("]:");
        if (close == std::string::npos) {
            problem = "--board: an IPv6 address in brackets takes a port after it: [::1]:8080";
            return {};
        }
        board.address = text.substr(1, close - 1);
        portText = text.substr(close + 2);
        if (!isIpv6(board.address)) {
            problem = "--board: not an IPv6 address: " + board.address;
            return {};
        }
    } else {
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos) {
            problem = "--board takes ADDRESS:PORT or a PORT (8080, 127.0.0.1:8080)";
            return {};
        }
        board.address = text.substr(0, colon);
        portText = text.substr(colon + 1);
        if (board.address.empty()) {
            problem =
                "--board: give the address before the colon (127.0.0.1:8080, or 0.0.0.0:8080 "
                "for every network)";
            return {};
        }
        if (board.address.find(':') != std::string::npos) {
            problem = "--board: an IPv6 address goes in brackets: [::1]:8080";
            return {};
        }
        if (board.address == "localhost") {
            board.address = kLoopback;
        } else if (!isIpv4(board.address)) {
            problem = "--board: not an IP address: " + board.address + " (names are not looked up)";
            return {};
        }
    }
    if (!allDigits(portText) || portText.size() > 5 || std::stoi(portText) < 1 ||
        std::stoi(portText) > 65535) {
        problem = "--board: the port is a number from 1 to 65535, not \"" + portText + "\"";
        return {};
    }
    board.port = std::stoi(portText);
    return board;
}

bool isLoopbackAddress(const std::string& address) {
    std::string bare = address;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
        bare = bare.substr(1, bare.size() - 2);
    }
    return bare == "localhost" || bare == "::1" || bare == "0:0:0:0:0:0:0:1" ||
           (isIpv4(bare) && bare.rfind("127.", 0) == 0);
}

std::string boardVisibleWarning(const std::string& address, int port) {
    return "WARNING: the board is visible on the network at http://" + hostInUrl(address) + ":" +
           std::to_string(port) + "/ (--board); it is read-only.";
}

// One stream's place: the next event it is to get, and the state it got last.
struct StreamCursor {
    uint64_t nextEvent = 0;
    uint64_t stateSent = 0;
    bool greeted = false;
};

struct BoardServer::Impl {
    Impl(std::string where, int portAsked, BoardLimits given)
        : address(std::move(where)), port(portAsked), limits(given) {}

    void serve();
    bool pump(StreamCursor& cursor, httplib::DataSink& sink);
    void openStream(const httplib::Request& request, httplib::Response& response);
    void answerAttempts(const httplib::Request& request, httplib::Response& response);

    const std::string address;
    int port;
    const BoardLimits limits;
    httplib::Server server;
    std::thread listener;
    bool served = false;
    bool started = false;
    bool stopped = false;

    mutable std::mutex mutex;
    std::condition_variable changed;
    // The newest state, as /api/state serves it and as a stream's frame.
    std::shared_ptr<const std::string> stateText = std::make_shared<const std::string>("{}");
    std::shared_ptr<const std::string> stateFrame =
        std::make_shared<const std::string>("event: state\ndata: {}\n\n");
    uint64_t stateVersion = 1;
    // The last events, as frames: every stream's queue is the part of it
    // after its cursor, so a publish costs the same for one stream or 32.
    std::deque<std::shared_ptr<const std::string>> events;
    uint64_t firstEvent = 0;
    bool stopping = false;
    bool listening = false;
    bool listenerEnded = false;
    AttemptsSource attempts;
    BoardFigures figures;
};

void BoardServer::Impl::serve() {
    server.new_task_queue = [workers = limits.maxStreams + limits.otherConnections] {
        return new httplib::ThreadPool(workers);
    };
    server.set_read_timeout(wholeSeconds(limits.readTimeout), restMicroseconds(limits.readTimeout));
    server.set_write_timeout(wholeSeconds(limits.writeTimeout),
                             restMicroseconds(limits.writeTimeout));
    server.set_keep_alive_timeout(static_cast<time_t>(limits.keepAlive.count()));
    server.set_keep_alive_max_count(100);
    server.set_socket_options(
        [](socket_t socket) { tessaril::listenAlone(static_cast<std::uintptr_t>(socket)); });
    // No request carries anything the board would read.
    server.set_payload_max_length(0);
    server.set_default_headers({{"Content-Security-Policy", kContentSecurityPolicy},
                                {"X-Content-Type-Options", "nosniff"},
                                {"Cache-Control", "no-store"},
                                {"Referrer-Policy", "no-referrer"},
                                {"X-Frame-Options", "DENY"}});

    // Before any handler and before a body is read: nothing but GET and HEAD.
    server.set_pre_routing_handler(
        [](const httplib::Request& request, httplib::Response& response) {
            if (request.method == "GET" || request.method == "HEAD") {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            response.status = 405;
            response.set_header("Allow", kAllowed);
            response.set_content("the board is read-only: GET and HEAD only\n",
                                 "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        });
    server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&,
                                                                     httplib::Response& response) {
        if (response.body.empty() && !response.has_header("Content-Length")) {
            response.set_content(statusWords(response.status) + "\n", "text/plain; charset=utf-8");
        }
        return httplib::Server::HandlerResponse::Unhandled;
    }));

    for (const BoardFile& file : boardFiles()) {
        server.Get(file.path, [&file](const httplib::Request&, httplib::Response& response) {
            response.set_content(file.body.data(), file.body.size(), file.contentType);
        });
    }
    server.Get("/api/state", [this](const httplib::Request&, httplib::Response& response) {
        std::shared_ptr<const std::string> state;
        {
            std::lock_guard<std::mutex> lock(mutex);
            state = stateText;
        }
        response.set_content(*state, "application/json");
    });
    server.Get("/api/attempts",
               [this](const httplib::Request& request, httplib::Response& response) {
                   answerAttempts(request, response);
               });
    server.Get("/events", [this](const httplib::Request& request, httplib::Response& response) {
        openStream(request, response);
    });
}

void BoardServer::Impl::answerAttempts(const httplib::Request& request,
                                       httplib::Response& response) {
    const std::string since = request.get_param_value("since");
    if (!since.empty() && !isIsoTime(since)) {
        response.status = 400;
        response.set_content("since: not an ISO 8601 date or time (2027-01-02T08:00:00+01:00)\n",
                             "text/plain; charset=utf-8");
        return;
    }
    size_t limit = kDefaultAttempts;
    if (request.has_param("limit")) {
        const std::string text = request.get_param_value("limit");
        if (!allDigits(text) || text.size() > 4 || std::stoul(text) < 1 ||
            std::stoul(text) > kMostAttempts) {
            response.status = 400;
            response.set_content(
                "limit: a number from 1 to " + std::to_string(kMostAttempts) + "\n",
                "text/plain; charset=utf-8");
            return;
        }
        limit = std::stoul(text);
    }
    AttemptsSource source;
    {
        std::lock_guard<std::mutex> lock(mutex);
        source = attempts;
    }
    Json records = Json::array();
    if (source) {
        try {
            records = source(since, limit);
        } catch (const std::exception& error) {
            response.status = 500;
            response.set_content(
                std::string("the journal could not be read: ") + error.what() + "\n",
                "text/plain; charset=utf-8");
            return;
        }
    }
    if (!records.is_array()) {
        response.status = 500;
        response.set_content("the journal gave no list of attempts\n", "text/plain; charset=utf-8");
        return;
    }
    if (records.size() > limit) {
        records.erase(records.begin() + static_cast<std::ptrdiff_t>(limit), records.end());
    }
    response.set_content(jsonText(records), "application/json");
}

void BoardServer::Impl::openStream(const httplib::Request&, httplib::Response& response) {
    auto cursor = std::make_shared<StreamCursor>();
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping || figures.streamsOpen >= limits.maxStreams) {
            ++figures.streamsRefused;
            response.status = 503;
            response.set_header("Retry-After", "5");
            response.set_content(stopping ? "the station has stopped\n"
                                          : "too many event streams are open; try again soon\n",
                                 "text/plain; charset=utf-8");
            return;
        }
        ++figures.streamsOpen;
        ++figures.streamsServed;
        cursor->nextEvent = firstEvent + events.size();
    }
    response.set_chunked_content_provider(
        "text/event-stream",
        [this, cursor](size_t, httplib::DataSink& sink) { return pump(*cursor, sink); },
        // Called however the stream ends, and for HEAD, which sends no body.
        [this](bool) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                --figures.streamsOpen;
            }
            changed.notify_all();
        });
}

bool BoardServer::Impl::pump(StreamCursor& cursor, httplib::DataSink& sink) {
    std::vector<std::shared_ptr<const std::string>> frames;
    bool ending = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (cursor.greeted) {
            changed.wait_for(lock, limits.heartbeat, [&] {
                return stopping || cursor.stateSent != stateVersion ||
                       cursor.nextEvent != firstEvent + events.size();
            });
        }
        if (cursor.nextEvent < firstEvent) {
            // Fell behind by more than its backlog: its browser reconnects and
            // starts again from the whole state.
            ++figures.streamsDropped;
            return false;
        }
        if (cursor.stateSent != stateVersion) {
            frames.push_back(stateFrame);
            cursor.stateSent = stateVersion;
        }
        for (uint64_t at = cursor.nextEvent; at < firstEvent + events.size(); ++at) {
            frames.push_back(events[static_cast<size_t>(at - firstEvent)]);
        }
        cursor.nextEvent = firstEvent + events.size();
        ending = stopping;
    }
    std::string text;
    if (!cursor.greeted) {
        text = kStreamGreeting;
        cursor.greeted = true;
    }
    for (const auto& frame : frames) {
        text += *frame;
    }
    if (ending) {
        text += kStreamStopped;
    } else if (text.empty()) {
        text = kStreamHeartbeat;
    }
    // A client that does not read fails this write after writeTimeout; the
    // stream ends there and holds nothing else.
    if (!sink.write(text.data(), text.size())) {
        return false;
    }
    if (ending) {
        sink.done();
    }
    return true;
}

BoardServer::BoardServer(std::string address, int port, BoardLimits limits)
    : impl_(std::make_shared<Impl>(std::move(address), port, limits)) {}

BoardServer::~BoardServer() {
    stop();
}

std::string BoardServer::start() {
    Impl& impl = *impl_;
    if (impl.started || impl.stopped) {
        return impl.stopped ? "the board has been stopped" : "";
    }
    if (!impl.served) {
        impl.serve();
        impl.served = true;
    }
    const std::string where = "the port " + std::to_string(impl.port) + " of " + impl.address;
    bool bound = false;
    if (impl.port == 0) {
        const int chosen = impl.server.bind_to_any_port(impl.address);
        bound = chosen > 0;
        impl.port = bound ? chosen : 0;
    } else {
        bound = impl.server.bind_to_port(impl.address, impl.port);
    }
    if (!bound) {
        // httplib tells no reason: an address that takes any port is this
        // machine's, and then it was the port. (The probe's socket stays open
        // until the program ends: httplib closes only a server that listened.)
        httplib::Server probe;
        if (probe.bind_to_any_port(impl.address) <= 0) {
            return impl.address + " is not an address of this machine";
        }
        if (impl.port < 1024) {
            return where + " is in use, or needs rights this user has not (ports under 1024)";
        }
        return where + " is in use (another board, or another program)";
    }
    impl.started = true;
    std::shared_ptr<Impl> self = impl_;
    impl.listener = std::thread([self] {
        self->server.listen_after_bind();
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->listenerEnded = true;
        }
        self->changed.notify_all();
    });
    // stop() must not come before the server runs: httplib's stop() does
    // nothing until then, and the listener would never end.
    while (!impl.server.is_running()) {
        {
            std::lock_guard<std::mutex> lock(impl.mutex);
            if (impl.listenerEnded) {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard<std::mutex> lock(impl.mutex);
    if (impl.listenerEnded) {
        impl.stopped = true;
        impl.listener.join();
        return where + " could not be listened on";
    }
    impl.listening = true;
    return "";
}

int BoardServer::port() const {
    return impl_->port;
}

std::string BoardServer::url() const {
    return "http://" + hostInUrl(impl_->address) + ":" + std::to_string(impl_->port) + "/";
}

void BoardServer::publishState(const Json& state) {
    // Formatted here, outside the lock: a stream only copies a pointer.
    const std::string text = jsonText(state);
    auto frame = std::make_shared<const std::string>("event: state\ndata: " + text + "\n\n");
    auto plain = std::make_shared<const std::string>(text);
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->stateText = std::move(plain);
        impl_->stateFrame = std::move(frame);
        ++impl_->stateVersion;
    }
    impl_->changed.notify_all();
}

void BoardServer::publishEvent(const Json& event) {
    auto frame = std::make_shared<const std::string>("data: " + jsonText(event) + "\n\n");
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->events.push_back(std::move(frame));
        if (impl_->events.size() > impl_->limits.streamBacklog) {
            impl_->events.pop_front();
            ++impl_->firstEvent;
        }
        ++impl_->figures.eventsPublished;
    }
    impl_->changed.notify_all();
}

void BoardServer::setAttemptsSource(AttemptsSource source) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->attempts = std::move(source);
}

void BoardServer::stop() {
    Impl& impl = *impl_;
    if (!impl.started || impl.stopped) {
        return;
    }
    impl.stopped = true;
    {
        std::lock_guard<std::mutex> lock(impl.mutex);
        impl.stopping = true;
    }
    impl.changed.notify_all();
    // Each stream's next frame says the station has stopped; give them a
    // moment to send it before the server closes.
    {
        std::unique_lock<std::mutex> lock(impl.mutex);
        impl.changed.wait_for(lock, std::chrono::milliseconds(500),
                              [&] { return impl.figures.streamsOpen == 0; });
    }
    impl.server.stop();
    bool ended = false;
    {
        std::unique_lock<std::mutex> lock(impl.mutex);
        ended =
            impl.changed.wait_for(lock, impl.limits.stopGrace, [&] { return impl.listenerEnded; });
    }
    if (ended) {
        impl.listener.join();
    } else {
        // A client still holds a connection (a request sent a byte at a
        // time): the listener ends with it, keeping what it uses alive.
        impl.listener.detach();
    }
}

BoardFigures BoardServer::figures() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->figures;
}

}  // namespace units
