// Shared by the fuzz targets: the input bytes sent at one end of a new socket
// pair (whose write side is then closed), a silent console, and the rule that
// the system's own failures are an ordinary outcome while any other exception
// (an index out of range, a length error) is a fault.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "Myr/Console.hpp"
#include "Myr/Failure.hpp"
#include "Myr/HttpLowlevel.hpp"

inline Myr::Socket feedSocket(const std::uint8_t* data, std::size_t size) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return Myr::Socket();
    int buf = 1 << 20;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    Myr::Socket peer(fds[1]);
    std::size_t sent = 0;
    while (sent < size) {
        ssize_t n = ::send(peer.fd(), data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(peer.fd(), SHUT_WR);
    return Myr::Socket(fds[0]);
}

// Console lines (diagnostics of bad input) are dropped; called once per process.
inline void quietConsole() {
    static const bool quiet = [] {
        Myr::setConsoleSink([](Myr::ConsoleStream, const std::string&) {});
        return true;
    }();
    (void)quiet;
}

// Runs f: true when it returns, false when it raises one of the system's own
// failures. Any other exception passes on and ends the run as a crash.
template <typename F>
bool runsOrFails(F&& f) {
    try {
        f();
        return true;
    } catch (const Myr::Failure&) {
    } catch (const Myr::UserError&) {
    } catch (const Myr::IoError&) {
    }
    return false;
}
