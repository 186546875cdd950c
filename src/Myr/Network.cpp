/*
 * Sends requests to the game server through redirectRequest and cookieRequest, and logs in either
 * by relaying a form or by answering a challenge. The two login functions build their own
 * connection settings from the agent name and server base they are given. Both work on the headers
 * of the login answer itself.
 */
#include "Myr/Network.hpp"

#include "Myr/Console.hpp"
#include "Myr/PrintedValue.hpp"
#include "Myr/Util.hpp"

namespace Myr {

Deferred<Uri> mkuri(const std::string& text) {
    if (auto uri = Uri::parseReference(text)) return *uri;
    return Deferred<Uri>::failedWith(Failure("Missing value: " + printValue(text) + " is not a URI reference"));
}

PageResult connRequest(const Uri& uri, const std::optional<FormPairs>& form, const ConnectionConfig& config) {
    return redirectRequest(uri, form, config);
}

PageResult directRequest(const Uri& uri, const std::optional<FormPairs>& form, const ConnectionConfig& config) {
    // The final false lets redirects be followed. The login posts pass true, so that they see the
    // headers of the redirecting answer.
    return cookieRequest(uri, form, config, false);
}

PageResult postLoginForm(const Uri& loginUri, const FormPairs& form, const LoginRelaySettings& settings) {
    consoleLine("posting login!");
    // Only the path and query of the browser's request: an absolute-form
    // target must not carry the login fields to the host it names.
    const Uri onServer{"", std::nullopt, loginUri.path, loginUri.query, ""};
    PageResult answer = cookieRequest(onServer, form, ConnectionConfig{std::nullopt, settings.userAgent, settings.serverBase, nullptr}, true);
    HeaderList kept;
    // Names are matched with exact case. Moving the pairs out is fine because the old list is
    // replaced right after the loop.
    for (auto& h : answer.pageHeaders)
        if (h.first == "Set-Cookie" || h.first == "Location") kept.push_back(std::move(h));
    answer.pageHeaders = std::move(kept);
    return answer;
}

std::optional<std::string> challengeLogin(const std::pair<std::string, Uri>& agentAndBase, const std::string& loginName,
                                          const std::string& passwordHash) {
    const ConnectionConfig config{std::nullopt, agentAndBase.first, agentAndBase.second, nullptr};
    const PageResult front = cookieRequest(*Uri::parseReference("/"), std::nullopt, config, false);
    const CaptureLists found = matchGroups("<input type=hidden name=challenge value=\"([0-9a-f]*)\">", front.pageText);
    // Must precede the access to found[0], which needs a match; with several, it would be unclear
    // which challenge to answer.
    if (found.size() != 1)
        throw Failure("challengeLogin: the front page holds " + std::to_string(found.size()) + " challenge fields, not one");
    const std::string& challenge = found[0][0];
    // The response is the MD5 of hash, colon and challenge, so the password hash itself is not
    // among the fields.
    const FormPairs form = {{"loginname", loginName},
                            {"challenge", challenge},
                            {"response", md5Hex(passwordHash + ":" + challenge)},
                            {"secure", "1"},
                            {"loggingin", "Yup."}};
    const PageResult answer = cookieRequest(*Uri::parseReference("/login.php"), form, config, true);
    consoleLine("Logged in " + loginName + "...");
    for (const auto& [name, value] : answer.pageHeaders)
        if (name == "Set-Cookie") return value;
    return std::nullopt;
}

}  // namespace Myr
