// Reading a 1 MB game-server body from a socket pair: in 4 KB chunks through the
// response reader, and the same bytes read raw, for comparison.
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <thread>

#include "Myr/HttpLowlevel.hpp"

using namespace Myr;

namespace {

constexpr std::size_t kBody = 1024 * 1024;
constexpr std::size_t kChunk = 4096;

std::string chunkedAnswer() {
    std::string s = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string data(kChunk, 'x');
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", kChunk);
    // The body divides exactly into 1,048,576 / 4,096 = 256 chunks, each framed as "1000" in hex,
    // a line end, the data and a line end. kBody must stay a multiple of kChunk, or the division
    // drops the rest and the size check on the read body fails.
    for (std::size_t i = 0; i < kBody / kChunk; ++i) s += size + data + "\r\n";
    return s + "0\r\n\r\n";
}

// Sends the bytes at one end of a new socket pair from a thread; gives the
// other end.
struct Feed {
    Socket reader;
    std::thread writer;
    explicit Feed(const std::string& bytes) {
        int fds[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        reader = Socket(fds[0]);
        // The thread refers to the caller's string, so that must outlive the Feed; fd is copied
        // because fds is gone once the constructor returns.
        writer = std::thread([fd = fds[1], &bytes] {
            std::size_t sent = 0;
            while (sent < bytes.size()) {
                // A send may take only part of the bytes; MSG_NOSIGNAL turns a closed reader into
                // an error return instead of SIGPIPE.
                ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::close(fd);
        });
    }
    // The reader member is destroyed after this body, so drain it or move it out first: a writer
    // blocked on a full socket buffer would never let the join return.
    ~Feed() { writer.join(); }
};

void BM_ReadChunkedResponse1MB(benchmark::State& state) {
    const std::string answer = chunkedAnswer();
    Request get;
    for (auto _ : state) {
        Feed feed(answer);
        SocketStream conn(std::move(feed.reader));
        auto r = readResponse(conn, true, readResponseHead(conn), get);
        if (!std::holds_alternative<Response>(r) || std::get<Response>(r).body.size() != kBody) state.SkipWithError("bad read");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_ReadChunkedResponse1MB);

void BM_ReadRawBytes1MB(benchmark::State& state) {
    const std::string answer = chunkedAnswer();
    for (auto _ : state) {
        Feed feed(answer);
        std::string out;
        char buf[65536];
        ssize_t n;
        while ((n = ::read(feed.reader.fd(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        benchmark::DoNotOptimize(out);
    }
    // Counts body bytes only, leaving out head and chunk framing, so that both rates share one
    // base.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_ReadRawBytes1MB);

}  // namespace
