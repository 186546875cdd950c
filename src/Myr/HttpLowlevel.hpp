// The HTTP/1.x wire layer on both sides: the message model (requests, responses,
// header names, failure kinds), a buffered stream over a socket with time-outs,
// reading browser requests and writing their responses, building requests for the
// game server and reading its answers, and the connection channels whose worker
// threads carry those requests. A stream belongs to one thread; channels, the
// time-out setting and the free functions are safe from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Myr/Concurrency.hpp"
#include "Myr/Failure.hpp"
#include "Myr/Uri.hpp"
#include "Myr/UtilTypes.hpp"
#include "Platform.hpp"

namespace Myr {

// ---- message model -------------------------------------------------------------

// The known header names, in their table order; Custom holds any other name.
enum class HeaderKind {
    CacheControl, Connection, Date, Pragma, TransferEncoding, Upgrade, Via, Accept,
    AcceptCharset, AcceptEncoding, AcceptLanguage, Authorization, Cookie, Expect, From, Host,
    IfModifiedSince, IfMatch, IfNoneMatch, IfRange, IfUnmodifiedSince, MaxForwards,
    ProxyAuthorization, Range, Referer, UserAgent, Age, Location, ProxyAuthenticate, Public,
    RetryAfter, Server, SetCookie, TE, Trailer, Vary, Warning, WWWAuthenticate, Allow,
    ContentBase, ContentEncoding, ContentLanguage, ContentLength, ContentLocation, ContentMD5,
    ContentRange, ContentType, ETag, Expires, LastModified, ContentTransferEncoding, Custom
};

// A known name equals only itself; custom names are equal when their texts are.
struct HeaderName {
    HeaderKind kind = HeaderKind::Custom;
    std::string custom;  // the name as received, for Custom only

    HeaderName() = default;
    HeaderName(HeaderKind k) : kind(k) {}  // NOLINT: a known name converts implicitly
    static HeaderName customName(std::string text);
    // The known name whose wire form equals text with letters folded to lower
    // case, else the custom name keeping text exactly.
    static HeaderName fromText(const std::string& text);

    // The name as it goes on the wire ("Set-Cookie", or the custom text).
    std::string wire() const;
    bool operator==(const HeaderName&) const = default;
};

struct Header {
    HeaderName name;
    std::string value;
};
using Headers = std::vector<Header>;

// The value of the first header of that name.
std::optional<std::string> findHeader(const Headers& headers, const HeaderName& name);
// (wire name, value) pairs in order.
HeaderList headerPairs(const Headers& headers);

enum class MethodKind { HEAD, PUT, GET, POST, DELETE, OPTIONS, TRACE, CONNECT, Custom };
struct Method {
    MethodKind kind = MethodKind::GET;
    std::string custom;  // the word as sent, for Custom only

