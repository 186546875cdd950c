// Feeds arbitrary bytes to the game-server-side reader as the answer to a GET.
#include <cstddef>
#include <cstdint>

#include "FuzzFeed.hpp"
#include "Myr/HttpLowlevel.hpp"

using namespace Myr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quietConsole();
    // feedSocket sends the whole input before anything reads it, so input that outgrew the socket
    // buffers would block there forever.
    if (size > 100000) return 0;
    Socket in = feedSocket(data, size);
    if (!in.isOpen()) return 0;
    SocketStream conn(std::move(in), std::chrono::milliseconds(1000));
    Request get = buildRequest("fuzz", std::nullopt, *Uri::parseAbsolute("http://h/x"), std::nullopt).request;
    try {
        // The head is read off the stream first, as an argument, so readResponse starts where the
        // head ended.
        auto r = readResponse(conn, true, readResponseHead(conn), get);
        // Printed only to run the formatter on errors built from arbitrary bytes.
        if (auto* e = std::get_if<ConnError>(&r)) (void)printConnError(*e);
    } catch (const EndOfStream&) {
    } catch (const StreamError&) {
    } catch (const Failure&) {
    }
    return 0;
}
