// Shared by the fuzz targets: the input bytes sent at one end of a new socket
// pair, whose write side is then closed; the other end is returned.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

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
