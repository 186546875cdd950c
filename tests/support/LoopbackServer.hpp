// A small HTTP server on 127.0.0.1 (a free port) for tests: it stands in for the
// game server and the data sources. Each connection carries one request; the
// server reads it (head, then a Content-Length body), records its raw bytes,
// sends the answer raw and closes the connection. Connections are served on
// threads of their own; every member function is safe from any thread.
//
//   LoopbackServer s;                       // listening at once
//   s.answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
//   ... request s.base() + "/x" ...
//   s.requests()[0]                         // "GET /x HTTP/1.1\r\nHost: ..."
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class LoopbackServer {
public:
    // Given the raw request, gives the raw answer.
    using Handler = std::function<std::string(const std::string& rawRequest)>;

    enum class Mode {
        Answer,  // send the whole answer, then close
        Stall,   // read the request, never answer; the connection stays open until the server ends
        Cut,     // send only the first cutAfter bytes of the answer, then close
    };

    LoopbackServer();
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>"; with a host given, that host instead of the address.
    std::string base(const std::string& host = "127.0.0.1") const;

    // Answers in order, one per request; the last one is used again for every
    // later request. answer() replaces the whole list by one answer.
    void answer(const std::string& raw);
    void answers(std::vector<std::string> raws);
    // A handler instead of the canned answers.
    void handle(Handler handler);
    void setMode(Mode mode, std::size_t cutAfter = 0);
    // Stops listening: later connections are refused. Cannot be undone.
    void refuse();

    // Raw requests in the order they arrived.
    std::vector<std::string> requests() const;
    // Waits until n requests have arrived; false on time-out.
    bool waitForRequests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

private:
    void acceptLoop();
    void serve(int fd);
    std::string nextAnswer(const std::string& request);

    int listenFd_ = -1;
    int port_ = 0;
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    bool stopping_ = false;
    bool refusing_ = false;
    std::deque<std::string> answers_;
    Handler handler_;
    Mode mode_ = Mode::Answer;
    std::size_t cutAfter_ = 0;
    std::vector<std::string> requests_;
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};
