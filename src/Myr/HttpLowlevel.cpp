#include "Myr/HttpLowlevel.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include <gmpxx.h>

#include "Myr/Console.hpp"
#include "Myr/Mask.hpp"
#include "Myr/PrintedValue.hpp"
#include "Myr/Util.hpp"
#include "Platform.hpp"

namespace Myr {
namespace {

// poll on one socket, retried after a signal. During the start-up downloads
// it also watches the interrupt descriptor, so that an interrupt fails the
// wait under way with UserInterrupt.
int pollOrInterrupt(pollfd& p, int timeoutMs) {
    for (;;) {
        // Both descriptors are rebuilt for each attempt, so results of an earlier poll do not
        // linger. poll ignores an entry whose descriptor is negative.
        pollfd waits[2] = {p, {downloadInterruptFd(), POLLIN, 0}};
        const int rc = poll(waits, 2, timeoutMs);
        if (rc < 0 && errno == EINTR) continue;
        // takeInterrupt has the last word: a readable descriptor alone does not raise
        // UserInterrupt.
        if (rc > 0 && (waits[1].revents & POLLIN) && takeInterrupt()) throw UserInterrupt();
        // Here only the interrupt descriptor woke the poll and no interrupt was taken. Returning
        // would tell the caller that its own socket is ready, so the wait starts again.
        if (rc > 0 && waits[0].revents == 0) continue;
        p = waits[0];
        return rc;
    }
}

// Indexed by HeaderKind: fromText turns a position into a kind and wire turns it back, so the
// order here must match the enumeration. Custom has to follow the last named kind because it gives
// the array its size.
constexpr std::array<const char*, static_cast<std::size_t>(HeaderKind::Custom)> kKnownNames = {
    "Cache-Control", "Connection", "Date", "Pragma", "Transfer-Encoding", "Upgrade", "Via",
    "Accept", "Accept-Charset", "Accept-Encoding", "Accept-Language", "Authorization", "Cookie",
    "Expect", "From", "Host", "If-Modified-Since", "If-Match", "If-None-Match", "If-Range",
    "If-Unmodified-Since", "Max-Forwards", "Proxy-Authorization", "Range", "Referer",
    "User-Agent", "Age", "Location", "Proxy-Authenticate", "Public", "Retry-After", "Server",
    "Set-Cookie", "TE", "Trailer", "Vary", "Warning", "WWW-Authenticate", "Allow",
    "Content-Base", "Content-Encoding", "Content-Language", "Content-Length",
    "Content-Location", "Content-MD5", "Content-Range", "Content-Type", "ETag", "Expires",
    "Last-Modified", "Content-Transfer-Encoding"};

// Indexed by MethodKind in the same way; Method::fromWord and Method::name both depend on the
// order.
constexpr const char* kMethodNames[] = {"HEAD",    "PUT",   "GET",    "POST",
                                        "DELETE",  "OPTIONS", "TRACE", "CONNECT"};

// Both times are in milliseconds and atomic, so they can be changed while other threads are
// reading them. A stream built earlier keeps the time-out it was given.
std::atomic<long long> gTimeoutMs{120000};
std::atomic<long long> gChannelIdleMs{1000};

// Changes the letters A to Z alone, so the result does not depend on the locale.
std::string lowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string trimHttpSpace(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && isHttpSpace(s[b])) ++b;
    while (e > b && isHttpSpace(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Runs of white space count as one separator and spaces at the ends give no empty words; a blank
// line therefore yields an empty list.
std::vector<std::string> splitWords(const std::string& line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isHttpSpace(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !isHttpSpace(line[i])) ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// An empty string is not an empty line: readLine returns it for the end of the stream, and the
// reading loops tell the two apart through this.
bool isEmptyLine(const std::string& line) { return line == "\r\n" || line == "\n"; }

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of the leading hexadecimal digits (0 when there are none), or
// nullopt when it exceeds `max`.
std::optional<std::uint64_t> leadingHex(const std::string& line, std::uint64_t max) {
    // "1A\r\n" goes 1, then 1 * 16 + 10 = 26, and stops at the carriage return. Anything after the
    // digits, such as a chunk extension, is ignored.
    std::uint64_t v = 0;
    for (char c : line) {
        int d = hexDigit(c);
        if (d < 0) break;
        v = v * 16 + static_cast<std::uint64_t>(d);
        // Testing after each digit keeps v small enough that the next multiplication cannot wrap
        // for the limits used here.
        if (v > max) return std::nullopt;
    }
    return v;
}

// Decimal digits as a count, saturating one past the body cap.
std::uint64_t saturatingDecimal(const std::string& digits) {
    std::uint64_t v = 0;
    for (char c : digits) {
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Stopping at the first excess keeps long digit strings from wrapping round to a small
        // number; callers need to know only that the value is above maxBody.
        if (v > HttpLimits::maxBody) return HttpLimits::maxBody + 1;
    }
    return v;
}

struct Length {
    bool negative = false;
    std::uint64_t value = 0;  // saturated one past the body cap
};

// Browser side: white space, an optional "-", digits; what follows is ignored.
std::optional<Length> readLenientLength(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && isHttpSpace(text[i])) ++i;
    Length len;
    if (i < text.size() && text[i] == '-') {
        len.negative = true;
        ++i;
    }
    std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    // No digit at all means there is no length: "abc" and "-" fail, while " 12abc" reads as 12.
    if (i == start) return std::nullopt;
    len.value = saturatingDecimal(text.substr(start, i - start));
    return len;
}

// Game-server side: exactly one decimal number, optionally negative and
// enclosed in parentheses, and nothing else.
std::optional<Length> readStrictLength(const std::string& text) {
    // Nested parentheses are peeled one pair at a time: "( (-5) )" becomes "(-5)", then "-5",
    // which reads as negative with value 5.
    std::string t = trimHttpSpace(text);
    while (t.size() >= 2 && t.front() == '(' && t.back() == ')') t = trimHttpSpace(t.substr(1, t.size() - 2));
    Length len;
    std::size_t i = 0;
    if (i < t.size() && t[i] == '-') {
        len.negative = true;
        ++i;
        while (i < t.size() && isHttpSpace(t[i])) ++i;
    }
    std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    // Rejects both a missing number and anything left behind it, so "12abc" fails here although
    // the browser side would accept it.
    if (i == start || i != t.size()) return std::nullopt;
    len.value = saturatingDecimal(t.substr(start));
    return len;
}

// Picks the largest unit that divides the size exactly, so no rounding occurs: 2048 reads "2 KiB"
// and 1500 reads "1500 bytes".
std::string sizeText(std::size_t bytes) {
    if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
    if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
    return std::to_string(bytes) + " bytes";
}

// Whole seconds are shown as seconds and everything else in milliseconds: 120000 gives "120 s" and
// 1500 gives "1500 ms".
std::string timeoutText(std::chrono::milliseconds t) {
    if (t.count() % 1000 == 0) return std::to_string(t.count() / 1000) + " s";
    return std::to_string(t.count()) + " ms";
}

std::string bodyLimitText() { return "body longer than " + sizeText(HttpLimits::maxBody); }

ConnError parseError(std::string text) { return ConnError{ConnErrorKind::ErrorParse, std::move(text)}; }

// Every word of the text masked as an address text (the "password" values of
// a query, a user part's password), the rest kept as read.
std::string maskedWords(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        while (i < text.size() && isHttpSpace(text[i])) ++i;
        out.append(text.substr(start, i - start));
        const std::size_t word = i;
        while (i < text.size() && !isHttpSpace(text[i])) ++i;
        out += maskAddressText(text.substr(word, i - word));
    }
    return out;
}

// A header value the browser sent as a failure text quotes it: its words
// masked as addresses, then the served request's passwords masked and the
// whole cut, as console lines quote a value.
std::string quotedInput(const std::string& text) { return maskedForLog(maskedWords(text)); }

// A rejected request line as its failure text quotes it. The target is masked
// as one address text: it runs from after the method and its space to the
// last " HTTP/" (else to the line end), since a target that does not parse
// may hold spaces, "?" or "#" inside its user part, and a password cut into
// words would show the parts that do not look like one. The method and the
// tail are masked word by word (a one-word line is all method); then the
// whole is masked and cut as quotedInput does.
std::string quotedRequestLine(const std::string& line) {
    const std::string_view text = line;
    std::size_t method = 0;
    while (method < text.size() && isHttpSpace(text[method])) ++method;
    while (method < text.size() && !isHttpSpace(text[method])) ++method;
    const std::size_t target = std::min(method + 1, text.size());
    std::size_t tail = text.rfind(" HTTP/");
    if (tail == std::string_view::npos || tail < method) {
        tail = text.size();
        while (tail > target && isHttpSpace(text[tail - 1])) --tail;
    }
    tail = std::max(tail, target);
    return maskedForLog(maskedWords(text.substr(0, target)) + maskAddressText(text.substr(target, tail - target)) +
                        maskedWords(text.substr(tail)));
}

// A browser body whose input ended early: relaying what arrived would hand
// the game a shorter form as if it were whole.
ConnError cutBody(std::string text) { return ConnError{ConnErrorKind::ErrorMisc, std::move(text)}; }

// Keeps the difference between a reset and other stream failures. A reset prints as a bare name,
// so its text does not appear in printConnError's output.
ConnError streamFailure(const StreamError& e) {
    return ConnError{e.isReset() ? ConnErrorKind::ErrorReset : ConnErrorKind::ErrorMisc, e.what()};
}

// Collects head lines, counting them against the head bounds.
class HeadCollector {
public:
    void add(const std::string& line) {
        // The line is counted before the tests, so a head of exactly maxHeadLines lines or maxHead
        // bytes still passes. One collector serves one head or trailer, and its counts are not
        // reset.
        bytes_ += line.size();
        if (++count_ > HttpLimits::maxHeadLines)
            throw LimitExceeded("head of more than " + std::to_string(HttpLimits::maxHeadLines) + " lines");
        if (bytes_ > HttpLimits::maxHead) throw LimitExceeded("head longer than " + sizeText(HttpLimits::maxHead));
    }

private:
    std::size_t bytes_ = 0;
    std::size_t count_ = 0;
};

// A line as the game-server side reads it: the end of the stream is an error,
// and a last line without a line feed gets one.
std::string readServerLine(SocketStream& conn) {
    std::string line = conn.readLine();
    // An empty result from readLine means the stream has ended, since a blank line would still
    // hold its line end.
    if (line.empty()) throw EndOfStream("connection closed before the response was complete");
    if (line.back() != '\n') line.push_back('\n');
    return line;
}

std::string digitsText(const StatusCode& c) {
    return std::to_string(c[0]) + std::to_string(c[1]) + std::to_string(c[2]);
}

// The protocol version travels as an entry under this name in the header list. It is added when
// the version is not "HTTP/1.1", and the code that writes messages uses it for the first line and
// leaves it out of the headers.
const HeaderName& versionHeaderName() {
    static const HeaderName name = HeaderName::customName(kVersionHeader);
    return name;
}

enum class ResponseKind { Continue, Retry, NoBody, Body, Refused };

// Decides from the request method and the status how readResponse goes on. The method matters
// because an answer to HEAD has no body even when its headers announce one.
ResponseKind responseKind(const Method& method, const StatusCode& c) {
    auto bodyUnlessHead = [&] { return method.kind == MethodKind::HEAD ? ResponseKind::NoBody : ResponseKind::Body; };
    switch (c[0]) {
        case 1:
            // 101 ends the exchange without a body; other 1xx codes are interim answers with the
            // real one still to come.
            return (c[1] == 0 && c[2] == 1) ? ResponseKind::NoBody : ResponseKind::Continue;
        case 2:
            return (c[1] == 0 && (c[2] == 4 || c[2] == 5)) ? ResponseKind::NoBody : bodyUnlessHead();
        case 3:
            return (c[1] == 0 && (c[2] == 4 || c[2] == 5)) ? ResponseKind::NoBody : bodyUnlessHead();
        case 4:
            // 407 makes readResponse send the whole request again on the same connection.
            return (c[1] == 1 && c[2] == 7) ? ResponseKind::Retry : bodyUnlessHead();
        case 5:
            return bodyUnlessHead();
        default:
            // Takes in the digits -1 that readResponseHead stores for a code of the wrong length.
            return ResponseKind::Refused;
    }
}

// Chunked body of a game-server answer; trailer lines are read and dropped.
ConnResult<std::string> readChunkedServer(SocketStream& conn) {
    std::string body;
    for (;;) {
        std::string sizeLine = readServerLine(conn);
        // A chunk size above the signed 32-bit maximum is refused before it is added to anything.
        auto size = leadingHex(sizeLine, static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()));
        if (!size) return parseError("readResponse chunk size overflows: " + trimHttpSpace(sizeLine));
        if (*size > 0) {
            // Tested before the chunk is read, so the body does not grow past the limit first.
            if (body.size() + *size > HttpLimits::maxBody) return parseError("readResponse " + bodyLimitText());
            conn.readInto(body, *size);
            // Takes the line end behind the chunk data. If the stream ended inside the chunk, the
            // short readInto goes unnoticed until this read throws EndOfStream.
            readServerLine(conn);
            continue;
        }
        HeadCollector trailer;
        for (;;) {
            std::string line = readServerLine(conn);
            trailer.add(line);
            // Only "\r\n" ends the trailer; a line holding a bare line feed counts as one more
            // trailer line.
            if (line == "\r\n") break;
        }
        return body;
    }
}

// Host and port of a "host[:port]" text; the port is 80 when none is named.
std::pair<std::string, int> hostAndPort(const std::string& authority, const std::string& context) {
    std::size_t colon = authority.find(':');
    std::string host = authority.substr(0, colon);
    if (colon == std::string::npos) return {host, 80};
    std::string digits = authority.substr(colon + 1);
    // The length test comes before stoi, which would throw for a number that does not fit an int.
    // "host:8080" gives port 8080; "host:" and "host:65536" are refused.
    if (digits.empty() || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(digits) > 65535)
        throw UserError(context + ": bad port in " + printValue(authority));
    return {host, std::stoi(digits)};
}

void setNonBlocking(int fd) {
    // The present flags are read first so that setting O_NONBLOCK keeps the others.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) throw IoError(std::string("fcntl: ") + std::strerror(errno));
}

SocketStream connectTcp(const std::string& host, int port) {
    Socket s = newTcpSocket();
    in_addr addr{};
    // A dotted IPv4 address is used as it stands; a name lookup happens only when the text is not
    // one.
    if (inet_pton(AF_INET, host.c_str(), &addr) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
        // Owns the list from here on, so it is freed when one of the following checks throws. A
        // null pointer is not passed to freeaddrinfo.
        std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
        if (rc == EAI_NODATA || (rc == 0 && found == nullptr))
            throw UserError("openTCPConnection: no addresses in host entry for " + printValue(host));
        if (rc != 0) throw UserError("openTCPConnection: host lookup failure for " + printValue(host));
        // Takes the first address found. The hints ask for AF_INET, which is what makes the cast
        // to sockaddr_in valid.
        addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr = addr;
    // Must come before connect: a blocking connect would wait as long as the system likes, out of
    // reach of the time-out and the interrupt.
    setNonBlocking(s.fd());
    if (connect(s.fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        // On a non-blocking socket these two mean that the attempt is still under way, so its
        // outcome is awaited below.
        if (errno != EINPROGRESS && errno != EINTR) throw IoError(std::string("connect: ") + std::strerror(errno));
        const auto timeout = networkTimeout();
        pollfd p{s.fd(), POLLOUT, 0};
        const int rc = pollOrInterrupt(p, static_cast<int>(timeout.count()));
        if (rc == 0) throw IoError("connect: no answer from " + host + ":" + std::to_string(port) + " within " + timeoutText(timeout));
        if (rc < 0) throw IoError(std::string("poll: ") + std::strerror(errno));
        int err = 0;
        socklen_t len = sizeof err;
        // A socket becomes writable when connecting fails as well as when it succeeds; SO_ERROR
        // tells which it was.
        getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) throw IoError(std::string("connect: ") + std::strerror(err));
    }
    return SocketStream(std::move(s));
}

// The request line's target: the address as printed, a relative one given
// the "/" its path may lack.
std::string requestTarget(const Uri& uri, std::string printed) {
    if (!uri.isAbsolute() && !uri.authority && (printed.empty() || printed[0] != '/')) printed.insert(0, "/");
    return printed;
}

std::string headText(const Request& request, const std::string& target) {
    std::string version = findHeader(request.headers, versionHeaderName()).value_or("HTTP/1.1");
    std::string text = request.method.name() + " " + target + " " + version + "\r\n";
    for (const Header& h : request.headers) {
        if (h.name == versionHeaderName()) continue;
        text += h.name.wire() + ": " + h.value + "\r\n";
    }
    text += "\r\n";
    return text;
}

// The request head as a console line quotes it: no cookie value, the target
// shown as addresses are (no query or user-part password), then the served
// request's passwords masked and the whole cut.
std::string shownHead(const Request& request) {
    Request r = request;
    for (Header& h : r.headers)
        if (h.name == HeaderName(HeaderKind::Cookie)) h.value = "********";
    return maskedForLog(headText(r, requestTarget(r.uri, maskedAddress(r.uri))));
}

}  // namespace

// ---- message model -------------------------------------------------------------

HeaderName HeaderName::customName(std::string text) {
    HeaderName n;
    n.custom = std::move(text);
    return n;
}

HeaderName HeaderName::fromText(const std::string& text) {
    // Built once from the name table, with lower-case keys, so "content-length" finds the same
    // kind as "Content-Length".
    static const std::map<std::string, HeaderKind> known = [] {
        std::map<std::string, HeaderKind> m;
        for (std::size_t i = 0; i < kKnownNames.size(); ++i) m.emplace(lowerAscii(kKnownNames[i]), static_cast<HeaderKind>(i));
        return m;
    }();
    auto it = known.find(lowerAscii(text));
    if (it != known.end()) return HeaderName(it->second);
    // An unknown name keeps its spelling and is written out again exactly as it came.
    return customName(text);
}

std::string HeaderName::wire() const {
    if (kind == HeaderKind::Custom) return custom;
    return kKnownNames[static_cast<std::size_t>(kind)];
}

std::optional<std::string> findHeader(const Headers& headers, const HeaderName& name) {
    // With repeated headers the first one counts; later ones stay in the list but are not seen
    // here.
    for (const Header& h : headers)
        if (h.name == name) return h.value;
    return std::nullopt;
}

HeaderList headerPairs(const Headers& headers) {
    HeaderList out;
    out.reserve(headers.size());
    for (const Header& h : headers) out.emplace_back(h.name.wire(), h.value);
    return out;
}

Method Method::fromWord(const std::string& word) {
    // The comparison is case-sensitive: "GET" becomes the known kind, while "get" becomes a custom
    // method with that word as its name.
    for (std::size_t i = 0; i < std::size(kMethodNames); ++i)
        if (word == kMethodNames[i]) return Method{static_cast<MethodKind>(i), {}};
    return Method{MethodKind::Custom, word};
}

std::string Method::name() const {
    if (kind == MethodKind::Custom) return custom;
    return kMethodNames[static_cast<std::size_t>(kind)];
}

std::string printConnError(const ConnError& e) {
    switch (e.kind) {
        case ConnErrorKind::ErrorReset: return "ErrorReset";
        case ConnErrorKind::ErrorClosed: return "ErrorClosed";
        case ConnErrorKind::ErrorParse: return "ErrorParse " + printValue(e.text);
        case ConnErrorKind::ErrorMisc: return "ErrorMisc " + printValue(e.text);
    }
    return "ErrorMisc";
}

// Only the kinds that carry a text get parentheses, so a message reads "Left ErrorClosed" or "Left
// (ErrorMisc ...)".
std::string printConnErrorArg(const ConnError& e) {
    if (e.kind == ConnErrorKind::ErrorParse || e.kind == ConnErrorKind::ErrorMisc) return "(" + printConnError(e) + ")";
    return printConnError(e);
}

bool isHttpSpace(char c) {
    // A fixed set instead of isspace, so the locale plays no part. The cast matters for the last
    // test: where char is signed, byte 160 is a negative value.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' ||
           static_cast<unsigned char>(c) == 160;
}

Headers parseHeaderLines(const std::vector<std::string>& lines) {
    std::vector<std::string> joined;
    for (const std::string& line : lines) {
        // A line beginning with a space or tab continues the header before it. Its first character
        // is replaced by one space and the rest is appended.
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            // A continuation with nothing before it starts an entry of its own instead of reading
            // the back of an empty vector.
            if (joined.empty()) joined.emplace_back();
            joined.back() += ' ';
            joined.back().append(line, 1);
        } else {
            joined.push_back(line);
        }
    }
    Headers headers;
    for (std::string& line : joined) {
        // Line ends are still inside joined headers here: "X: a\r\n" followed by "\tb\r\n" ends up
        // as the value "a   b", with three spaces.
        for (char& c : line)
            if (c == '\t' || c == '\r' || c == '\n') c = ' ';
        std::size_t colon = line.find(':');
        // Lines without a colon are dropped, among them the blank line that closes a head.
        if (colon == std::string::npos) continue;
        headers.push_back({HeaderName::fromText(line.substr(0, colon)), trimHttpSpace(line.substr(colon + 1))});
    }
    return headers;
}

std::chrono::milliseconds networkTimeout() { return std::chrono::milliseconds(gTimeoutMs.load()); }
void setNetworkTimeout(std::chrono::milliseconds t) { gTimeoutMs.store(t.count()); }
std::chrono::milliseconds channelIdleTime() { return std::chrono::milliseconds(gChannelIdleMs.load()); }
void setChannelIdleTime(std::chrono::milliseconds t) { gChannelIdleMs.store(t.count()); }

// ---- sockets and the buffered stream -------------------------------------------

SocketStream::SocketStream(Socket socket, std::chrono::milliseconds timeout)
    : socket_(std::move(socket)), timeout_(timeout) {
    // Reads and writes depend on this: they try the socket first and call waitFor when it would
    // block. A stream may also be built on a socket that is not open.
    if (socket_.isOpen()) setNonBlocking(socket_.fd());
}

void SocketStream::setDeadline(std::chrono::milliseconds budget) {
    // The budget is kept beside the computed end time so that the failure text can name it.
    budget_ = budget;
    deadline_ = std::chrono::steady_clock::now() + budget;
}

void SocketStream::clearDeadline() { deadline_.reset(); }

// Waits for the socket under whichever ends first, the time-out for this one wait or the deadline
// for the whole exchange. deadlineFirst remembers the choice so that the failure names the right
// one.
void SocketStream::waitFor(short events, const char* what) {
    std::chrono::milliseconds wait = timeout_;
    bool deadlineFirst = false;
    if (deadline_) {
        // Rounded up, so that a remainder of 0.4 ms waits 1 ms instead of counting as no time at
        // all.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
        if (left < wait) {
            // A deadline already past gives a negative remainder, and poll would take a negative
            // time-out as waiting without end.
            wait = std::max(left, std::chrono::milliseconds(0));
            deadlineFirst = true;
        }
    }
    pollfd p{socket_.fd(), events, 0};
    const int rc = pollOrInterrupt(p, static_cast<int>(wait.count()));
    // This also covers an error or hang-up on the socket; the recv or send that follows reports
    // it.
    if (rc > 0) return;
    if (rc == 0 && deadlineFirst)
        throw StreamError(std::string("socket ") + what + ": not done within the deadline of " + timeoutText(budget_),
                          false);
    if (rc == 0) throw StreamError(std::string("socket ") + what + " timed out after " + timeoutText(timeout_), false);
    throw StreamError(std::string("poll: ") + std::strerror(errno), false);
}

// Adds what the socket has to the input buffer and returns false at the end of the stream. Bytes
// from inPos_ onwards have not been consumed and must survive the call.
bool SocketStream::fill() {
    if (eof_) return false;
    if (!socket_.isOpen()) throw StreamError("read on a closed connection", false);
    // A fully consumed buffer is emptied at no cost. A partly consumed one is moved forward only
    // once more than 32 KiB lie behind inPos_, so that small reads do not each shift the rest.
    if (inPos_ == in_.size()) {
        in_.clear();
        inPos_ = 0;
    } else if (inPos_ > 32 * 1024) {
        in_.erase(0, inPos_);
        inPos_ = 0;
    }
    constexpr std::size_t kChunk = 64 * 1024;
    const std::size_t old = in_.size();
    // The buffer is enlarged before recv writes into it, so every way out has to shrink it to the
    // bytes really received; otherwise readers would take the padding for input.
    in_.resize(old + kChunk);
    for (;;) {
        ssize_t n = ::recv(socket_.fd(), in_.data() + old, kChunk, 0);
        if (n > 0) {
            in_.resize(old + static_cast<std::size_t>(n));
            return true;
        }
        if (n == 0) {
            in_.resize(old);
            // Remembered, so later calls return false at once without asking the socket again.
            eof_ = true;
            return false;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            try {
                waitFor(POLLIN, "read");
            } catch (...) {
                in_.resize(old);
                throw;
            }
            continue;
        }
        // errno is saved first, since later calls may change it.
        const int err = errno;
        in_.resize(old);
        throw StreamError(std::string("recv: ") + std::strerror(err), err == ECONNRESET);
    }
}

// Returns a line with its line feed. At the end of the stream it returns what was left without
// one, so an empty string means that nothing more comes.
std::string SocketStream::readLine(std::size_t cap) {
    std::string line;
    for (;;) {
        const char* start = in_.data() + inPos_;
        const std::size_t avail = in_.size() - inPos_;
        const void* nl = std::memchr(start, '\n', avail);
        if (nl) {
            std::size_t len = static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1;
            // Tested before appending: the cap counts the line feed and holds for the line as a
            // whole, however many fills it took.
            if (line.size() + len > cap) throw LimitExceeded("line longer than " + sizeText(cap));
            line.append(start, len);
            inPos_ += len;
            return line;
        }
        // No line feed yet: the buffered part is moved into the line, which lets fill reuse the
        // buffer and spares searching those bytes again.
        line.append(start, avail);
        inPos_ += avail;
        if (line.size() > cap) throw LimitExceeded("line longer than " + sizeText(cap));
        if (!fill()) return line;
    }
}

// Appends up to n bytes to out and returns how many came. Fewer than n means the stream ended,
// which is no error here; callers compare the count themselves.
std::size_t SocketStream::readInto(std::string& out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        std::size_t avail = in_.size() - inPos_;
        if (avail > 0) {
            std::size_t take = std::min(avail, n - got);
            out.append(in_, inPos_, take);
            inPos_ += take;
            got += take;
            continue;
        }
        if (!fill()) break;
    }
    return got;
}