    static Method fromWord(const std::string& word);  // exact case
    std::string name() const;
    bool operator==(const Method&) const = default;
};

struct Request {
    Method method;
    Uri uri;
    Headers headers;
    std::string body;
};

// The status code as three digits, hundreds first: 302 is {3, 0, 2}.
using StatusCode = std::array<int, 3>;

struct Response {
    StatusCode code{};
    std::string reason;
    Headers headers;
    std::string body;
    // The stream ended before the announced Content-Length (a game page keeps
    // what arrived; a download that is kept must refuse it).
    bool bodyCut = false;
};

enum class ConnErrorKind { ErrorReset, ErrorClosed, ErrorParse, ErrorMisc };
struct ConnError {
    ConnErrorKind kind = ConnErrorKind::ErrorMisc;
    std::string text;  // ErrorParse and ErrorMisc only
};
// ErrorReset, ErrorClosed, or the kind, a space and the printed text:
// ErrorParse "receiveHTTP Unknown Transfer-Encoding".
std::string printConnError(const ConnError& e);
// The same in argument position: parenthesised when it carries a text.
std::string printConnErrorArg(const ConnError& e);

// A failure value or a result.
template <typename T>
using ConnResult = std::variant<ConnError, T>;

// The custom header that carries an HTTP version other than "HTTP/1.1".
inline const char* const kVersionHeader = "X-HTTP-Version";

// White space of the request and status lines: space, tab, LF, VT, FF, CR, 160.
bool isHttpSpace(char c);

// Header lines (each with its line end) to headers: folded lines joined, tabs and
// line ends made spaces, lines without a colon dropped. Never fails.
Headers parseHeaderLines(const std::vector<std::string>& lines);

// ---- bounds and time-outs ------------------------------------------------------

struct HttpLimits {
    static constexpr std::size_t maxLine = 64 * 1024;
    static constexpr std::size_t maxHead = 64 * 1024;
    static constexpr std::size_t maxHeadLines = 200;
    static constexpr std::size_t maxBody = 64 * 1024 * 1024;
    static constexpr int maxInterim = 10;
};

// The bound on every connect, read and write wait on a socket (default 120 s).
std::chrono::milliseconds networkTimeout();
void setNetworkTimeout(std::chrono::milliseconds t);

// How long a connection channel's worker waits for an item before it ends
// (default 1 s, as the reused threads); the next item that has to queue
// starts a new one. Items queue on the page road of every session (a status
// refresh beside the request's next fetch), so a longer wait would keep a
// thread per new session.
std::chrono::milliseconds channelIdleTime();
void setChannelIdleTime(std::chrono::milliseconds t);

// ---- sockets and the buffered stream -------------------------------------------

// A socket is owned as every descriptor is.
using Socket = FileDescriptor;

// A socket failure: the platform's text (or the time-out's), and whether the
// peer reset the connection.
class StreamError : public IoError {
public:
    StreamError(const std::string& text, bool reset) : IoError(text), reset_(reset) {}
    bool isReset() const { return reset_; }

private:
    bool reset_;
};

// The end of the stream where the game-server side needs a line.
class EndOfStream : public IoError {
public:
    using IoError::IoError;
};

// A line, head or body beyond its bound.
class LimitExceeded : public Failure {
public:
    using Failure::Failure;
};

// A buffered byte stream over a connected socket. Every wait is bounded by the
// stream's time-out. Used by one thread at a time.
class SocketStream {
public:
    explicit SocketStream(Socket socket, std::chrono::milliseconds timeout = networkTimeout());

    // Bytes up to and including the next line feed; at the end of the input the
    // bytes that are left without one (the empty text when nothing is left).
    // LimitExceeded when no line feed comes within `cap` bytes.
    std::string readLine(std::size_t cap = HttpLimits::maxLine);
    // Up to n bytes, fewer when the input ends first; memory grows only as
    // bytes arrive.
    std::string readBytes(std::size_t n);
    // As readBytes, appending to out; gives the count read.
    std::size_t readInto(std::string& out, std::size_t n);
    // Everything up to the end of the input; LimitExceeded beyond `cap` bytes.
    std::string readToEnd(std::size_t cap = HttpLimits::maxBody);

    // From now on every read fails once `budget` has passed, however the
    // bytes trickle in; clearDeadline lifts it.
    void setDeadline(std::chrono::milliseconds budget);
    void clearDeadline();
    std::chrono::milliseconds timeout() const { return timeout_; }

    // Writes queue in the stream; flush sends them.
    void write(std::string_view bytes);
    void flush();
    void close();
    bool isClosed() const { return !socket_.isOpen(); }
    int fd() const { return socket_.fd(); }

private:
    bool fill();  // false at the end of the input
    void waitFor(short events, const char* what);

