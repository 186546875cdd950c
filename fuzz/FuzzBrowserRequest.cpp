// Feeds arbitrary bytes to the browser-side reader as one request on a socket
// pair, and writes a response back.
#include <cstddef>
#include <cstdint>

#include "FuzzFeed.hpp"
#include "Myr/HttpLowlevel.hpp"

using namespace Myr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 100000) return 0;
    Socket in = feedSocket(data, size);
    if (!in.isOpen()) return 0;
    SocketStream conn(std::move(in), std::chrono::milliseconds(1000));
    auto r = receiveHTTP(conn);
    if (auto* req = std::get_if<Request>(&r)) {
        Response resp{{2, 0, 0}, "", req->headers, req->body};
        writeResponse(conn, resp);
    } else {
        (void)printConnError(std::get<ConnError>(r));
    }
    connectionClose(conn);
    return 0;
}