std::string SocketStream::readBytes(std::size_t n) {
    std::string out;
    readInto(out, n);
    return out;
}

std::string SocketStream::readToEnd(std::size_t cap) {
    std::string out;
    for (;;) {
        out.append(in_, inPos_, std::string::npos);
        inPos_ = in_.size();
        // Checked after each fill, so the text can exceed the cap by at most what was buffered
        // before the reading stops.
        if (out.size() > cap) throw LimitExceeded(bodyLimitText());
        if (!fill()) return out;
    }
}

// Nothing is sent before flush, so a head and a body written one after the other can leave
// together.
void SocketStream::write(std::string_view bytes) { out_.append(bytes); }

void SocketStream::flush() {
    if (!socket_.isOpen()) throw StreamError("write on a closed connection", false);
    std::size_t sent = 0;
    while (sent < out_.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE, which
        // would by default end the process.
        ssize_t n = ::send(socket_.fd(), out_.data() + sent, out_.size() - sent, MSG_NOSIGNAL);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            try {
                waitFor(POLLOUT, "write");
            } catch (...) {
                // Unsent output is dropped on failure, so a later flush does not continue in the
                // middle of this message.
                out_.clear();
                throw;
            }
            continue;
        }
        const int err = errno;
        out_.clear();
        throw StreamError(std::string("send: ") + std::strerror(err), err == ECONNRESET || err == EPIPE);
    }
    out_.clear();
}

