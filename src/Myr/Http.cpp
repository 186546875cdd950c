#include "Myr/Http.hpp"

#include <algorithm>
#include <cctype>

#include "Myr/Console.hpp"
#include "Myr/Mask.hpp"
#include "Myr/PrintedValue.hpp"
#include "Myr/Util.hpp"

namespace Myr {
namespace {

// The cookie for the requests after this answer: the first "Set-Cookie" cut
// before its ";", or the cookie the chain had. Only the name is printed.
std::optional<std::string> takeCookie(const HeaderList& headers, const std::optional<std::string>& chainCookie,
                                      const char* linePrefix) {
    for (const auto& [name, value] : headers) {
        if (name != "Set-Cookie") continue;
        std::string cookie = value.substr(0, value.find(';'));
        consoleLine(linePrefix + maskedForLog(cookie.substr(0, cookie.find('='))));
        return cookie;
    }
    return chainCookie;
}

Uri readLocation(const HeaderList& headers, const Uri& from) {
    auto it = std::find_if(headers.begin(), headers.end(), [](const auto& h) { return h.first == "Location"; });
    if (it == headers.end()) throw UserError("redirect without a Location header from " + loggedAddress(from));
    const std::string& location = it->second;
    if (auto absolute = Uri::parseAbsolute(location)) return *absolute;
    if (auto relative = Uri::parseReference(location)) return *relative;
    // The location is shown as addresses are: its own passwords and the served
    // request's masked, printed, then cut (so the cut never leaves part of a
    // password and the escapes cannot push the line past the limit).
    const std::string shown = maskedForLog(printValue(maskAddressText(location)));
    consoleLine("parseuriref fail: " + shown);
    std::string plus = location;
    std::replace(plus.begin(), plus.end(), ' ', '+');
    if (auto relative = Uri::parseReference(plus)) return *relative;
    throw UserError("redirect to an unreadable location " + shown + " from " + loggedAddress(from));
}

void countRedirect(int redirects, const Uri& from) {
    // Callers pass the count including the redirect about to be followed, so the 20th still passes
    // and the 21st throws.
    if (redirects > kMaxRedirects)
        throw UserError("more than " + std::to_string(kMaxRedirects) + " redirects, the last from " +
                        loggedAddress(from));
}

bool sameHost(const Uri& a, const Uri& b) {
    const std::string x = a.host(), y = b.host();
    // The four-iterator form also yields false for hosts of different length. The casts are needed
    // because tolower is undefined for negative char values.
    return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                      [](char p, char q) { return std::tolower(static_cast<unsigned char>(p)) == std::tolower(static_cast<unsigned char>(q)); });
}

HeaderList namedHeaders(const HeaderList& headers, std::initializer_list<const char*> names) {
    HeaderList out;
    for (const auto& h : headers)
        if (std::any_of(names.begin(), names.end(), [&](const char* n) { return h.first == n; })) out.push_back(h);
    return out;
}

PageResult prepended(HeaderList front, PageResult rest) {
    front.insert(front.end(), rest.pageHeaders.begin(), rest.pageHeaders.end());
    rest.pageHeaders = std::move(front);
    return rest;
}

// `redirects` counts the redirects followed so far in this chain.
PageResult directChain(const Uri& target, const std::optional<FormPairs>& form, const ConnectionConfig& config,
                       bool noFollow, int redirects) {
    const Uri uri = target.resolvedAgainst(config.serverBase);
    // The session cookie goes only to the game server's host; the chain keeps
    // it for a later redirect back there.
    std::optional<std::string> sent = config.cookie;
    // The first request carries the cookie whatever its host; the host test starts with the first
    // redirect.
    if (redirects > 0 && !sameHost(uri, config.serverBase)) sent.reset();
    SimpleResult answer = simpleHTTP(buildRequest(config.userAgent, sent, uri, form));
    // Falls back to config.cookie, not to sent, so a step that withheld the cookie still passes it
    // on.
    const auto cookie = takeCookie(answer.headers, config.cookie, "set-cookie_single: ");
    if (noFollow || answer.code[0] != 3) return PageResult{std::move(answer.body), answer.address, std::move(answer.headers)};
    const Uri location = readLocation(answer.headers, answer.address);
    countRedirect(redirects + 1, answer.address);
    ConnectionConfig next = config;
    next.cookie = cookie;
    // The next step has no form, so a redirected POST continues as a GET.
    return prepended(namedHeaders(answer.headers, {"Set-Cookie"}), directChain(location, std::nullopt, next, false, redirects + 1));
}

PageResult channelChain(const Uri& target, const std::optional<FormPairs>& form, const ConnectionConfig& config,
                        int redirects) {
    if (!config.channel) throw UserError("redirectRequest without a connection channel");
    const Uri uri = target.resolvedAgainst(config.serverBase);
    ChannelReply reply = sendViaChannel(config.channel, buildRequest(config.userAgent, config.cookie, uri, form));
    const auto cookie = takeCookie(reply.replyHeaders, config.cookie, "set-cookie_pipe: ");
    if (reply.replyCode[0] != 3) return PageResult{std::move(reply.replyBody), reply.replyUri, std::move(reply.replyHeaders)};
    const Uri location = readLocation(reply.replyHeaders, reply.replyUri);
    countRedirect(redirects + 1, reply.replyUri);
    ConnectionConfig next = config;
    next.cookie = cookie;
    // A location that names an authority ("//other.host/x" as much as
    // "http://other.host/x") may lead to another host, which the channel
    // cannot reach: the chain goes on directly, and the session cookie goes
    // only to the game server's host.
    if (location.isAbsolute() || location.authority) {
        // The line shows an absolute location as the game sent it, a
        // network-path one as the address it leads to.
        const Uri to = location.resolvedAgainst(config.serverBase);
        consoleLine("==> remote redirected " + maskedAddressForLog(reply.replyUri) + " -> " +
                    maskedAddressForLog(location.isAbsolute() ? location : to));
        next.channel = nullptr;
        return directChain(to, std::nullopt, next, false, redirects + 1);
    }
    return prepended(namedHeaders(reply.replyHeaders, {"Location", "Set-Cookie"}),
                     channelChain(location, std::nullopt, next, redirects + 1));
}

}  // namespace

std::string downloadFile(const Uri& uri) {
    return simpleHTTP(buildRequest(programTag(), std::nullopt, uri, std::nullopt)).body;
}

std::string downloadDataFile(const Uri& uri) {
    SimpleResult answer = simpleHTTP(buildRequest(programTag(), std::nullopt, uri, std::nullopt));
    if (answer.code[0] != 2) {
        std::string status;
        // The status is held as separate digits; {4, 0, 4} becomes "404".
        for (int digit : answer.code) status += std::to_string(digit);
        throw UserError(loggedAddress(uri) + " answered with status " + status);
    }
    // A body shorter than its announced length arrives as a normal answer with this flag set, so
    // data that is kept has to be checked here.
    if (answer.bodyCut)
        throw UserError(loggedAddress(uri) + " ended after " + std::to_string(answer.body.size()) +
                        " bytes, before the length it announced");
    return std::move(answer.body);
}

PageResult cookieRequest(const Uri& target, const std::optional<FormPairs>& form, const ConnectionConfig& config,
                         bool noFollow) {
    return directChain(target, form, config, noFollow, 0);
}

PageResult redirectRequest(const Uri& target, const std::optional<FormPairs>& form, const ConnectionConfig& config) {
    return channelChain(target, form, config, 0);
}

}  // namespace Myr
