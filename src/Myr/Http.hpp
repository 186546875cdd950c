// Requests to the game server and the data sources with cookies and redirects:
// over a server session's connection channel (redirectRequest), on direct
// connections (cookieRequest), and plain downloads (downloadFile). Used by the
// login relay, the page retrievals of the request pipeline and the data-file
// updater. Runs on the calling thread; keeps nothing between calls.
#pragma once

#include <optional>
#include <string>

#include "Myr/HttpLowlevel.hpp"
#include "Myr/Uri.hpp"
#include "Myr/UtilTypes.hpp"

namespace Myr {

struct ConnectionConfig {
    std::optional<std::string> cookie;  // the Cookie header; none: no header
    std::string userAgent;
    Uri serverBase;                  // targets and redirect locations resolve against it
    ConnectionChannelPtr channel;    // what redirectRequest sends on; null for direct requests
};

// A redirect chain ends with a failure after this many redirects.
inline constexpr int kMaxRedirects = 20;

// One direct GET with the program's User-Agent and no cookie; the body whatever
// the status. Redirects are not followed.
std::string downloadFile(const Uri& uri);

// downloadFile for data that is kept: an answer whose status is not 2xx is a
// failed download (a UserError naming the address and the status), never data.
std::string downloadDataFile(const Uri& uri);

// A request on a direct connection (a POST when form parameters are given);
// with noFollow false, 3xx answers are followed as GETs carrying the cookie of
// the first "Set-Cookie". The result's headers are the "Set-Cookie" headers of
// every redirect, then all headers of the last answer.
PageResult cookieRequest(const Uri& target, const std::optional<FormPairs>& form, const ConnectionConfig& config,
                         bool noFollow);

// The same over the configuration's channel, always following redirects; a
// location that names a host (absolute, or beginning with "//") continues the
// chain on direct connections. The result's
// headers are the "Location" and "Set-Cookie" headers of every redirect
// answered on the channel, then all headers of the last answer.
PageResult redirectRequest(const Uri& target, const std::optional<FormPairs>& form, const ConnectionConfig& config);

}  // namespace Myr
