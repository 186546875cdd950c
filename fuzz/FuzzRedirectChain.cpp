// Feeds arbitrary answers to the redirect and cookie chain. The first byte
// picks the road (direct or over a connection channel, following or not, GET
// or POST); the rest are the raw answers a loopback game server gives, one per
// connection, separated by a line "===", with "{port}" standing for its port so
// that an absolute Location can lead back to it under another host name. The
// chain must end in a page or one of the system's failures, stop after the
// redirect limit, follow with GETs, send the session cookie to no other host
// and a request for another host never over the channel, and never print the
// cookie's value unless an answer quotes it.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "FuzzFeed.hpp"
#include "Myr/Http.hpp"
#include "Myr/HttpLowlevel.hpp"
#include "support/LoopbackServer.hpp"

using namespace Myr;

namespace {

const std::string kCookieValue = "f0e1d2c3b4a5968778695a4b3c2d1e0f";
const std::string kCookie = "PHPSESSID=" + kCookieValue;

std::mutex consoleMutex;
std::string consoleText;

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::vector<std::string> splitAnswers(const std::string& text, const std::string& port) {
    std::vector<std::string> answers;
    const std::string separator = "\n===\n";
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find(separator, start);
        std::string answer = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        for (std::size_t at; (at = answer.find("{port}")) != std::string::npos;) answer.replace(at, 6, port);
        answers.push_back(std::move(answer));
        if (end == std::string::npos) return answers;
        start = end + separator.size();
    }
}

// Whether every Location an answer could give leads back to the loopback
// server, so that no run looks up or connects to another machine.
bool staysLocal(const std::vector<std::string>& answers, const Uri& base) {
    for (const std::string& answer : answers) {
        std::vector<std::string> lines;
        for (std::size_t start = 0; start < answer.size();) {
            std::size_t end = answer.find('\n', start);
            end = end == std::string::npos ? answer.size() : end + 1;
            lines.push_back(answer.substr(start, end - start));
            start = end;
        }
        for (const Header& h : parseHeaderLines(lines)) {
            if (!(h.name == HeaderName(HeaderKind::Location))) continue;
            std::string plus = h.value;
            for (char& c : plus)
                if (c == ' ') c = '+';
            for (const std::string& text : {h.value, plus}) {
                auto ref = Uri::parseReference(text);
                if (!ref) continue;
                const Uri to = ref->resolvedAgainst(base);
                const std::string host = lower(to.host());
                if ((host != "127.0.0.1" && host != "localhost") || !to.authority ||
                    to.authority->port != base.authority->port)
                    return false;
            }
        }
    }
    return true;
}

// The value of the first header of that name (folded to lower case) in a raw
// request, or nothing.
std::optional<std::string> requestHeader(const std::string& raw, const std::string& name) {
    const std::string l = lower(raw);
    const std::size_t at = l.find("\r\n" + name + ": ");
    if (at == std::string::npos) return std::nullopt;
    const std::size_t from = at + 4 + name.size();
    return raw.substr(from, raw.find("\r\n", from) - from);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool setUp = [] {
        setConsoleSink([](ConsoleStream, const std::string& line) {
            std::lock_guard<std::mutex> lock(consoleMutex);
            consoleText += line + "\n";
        });
        setNetworkTimeout(std::chrono::milliseconds(2000));
        return true;
    }();
    (void)setUp;
    if (size < 1 || size > 200000) return 0;
    const std::uint8_t mode = data[0];
    const bool viaChannel = mode & 1, noFollow = mode & 2, withForm = mode & 4;

    // Declared before the server, whose connection threads use them.
    std::mutex m;
    std::size_t next = 0;
    std::vector<std::string> answers;
    LoopbackServer server;
    const std::string port = std::to_string(server.port());
    const Uri base = *Uri::parseAbsolute(server.base() + "/");
    answers = splitAnswers(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), port);
    if (!staysLocal(answers, base)) return 0;
    {
        std::lock_guard<std::mutex> lock(consoleMutex);
        consoleText.clear();
    }
    server.handle([&](const std::string&) {
        std::lock_guard<std::mutex> lock(m);
        return next < answers.size() ? answers[next++] : std::string();
    });

    ConnectionConfig config{kCookie, "quorvex-fuzz", base, nullptr};
    std::optional<FormPairs> form;
    if (withForm) form = FormPairs{{"name", "x y"}, {"password", "secret"}};
    const Uri target = *Uri::parseReference("/login.php?a=1");
    (void)runsOrFails([&] {
        if (viaChannel) {
            config.channel = newConnChannel(server.base());
            (void)redirectRequest(target, form, config);
        } else {
            (void)cookieRequest(target, form, config, noFollow);
        }
    });

    const std::vector<std::string> requests = server.requests();
    if (requests.empty() || requests.size() > static_cast<std::size_t>(kMaxRedirects) + 1) std::abort();
    if (!viaChannel && noFollow && requests.size() != 1) std::abort();
    if (requestHeader(requests[0], "cookie") != kCookie) std::abort();
    const std::string baseHost = lower(base.authority->regName + base.authority->port);
    for (std::size_t i = 1; i < requests.size(); ++i) {
        if (requests[i].compare(0, 4, "GET ") != 0) std::abort();
        if (lower(requestHeader(requests[i], "host").value_or("")) == baseHost) continue;
        if (requestHeader(requests[i], "cookie")) std::abort();
        // Direct requests ask for the connection's close; the channel's do not.
        if (lower(requestHeader(requests[i], "connection").value_or("")) != "close") std::abort();
    }
    // An answer may quote the value itself, and the console may show answers.
    for (const std::string& answer : answers)
        if (answer.find(kCookieValue) != std::string::npos) return 0;
    std::lock_guard<std::mutex> lock(consoleMutex);
    if (consoleText.find(kCookieValue) != std::string::npos) std::abort();
    return 0;
}