    Socket socket_;
    std::chrono::milliseconds timeout_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::chrono::milliseconds budget_{0};
    std::string in_;
    std::size_t inPos_ = 0;
    bool eof_ = false;
    std::string out_;
};

// ---- browser side ----------------------------------------------------------------

struct RequestHead {
    Method method;
    Uri uri;
    Headers headers;
};

// Reads one request: the head, then the body by Transfer-Encoding or
// Content-Length, all within one overall deadline (the stream's time-out
// unless another is given). Never writes; socket failures come back as
// failure values, and so does a body that the input cuts short of its
// Content-Length or its last chunk.
ConnResult<Request> receiveHTTP(SocketStream& conn,
                                std::optional<std::chrono::milliseconds> deadline = std::nullopt);
// The head lines, request line first, each with its line end, the terminating
// empty line included.
ConnResult<RequestHead> parseRequestHead(const std::vector<std::string>& lines);
// The status line and headers in one write, the body in a second; adds no
// header of its own. Write failures are not reported.
void writeResponse(SocketStream& conn, const Response& response);
void connectionClose(SocketStream& conn);

// ---- game-server side ------------------------------------------------------------

// (address asked for, request that goes on the wire with a relative URI).
struct RequestPair {
    Uri address;
    Request request;
};

// GET, or POST with the form-encoded body; headers Host, User-Agent, Cookie,
// Content-Type, Content-Length in this order.
RequestPair buildRequest(const std::string& userAgent, const std::optional<std::string>& cookie,
                         const Uri& address, const std::optional<FormPairs>& form);

// The request line, the header lines and the empty line (the body not included).
std::string requestHeadText(const Request& request);

struct ResponseHead {
    StatusCode code{};
    std::string reason;
    Headers headers;
};

// Reads one response head. Raises EndOfStream when the stream ends first.
ConnResult<ResponseHead> readResponseHead(SocketStream& conn);
// Reads the rest of the response after the request and its first head; loops
// through interim answers, retries on 417. `bodyWritten` tells whether the
// request body has been sent already. Never closes the connection.
ConnResult<Response> readResponse(SocketStream& conn, bool bodyWritten,
                                  ConnResult<ResponseHead> head, const Request& request);

struct SimpleResult {
    Uri address;
    std::string body;
    HeaderList headers;
    StatusCode code{};
    bool bodyCut = false;  // as Response::bodyCut
};
// The one-shot exchange on a new connection to the Host header's server. A
// failed exchange prints its "simpleHTTP: " line and raises a UserError.
SimpleResult simpleHTTP(const RequestPair& pair);

// ---- TCP connections and connection channels -------------------------------------

// An IPv4 stream socket with keep-alive set.
Socket newTcpSocket();
// A stream on a new connection to the host and port of an absolute URI text.
SocketStream openTCPConnection(const std::string& serverUri);

struct ChannelReply {
    Uri replyUri;
    std::string replyBody;
    HeaderList replyHeaders;
    StatusCode replyCode{};
};

struct ChannelRequest {
    Uri itemUri;
    Request itemRequest;
    ReplySlotPtr<ChannelReply> itemReplySlot;
};

// A queue of requests served one item at a time, in arrival order, each on a
// fresh connection to the channel's own server: by the channel's worker
// thread, or by a sender that finds the channel idle (serveHere), which spares
// the two thread hand-offs. Every reply slot is filled, with the reply or with
// the item's failure. The worker is started by put, only when an item has to
// queue; one that finds no item for channelIdleTime() ends, so an idle channel
// holds no thread; when the last owner drops the channel the worker ends after
// the items already queued.
class ConnectionChannel {
public:
    ~ConnectionChannel();
    ConnectionChannel(const ConnectionChannel&) = delete;
    ConnectionChannel& operator=(const ConnectionChannel&) = delete;

    const std::string& serverUri() const;
    // The worker threads of this channel that run now: one while items come,
    // none once it is idle (a worker that has just ended its turn counts
    // until its thread leaves).
    int workerThreads() const;
    // Queues the item. Raises std::system_error, with the item not queued,
    // when no worker runs and none can be started.
    void put(ChannelRequest item);
    // With nothing queued and nothing being served: serves the item on the
    // calling thread, as the worker would, and is true. Otherwise false, and
    // the item is left to put. The serving ends on every way out: a failure
    // that leaves here (the console line of a failed item can) does not hold
    // up the items behind it.
    bool serveHere(const ChannelRequest& item);

    // The queue and server text shared by the channel and its worker.
    struct Queue;
    explicit ConnectionChannel(std::shared_ptr<Queue> queue);

private:
    std::shared_ptr<Queue> queue_;
};

// Creates the channel, without a worker: the first item that has to queue
// starts one.
ConnectionChannelPtr newConnChannel(const std::string& serverUri);

// Sends the request through the channel (on this thread when the channel is
// idle) and waits for its reply; the item's failure is raised here, and so is
// the failure to start a worker for an item that has to queue (the next item
// tries again).
ChannelReply sendViaChannel(const ConnectionChannelPtr& channel, const RequestPair& pair);

}  // namespace Myr