void SocketStream::close() {
    if (!socket_.isOpen()) return;
    // Half-close first and take what the peer still sent, so that unread input
    // does not turn the close into a reset that could cut off our answer.
    ::shutdown(socket_.fd(), SHUT_WR);
    char sink[4096];
    // Bounded to 16 reads of 4096 bytes, 64 KiB in all, and MSG_DONTWAIT keeps each from waiting,
    // so a peer that goes on sending cannot hold up the close.
    for (int i = 0; i < 16; ++i)
        if (::recv(socket_.fd(), sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
    socket_.reset();
    out_.clear();
}

// ---- browser side ----------------------------------------------------------------

ConnResult<RequestHead> parseRequestHead(const std::vector<std::string>& lines) {
    if (lines.empty() || lines[0].empty()) return ConnError{ConnErrorKind::ErrorClosed, {}};
    const std::string& requestLine = lines[0];
    auto failure = [&] {
        return parseError("parseRequestHead Request command line parse failure: " + quotedRequestLine(requestLine));
    };
    std::vector<std::string> words = splitWords(requestLine);
    if (words.size() < 2) return failure();
    auto uri = Uri::parseReference(escapeBrackets(words[1]));
    if (!uri) return failure();
    RequestHead head{Method::fromWord(words[0]), *uri, parseHeaderLines({lines.begin() + 1, lines.end()})};
    if (words.size() >= 3 && words[2] != "HTTP/1.1")
        head.headers.insert(head.headers.begin(), Header{versionHeaderName(), words[2]});
    return head;
}

ConnResult<Request> receiveHTTP(SocketStream& conn, std::optional<std::chrono::milliseconds> deadline) {
    // A client that sends a byte now and then never meets the per-read
    // time-out; the whole request gets one deadline as well.
    conn.setDeadline(deadline.value_or(conn.timeout()));
    // Lifts the deadline on every way out, so that it does not run on into later use of the same
    // connection.
    const ScopeExit lift([&] { conn.clearDeadline(); });
    try {
        HeadCollector collector;
        std::vector<std::string> lines;
        std::string line;
        // Blank lines before the request line are skipped but still counted, so an endless run of
        // them meets the head limit. The end of the stream leaves the loop with an empty line.
        do {
            line = conn.readLine();
            collector.add(line);
        } while (isEmptyLine(line));
        lines.push_back(line);
        while (!line.empty() && !isEmptyLine(line)) {
            line = conn.readLine();
            collector.add(line);
            lines.push_back(line);
        }
        auto parsed = parseRequestHead(lines);
        if (auto* e = std::get_if<ConnError>(&parsed)) return *e;
        RequestHead& head = std::get<RequestHead>(parsed);
        Request req{std::move(head.method), std::move(head.uri), std::move(head.headers), {}};

        // Looked at before Content-Length, so a request that has both is read as chunked.
        if (auto te = findHeader(req.headers, HeaderKind::TransferEncoding)) {
            if (lowerAscii(trimHttpSpace(*te)) != "chunked") return parseError("receiveHTTP Unknown Transfer-Encoding");
            for (;;) {
                // The input ending where a size line should be is a cut body;
                // a size line without hexadecimal digits reads as size 0.
                std::string sizeLine = conn.readLine();
                if (sizeLine.empty()) return cutBody("request body ended before its last chunk");
                auto size = leadingHex(sizeLine, HttpLimits::maxBody);
                // Both terms are at most maxBody at this point, so the sum cannot wrap.
                if (!size || req.body.size() + *size > HttpLimits::maxBody)
                    return parseError("receiveHTTP " + bodyLimitText());
                if (*size > 0) {
                    if (conn.readInto(req.body, *size) < *size)
                        return cutBody("request body ended before its last chunk");
                    // Takes the line end behind the chunk data before the next size line is read.
                    conn.readLine();
                    continue;
                }
                HeadCollector trailerBound;
                std::vector<std::string> trailer;
                do {
                    line = conn.readLine();
                    trailerBound.add(line);
                    trailer.push_back(line);
                } while (!line.empty() && !isEmptyLine(line));
                // The chunks have been joined into one body, so its full length is now known and
                // is recorded for whoever sends the request on.
                req.headers.push_back({HeaderKind::ContentLength, std::to_string(req.body.size())});
                for (Header& h : parseHeaderLines(trailer)) req.headers.push_back(std::move(h));
                break;
            }
        } else if (auto cl = findHeader(req.headers, HeaderKind::ContentLength)) {
            auto len = readLenientLength(*cl);
            if (!len) return parseError("unrecognized Content-Length value " + quotedInput(*cl));
            // A negative length is accepted and read as having no body.
            if (!len->negative) {
                if (len->value > HttpLimits::maxBody) return parseError("receiveHTTP " + bodyLimitText());
                if (conn.readInto(req.body, len->value) < len->value)
                    return cutBody("request body ended after " + std::to_string(req.body.size()) +
                                   " bytes, before the length it announced");
            }
        }
        return req;
    } catch (const LimitExceeded& e) {
        return parseError(std::string("receiveHTTP ") + e.what());
    } catch (const StreamError& e) {
        return streamFailure(e);
    }
}

void writeResponse(SocketStream& conn, const Response& response) {
    // The version stored with the headers, if there is one, opens the status line and is then
    // skipped in the loop below.
    std::string version = findHeader(response.headers, versionHeaderName()).value_or("HTTP/1.1");
    std::string head = version + " " + digitsText(response.code) + " " + response.reason + "\r\n";
    for (const Header& h : response.headers) {
        if (h.name == versionHeaderName()) continue;
        head += h.name.wire() + ": " + h.value + "\r\n";
    }
    head += "\r\n";
    try {
        conn.write(head);
        conn.flush();
        conn.write(response.body);
        conn.flush();
    } catch (const StreamError&) {
        // The browser has gone; there is nobody to tell.
    }
}

void connectionClose(SocketStream& conn) { conn.close(); }

// ---- game-server side ------------------------------------------------------------

RequestPair buildRequest(const std::string& userAgent, const std::optional<std::string>& cookie,
                         const Uri& address, const std::optional<FormPairs>& form) {
    Request r;
    r.headers.push_back({HeaderKind::UserAgent, userAgent});
    // The request carries a Cookie header only when there is a cookie; an absent one does not
    // become an empty header.
    if (cookie) r.headers.push_back({HeaderKind::Cookie, *cookie});
    if (form) {
        r.method = Method{MethodKind::POST, {}};
        r.body = formEncode(*form);
        r.headers.push_back({HeaderKind::ContentType, "application/x-www-form-urlencoded"});
        // The length is taken from the encoded form, so the encoding has to come first.
        r.headers.push_back({HeaderKind::ContentLength, std::to_string(r.body.size())});
    } else {
        r.method = Method{MethodKind::GET, {}};
    }
    // An address without an authority gives an empty Host value. simpleHTTP reads host and port
    // back from this header to decide where to connect.
    std::string host = address.authority ? address.authority->regName + address.authority->port : std::string();
    std::erase_if(r.headers, [](const Header& h) { return h.name == HeaderName(HeaderKind::Host); });
    r.headers.insert(r.headers.begin(), Header{HeaderKind::Host, host});
    // Scheme and authority are left out, so requestHeadText writes only path, query and fragment;
    // the full address stays beside the request in the pair.
    r.uri = Uri{"", std::nullopt, address.path, address.query, address.fragment};
    return RequestPair{address, std::move(r)};
}

std::string requestHeadText(const Request& request) {
    return headText(request, requestTarget(request.uri, request.uri.toString()));
}

ConnResult<ResponseHead> readResponseHead(SocketStream& conn) {
    std::vector<std::string> lines;
    try {
        HeadCollector collector;
        for (;;) {
            std::string line = readServerLine(conn);
            collector.add(line);
            lines.push_back(line);
            // The closing line is stored as well, so lines has at least one element when the loop
            // ends, and the access to its first element below is valid.
            if (line == "\r\n") break;
        }
    } catch (const LimitExceeded& e) {
        return parseError(std::string("parseResponseHead ") + e.what());
    }
    const std::string& statusLine = lines[0];
    std::vector<std::string> words = splitWords(statusLine);
    if (words.size() < 2) return parseError("parseResponseHead Response status line parse failure: " + statusLine);
    ResponseHead head;
    const std::string& codeText = words[1];
    if (codeText.size() == 3) {
        for (std::size_t i = 0; i < 3; ++i) {
            // Three characters that are not all digits, such as "20x", throw here. A code of
            // another length, such as "20", is stored as -1 digits and refused later by
            // readResponse.
            if (codeText[i] < '0' || codeText[i] > '9')
                throw Failure("parseResponseHead: status code " + printValue(codeText) + " is not three digits");
            head.code[i] = codeText[i] - '0';
        }
    } else {
        head.code = {-1, -1, -1};
    }
    // Each word brings its own space, so the reason ends with one: "Not Found" is stored as "Not
    // Found ".
    for (std::size_t i = 2; i < words.size(); ++i) head.reason += words[i] + " ";
    head.headers = parseHeaderLines({lines.begin() + 1, lines.end()});
    if (words[0] != "HTTP/1.1") head.headers.insert(head.headers.begin(), Header{versionHeaderName(), words[0]});
    return head;
}

// Takes a head already read and goes on until the final answer, reading a further head after each
// interim one. bodyWritten tells whether the request body has gone out, so that a 1xx answer does
// not make it go out twice.
ConnResult<Response> readResponse(SocketStream& conn, bool bodyWritten, ConnResult<ResponseHead> head,
                                  const Request& request) {
    try {
        for (int interim = 0;; ++interim) {
            if (auto* e = std::get_if<ConnError>(&head)) return *e;
            ResponseHead& h = std::get<ResponseHead>(head);
            switch (responseKind(request.method, h.code)) {
                case ResponseKind::Continue:
                case ResponseKind::Retry:
                    // The limit covers interim answers and repeated requests together, so a server
                    // that keeps sending either cannot hold the loop for ever.
                    if (interim >= HttpLimits::maxInterim)
                        return parseError("readResponse more than " + std::to_string(HttpLimits::maxInterim) +
                                          " interim answers");
                    if (responseKind(request.method, h.code) == ResponseKind::Retry) {
                        conn.write(requestHeadText(request));
                        conn.write(request.body);
                        conn.flush();
                    } else if (!bodyWritten) {
                        conn.write(request.body);
                        conn.flush();
                        bodyWritten = true;
                    }
                    head = readResponseHead(conn);
                    // Inside the switch this continues the enclosing loop, which then judges the
                    // head just read.
                    continue;
                case ResponseKind::NoBody:
                    return Response{h.code, std::move(h.reason), std::move(h.headers), {}};
                case ResponseKind::Refused:
                    if (h.code[0] < 0) return parseError("Invalid response: Response code is not three digits");
                    return parseError("Invalid response: Response code " + digitsText(h.code) + " not recognised");
                case ResponseKind::Body:
                    break;
            }
            Response r{h.code, std::move(h.reason), std::move(h.headers), {}};
            if (auto te = findHeader(r.headers, HeaderKind::TransferEncoding)) {
                std::string word;
                // Only letters and digits of the value are compared, so quotes, spaces or
                // punctuation around "chunked" do not matter.
                for (char c : *te)
                    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) word.push_back(c);
                if (lowerAscii(word) != "chunked") return parseError("switchResponse Unknown Transfer-Encoding");
                auto body = readChunkedServer(conn);
                if (auto* e = std::get_if<ConnError>(&body)) return *e;
                r.body = std::move(std::get<std::string>(body));
            } else if (auto cl = findHeader(r.headers, HeaderKind::ContentLength)) {
                auto len = readStrictLength(*cl);
                // A minus sign is accepted for zero alone: "-0" gives an empty body and "-1" is an
                // error.
                if (!len || (len->negative && len->value > 0)) return parseError("unrecognized content-length value " + *cl);
                if (len->value > HttpLimits::maxBody) return parseError("readResponse " + bodyLimitText());
                // A short body is kept and flagged, not refused; the caller decides whether that
                // matters, as downloadDataFile does.
                r.bodyCut = conn.readInto(r.body, len->value) < len->value;
            } else {
                consoleLine("WARNING! No content-length header!");
                // Without a length the body ends where the connection does, so this returns once
                // the server closes it.
                r.body = conn.readToEnd(HttpLimits::maxBody);
            }
            return r;
        }
    } catch (const LimitExceeded& e) {
        return parseError(std::string("readResponse ") + e.what());
    }
}

SimpleResult simpleHTTP(const RequestPair& pair) {
    const Request& request = pair.request;
    auto [host, port] = hostAndPort(findHeader(request.headers, HeaderKind::Host).value_or(""), "simpleHTTP");
    Request sent = request;
    std::erase_if(sent.headers, [](const Header& h) { return h.name == HeaderName(HeaderKind::Connection); });
    sent.headers.push_back({HeaderKind::Connection, "close"});

    SocketStream conn = connectTcp(host, port);
    ConnResult<Response> result = ConnError{};
    try {
        conn.write(requestHeadText(sent));
        conn.write(sent.body);
        conn.flush();
        result = readResponse(conn, true, readResponseHead(conn), sent);
    } catch (const EndOfStream&) {
        result = ConnError{ConnErrorKind::ErrorClosed, {}};
    } catch (const StreamError& e) {
        result = streamFailure(e);
    }
    conn.close();
    if (auto* e = std::get_if<ConnError>(&result)) {
        const std::string printed = printConnErrorArg(*e);
        consoleLine("simpleHTTP: Left " + maskedForLog(printed) + " while downloading " + shownHead(request));
        throw UserError("simpleHTTP [Left " + printed + "]");
    }
    Response& r = std::get<Response>(result);
    return SimpleResult{pair.address, std::move(r.body), headerPairs(r.headers), r.code, r.bodyCut};
}

// ---- TCP connections and connection channels -------------------------------------

Socket newTcpSocket() {
    // The protocol database is a file read on every lookup: look once.
    static const int proto = [] {
        protoent entry{};
        protoent* found = nullptr;
        char buf[1024];
        if (getprotobyname_r("tcp", &entry, buf, sizeof buf, &found) == 0 && found) return found->p_proto;
        // The standard constant stands in when the lookup fails or finds no entry.
        return int(IPPROTO_TCP);
    }();
    // SOCK_CLOEXEC is set as the socket is made, so a program started by another thread at that
    // moment does not inherit it.
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, proto));
    if (!s.isOpen()) throw IoError(std::string("socket: ") + std::strerror(errno));
    int one = 1;
    if (setsockopt(s.fd(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0)
        throw IoError(std::string("setsockopt: ") + std::strerror(errno));
    return s;
}

SocketStream openTCPConnection(const std::string& serverUri) {
    auto uri = Uri::parseAbsolute(serverUri);
    if (!uri || !uri->authority) throw UserError("openTCPConnection: not an absolute URI with a host: " + printValue(serverUri));
    auto [host, port] = hostAndPort(uri->authority->regName + uri->authority->port, "openTCPConnection");
    return connectTcp(host, port);
}

struct ConnectionChannel::Queue {
    std::string server;
    std::mutex m;
    std::condition_variable cv;
    std::deque<ChannelRequest> items;
    bool workerRunning = false;
    bool serving = false;  // an item is being served, by the worker or by its sender
    bool dropped = false;  // the channel is gone: serve what is queued, then end
    // Worker threads started and not yet ended; apart from workerRunning, so
    // that a worker that goes on after giving up its turn is still counted.
    std::atomic<int> workerThreads{0};
};

namespace {

// Sends the item's request on a connection of its own and reads the answer
// into its reply slot.
void serveChannelItem(const std::string& server, const ChannelRequest& item) {
    SocketStream conn = openTCPConnection(server);
    const Request& request = item.itemRequest;
    conn.write(requestHeadText(request));
    conn.write(request.body);
    conn.flush();
    auto result = readResponse(conn, true, readResponseHead(conn), request);
    if (auto* e = std::get_if<ConnError>(&result)) {
        const std::string printed = printConnErrorArg(*e);
        consoleLine("getresp: Left " + maskedForLog(printed));
        throw UserError("getresp: Left " + printed);
    }
    Response& r = std::get<Response>(result);
    if (auto latency = getEnvVar("QUORVEX_FAKE_LATENCY")) {
        auto ms = maybeRead<mpz_class>(*latency);
        if (!ms) throw UserError("QUORVEX_FAKE_LATENCY is not a whole number of milliseconds: " + printValue(*latency));
        consoleLine("TESTING: Adding fake network latency (" + ms->get_str() + " ms).");
        // The sleep is counted in microseconds in a signed 32-bit number.
        constexpr long kMaxMs = std::numeric_limits<std::int32_t>::max() / 1000;
        if (*ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(*ms > kMaxMs ? kMaxMs : ms->get_si()));
    }
    item.itemReplySlot->setValue(ChannelReply{item.itemUri, std::move(r.body), headerPairs(r.headers), r.code});
    conn.close();
}

// Serves one item; a failure fills its slot after the console line. The slot
// is filled on every way out, also when that line itself fails, which then
// leaves here.
void serveOrFail(const std::string& server, const ChannelRequest& item) {
    try {
        serveChannelItem(server, item);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        const ScopeExit fill([&] { item.itemReplySlot->setFailure(failure); });
        consoleLine("connchan error: " + maskedForLog(failureText(failure)));
    }
}

// Ends a serving; the worker may then take the next queued item.
void servingDone(ConnectionChannel::Queue& queue) {
    {
        std::lock_guard<std::mutex> lock(queue.m);
        queue.serving = false;
    }
    // Notified after the lock is released, so the worker does not wake merely to wait for it.
    queue.cv.notify_one();
}

// Serves the queue's items in order; ends when it has waited channelIdleTime()
// for one in vain, or when the channel is dropped and nothing is left. Whether
// it ends is decided under the queue's lock, so an item put meanwhile either
// finds this worker still running or starts the next one.
void channelWorker(const std::shared_ptr<ConnectionChannel::Queue>& queue) {
    for (;;) {
        std::unique_lock<std::mutex> lock(queue->m);
        queue->cv.wait_for(lock, channelIdleTime(), [&] {
            // Wakes for an item that may be taken now, or for a dropped channel with nothing left.
            // A queued item is not enough while another is being served, which keeps requests to
            // one at a time.
            return (!queue->items.empty() && !queue->serving) || (queue->dropped && queue->items.empty());
        });
        if (queue->items.empty()) {
            // Cleared under the same lock that put takes, so a put that follows sees no worker and
            // starts one.
            queue->workerRunning = false;
            return;
        }
        if (queue->serving) continue;  // the idle time passed while a sender served its own item
        // The item is moved out so that the lock can be released during the network exchange and
        // senders can go on queueing.
        ChannelRequest item = std::move(queue->items.front());
        queue->items.pop_front();
        queue->serving = true;
        lock.unlock();
        // Declared after the unlock because servingDone takes the lock itself; it runs before the
        // next pass begins.
        const ScopeExit done([&] { servingDone(*queue); });
        try {
            serveOrFail(queue->server, item);
        } catch (...) {
            // Only the console line failed; the item's slot holds its failure.
        }
    }
}

// Starts the worker; the caller holds the queue's lock and found none running.
void startChannelWorker(const std::shared_ptr<ConnectionChannel::Queue>& queue) {
    ++queue->workerThreads;
    try {
        startDetachedThread([queue] {
            channelWorker(queue);
            --queue->workerThreads;
        });
    } catch (...) {
        --queue->workerThreads;
        throw;
    }
    queue->workerRunning = true;
}

}  // namespace

ConnectionChannel::ConnectionChannel(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}

// Does not wait for the worker: items already queued are still served, and the worker's own
// reference keeps the queue alive until then.
ConnectionChannel::~ConnectionChannel() {
    {
        std::lock_guard<std::mutex> lock(queue_->m);
        queue_->dropped = true;
    }
    queue_->cv.notify_one();
}

const std::string& ConnectionChannel::serverUri() const { return queue_->server; }

int ConnectionChannel::workerThreads() const { return queue_->workerThreads.load(); }

void ConnectionChannel::put(ChannelRequest item) {
    std::lock_guard<std::mutex> lock(queue_->m);
    // With no worker running the queue is empty, so starting one first keeps
    // the order, and a failed start leaves nothing queued.
    if (!queue_->workerRunning) startChannelWorker(queue_);
    // The worker cannot see an empty queue and end in between, because the lock is held from the
    // check to this push.
    queue_->items.push_back(std::move(item));
    queue_->cv.notify_one();
}

bool ConnectionChannel::serveHere(const ChannelRequest& item) {
    {
        std::lock_guard<std::mutex> lock(queue_->m);
        // Declines when something is being served or waiting, so a new request does not overtake
        // earlier ones; the sender then queues its item.
        if (queue_->serving || !queue_->items.empty()) return false;
        queue_->serving = true;
    }
    const ScopeExit done([&] { servingDone(*queue_); });
    // Runs in the calling thread without the lock, so others can queue items meanwhile. The
    // serving mark keeps the worker from taking them until this one is done.
    serveOrFail(queue_->server, item);
    return true;
}

ConnectionChannelPtr newConnChannel(const std::string& serverUri) {
    auto queue = std::make_shared<ConnectionChannel::Queue>();
    queue->server = serverUri;
    return std::make_shared<ConnectionChannel>(queue);
}

ChannelReply sendViaChannel(const ConnectionChannelPtr& channel, const RequestPair& pair) {
    auto slot = newReplySlot<ChannelReply>();
    ChannelRequest item{pair.address, pair.request, slot};
    // The common case needs no thread switch. serveHere takes the item by reference and leaves it
    // untouched when it declines, so it can still be moved into the queue.
    if (!channel->serveHere(item)) channel->put(std::move(item));
    // After serveHere the slot is already filled; after put this is where the sender waits for the
    // worker.
    return slot->get();
}

}  // namespace Myr
