/*
 * Runs one acceptor thread that hands each connection to a worker thread, which reads a request,
 * records it, picks an answer and sends it as the current mode says. The mutex guards the flags,
 * answers, mode, recorded requests and worker list, and the condition variable announces both new
 * requests and the shutdown. Threads wait in short polls so that they notice the stop flags.
 * Shutdown goes in a fixed order: the acceptor ends first, then the workers are told to stop and
 * joined.
 */
#include "support/LoopbackServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

// Upper bound on how long an idle thread takes to look at its stop flag again.
constexpr int kPollMs = 20;

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The Content-Length named in a raw head, 0 when there is none.
std::size_t announcedLength(const std::string& head) {
    const std::string h = lower(head);
    // The leading newline matches the name only at the start of a line. The pattern is 16
    // characters long, so the parse starts right after the colon; strtoull skips the space and
    // stops at the "\r".
    std::size_t at = h.find("\ncontent-length:");
    if (at == std::string::npos) return 0;
    return static_cast<std::size_t>(std::strtoull(h.c_str() + at + 16, nullptr, 10));
}

void sendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would end the test process. A short send continues from the bytes already
        // sent.
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

}  // namespace

LoopbackServer::LoopbackServer() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("LoopbackServer: socket failed");
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    // The port stays 0, so bind picks a free one and getsockname reads it back.
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listenFd_, 64) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        ::close(listenFd_);
        throw std::runtime_error(std::string("LoopbackServer: ") + std::strerror(errno));
    }
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
    // Joining the acceptor first means no worker can be added after the list is taken below.
    refuse();
    {
        std::lock_guard<std::mutex> lock(m_);
        stopping_ = true;
    }
    cv_.notify_all();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(m_);
        workers.swap(workers_);
    }
    // Joined without the lock, because workers need it to see stopping_ and finish.
    for (std::thread& t : workers) t.join();
}

std::string LoopbackServer::base(const std::string& host) const {
    return "http://" + host + ":" + std::to_string(port_);
}

void LoopbackServer::answer(const std::string& raw) { answers({raw}); }

void LoopbackServer::answers(std::vector<std::string> raws) {
    std::lock_guard<std::mutex> lock(m_);
    answers_.assign(raws.begin(), raws.end());
    // A handler takes precedence in nextAnswer, so it must go for the canned answers to be used.
    handler_ = nullptr;
}

void LoopbackServer::handle(Handler handler) {
    std::lock_guard<std::mutex> lock(m_);
    handler_ = std::move(handler);
}

void LoopbackServer::setMode(Mode mode, std::size_t cutAfter) {
    std::lock_guard<std::mutex> lock(m_);
    mode_ = mode;
    cutAfter_ = cutAfter;
}

void LoopbackServer::refuse() {
    {
        std::lock_guard<std::mutex> lock(m_);
        if (listenFd_ < 0) return;
        refusing_ = true;
    }
    // Wakes the acceptor's poll at once rather than at its next time-out.
    ::shutdown(listenFd_, SHUT_RDWR);
    // The acceptor takes the mutex in its loop, so it is joined unlocked. The descriptor is closed
    // only afterwards, so its number cannot be reused while still being polled.
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listenFd_);
    listenFd_ = -1;
}

std::vector<std::string> LoopbackServer::requests() const {
    std::lock_guard<std::mutex> lock(m_);
    return requests_;
}

bool LoopbackServer::waitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

void LoopbackServer::acceptLoop() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_);
            if (refusing_) return;
        }
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, kPollMs) <= 0) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(m_);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void LoopbackServer::serve(int fd) {
    auto stopping = [this] {
        std::lock_guard<std::mutex> lock(m_);
        return stopping_;
    };
    // Read the head, then as many body bytes as it announces.
    std::string raw;
    // npos means the head is not complete yet. For "POST /x HTTP/1.1\r\nContent-Length: 2\r\n\r\n"
    // the blank line is found at 35, so need becomes 35 + 4 + 2 = 41 bytes.
    std::size_t need = std::string::npos;
    bool peerClosed = false;
    while (!peerClosed && (need == std::string::npos || raw.size() < need)) {
        pollfd p{fd, POLLIN, 0};
        int rc = ::poll(&p, 1, kPollMs);
        if (rc == 0) {
            if (stopping()) break;
            continue;
        }
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            peerClosed = true;
            break;
        }
        raw.append(buf, static_cast<std::size_t>(n));
        if (need == std::string::npos) {
            std::size_t end = raw.find("\r\n\r\n");
            if (end != std::string::npos) need = end + 4 + announcedLength(raw.substr(0, end + 4));
        }
    }
    // A connection that sent nothing is not recorded and uses up no answer; a partial request is
    // still recorded and answered.
    if (raw.empty()) {
        ::close(fd);
        return;
    }
    std::string reply;
    Mode mode;
    std::size_t cutAfter;
    {
        std::lock_guard<std::mutex> lock(m_);
        // Recorded before the answer goes out, so a client that has its answer will find its
        // request in requests().
        requests_.push_back(raw);
        mode = mode_;
        cutAfter = cutAfter_;
    }
    cv_.notify_all();
    reply = nextAnswer(raw);
    if (mode == Mode::Stall) {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return stopping_; });
    } else {
        sendAll(fd, mode == Mode::Cut ? reply.substr(0, cutAfter) : reply);
        ::shutdown(fd, SHUT_WR);
        // Wait for the client to close (or a short while), so the answer is
        // not cut off by a reset.
        pollfd p{fd, POLLIN, 0};
        char buf[4096];
        // A silent client is given about two seconds (100 polls of 20 ms); whatever it still sends
        // is read and dropped.
        for (int i = 0; i < 100 && ::poll(&p, 1, kPollMs) >= 0; ++i) {
            if (p.revents == 0) {
                if (stopping()) break;
                continue;
            }
            if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
        }
    }
    ::close(fd);
}

std::string LoopbackServer::nextAnswer(const std::string& request) {
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(m_);
        if (!handler_) {
            if (answers_.empty()) return "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
            std::string a = answers_.front();
            // With A and B queued, three requests get A, B and B.
            if (answers_.size() > 1) answers_.pop_front();
            return a;
        }
        handler = handler_;
    }
    // Called on a copy and without the lock, so a handler may itself use the server's member
    // functions and a slow one does not hold up other connections.
    return handler(request);
}
