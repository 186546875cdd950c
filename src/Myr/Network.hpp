// Entry points from address texts to game-server requests: mkuri parses an
// address, connRequest goes over the session's connection channel, and
// postLoginForm relays the browser's login form on a direct connection. Also
// directRequest and challengeLogin, which nothing calls yet. Runs on the
// calling thread.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "Myr/Failure.hpp"
#include "Myr/Http.hpp"
#include "Myr/Uri.hpp"
#include "Myr/UtilTypes.hpp"

namespace Myr {

// The URI reference of the text; a text that is none fails where the value is
// first read, with a missing-value error.
Deferred<Uri> mkuri(const std::string& text);

// redirectRequest under the pipeline's name.
PageResult connRequest(const Uri& uri, const std::optional<FormPairs>& form, const ConnectionConfig& config);

// cookieRequest with redirects followed.
PageResult directRequest(const Uri& uri, const std::optional<FormPairs>& form, const ConnectionConfig& config);

struct LoginRelaySettings {
    RefType ref;
    std::string userAgent;
    Uri serverBase;
};

// Posts the login form to the path and query of loginUri on the server base
// (a host or scheme in loginUri is never used), without a cookie and without
// following a redirect; keeps the answer's body and the URI posted to, and of
// its headers only "Set-Cookie" and "Location", in order.
PageResult postLoginForm(const Uri& loginUri, const FormPairs& form, const LoginRelaySettings& settings);

// Logs in by challenge and response: the challenge of the front page, then a
// post of "/login.php"; gives the answer's first "Set-Cookie", uncut.
std::optional<std::string> challengeLogin(const std::pair<std::string, Uri>& agentAndBase, const std::string& loginName,
                                          const std::string& passwordHash);

}  // namespace Myr
