#include "proxy.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gmpxx.h>

#include "HardcodedGameStuff.hpp"
#include "LogParser.hpp"
#include "Logging.hpp"
#include "Lua.hpp"
#include "LuaRunner.hpp"
#include "Myr/Api.hpp"
#include "Myr/Command.hpp"
#include "Myr/Connection.hpp"
#include "Myr/Console.hpp"
#include "Myr/Failure.hpp"
#include "Myr/Info.hpp"
#include "Myr/Json.hpp"
#include "Myr/Mask.hpp"
#include "Myr/Network.hpp"
#include "Myr/PrintedValue.hpp"
#include "Myr/Util.hpp"
#include "Platform.hpp"
#include "Settings.hpp"
#include "State.hpp"

using Myr::Response;
using Myr::Uri;

namespace {

// The text of whatever escaped a step of the pipeline.
std::string currentFailureText() { return Myr::failureText(std::current_exception()); }

// A failure that every refresh meets alike (no thread, no memory) prints one
// line a second. Never destroyed: a refresh may still run at exit.
Myr::RateLimitedLine& refreshFailureLine() {
    static auto* const line = new Myr::RateLimitedLine;
    return *line;
}

}  // namespace

// ---- the main request pipeline ------------------------------------------------------

namespace {

using Myr::FormPairs;
using Myr::OptionalForm;
using Myr::RefType;

// "<address> [<form>]", the tail of the pipeline's debug lines. The lists
// print as every log line shows them (Myr::loggedParamsText); the request's
// own are printed once and kept while it is handled.
std::string requestLabel(const Uri& uri, const OptionalForm& form) {
    return Myr::loggedAddress(uri) + " [" + Myr::loggedParamsText(form) + "]";
}
std::string requestLabel(const Uri& uri, const FormPairs& params) {
    return Myr::loggedAddress(uri) + " [" + Myr::loggedParamsText(params) + "]";
}

void appendQueryParams(FormPairs& out, const Uri& uri) {
    if (auto q = Myr::uriQueryParams(uri)) out.insert(out.end(), q->begin(), q->end());
}

// The red box of a failed hook script: message, line feed, traceback. They
// may carry remote text (addresses, page parts), so they are shown as text,
// not as markup.
std::string failureBox(const std::string& prefix, const Lua::ScriptFailure& f, const std::string& page) {
    return HardcodedGameStuff::addErrorMessageToPage(Myr::escapeHtml(prefix + f.message + "\n" + f.traceback), page);
}

bool isFightOrChoice(const Uri& uri) { return uri.path == "/fight.php" || uri.path == "/choice.php"; }

const char* const kHtmlType = "text/html; charset=UTF-8";

// The game's own Content-Type of an answer when it names something other than
// an HTML page (an image, a stylesheet, a script, JSON): the browser must get
// that type, not the HTML one every page is given. Absent for an HTML page
// and for an answer without a type.
std::optional<std::string> nonHtmlType(const Myr::HeaderList& headers) {
    const auto it = std::find_if(headers.begin(), headers.end(), [](const auto& h) { return h.first == "Content-Type"; });
    if (it == headers.end()) return std::nullopt;
    const std::string& value = it->second;
    std::string media = value.substr(0, value.find(';'));
    media.erase(0, media.find_first_not_of(" \t"));
    media.erase(media.find_last_not_of(" \t") + 1);
    std::transform(media.begin(), media.end(), media.begin(), [](unsigned char c) { return std::tolower(c); });
    if (media.empty() || media == "text/html") return std::nullopt;
    return value;
}

// The game's non-HTML Content-Type of each page one road fetched, by the
// address the fetch ended on: the page text that road answers with no longer
// carries the game's headers (it passed through submit_page and the scripts),
// its address still names the fetch. Copies of the road's handle may reach
// other threads, hence the lock.
class FetchedTypes {
public:
    // The handle whose page retrievals are noted here, and whose processed
    // pages that carry a failure box are noted as HTML after their fetch;
    // everything else is ref's.
    static RefType noting(const RefType& ref, const std::shared_ptr<FetchedTypes>& types) {
        Myr::RetrievePageOp retrieve = [inner = ref.rawRetrievePage(), types](const RefType& r, const Uri& uri,
                                                                              const OptionalForm& form) {
            Myr::PageResult page = inner(r, uri, form);
            types->note(page.finalUri, page.pageHeaders);
            return page;
        };
        Myr::ProcessPageOp process = [inner = ref.processPage(), types](const RefType& r, const Uri& uri,
                                                                         const OptionalForm& form) {
            Myr::ProcessResult result = inner(r, uri, form);
            if (const auto* s = std::get_if<Myr::ProcessSuccess>(&result); s && s->failureBox)
                types->note(s->finalUri, {});
            return result;
        };
        return RefType(std::move(process), std::move(retrieve), ref.nochangeRawRetrievePage(), ref.readstatus(),
                       ref.refreshstatus(), ref.connection(), ref.state(), ref.sessionData(), ref.logChannel());
    }

    // The type of the last noted fetch that ended on the address, when it was no HTML.
    std::optional<std::string> typeOf(const Uri& finalUri) const {
        std::lock_guard<std::mutex> lock(m_);
        const std::string address = finalUri.toString();
        for (auto it = fetched_.rbegin(); it != fetched_.rend(); ++it)
            if (it->first == address) return it->second;
        return std::nullopt;
    }

private:
    void note(const Uri& finalUri, const Myr::HeaderList& headers) {
        std::optional<std::string> type = nonHtmlType(headers);
        std::string address = finalUri.toString();
        std::lock_guard<std::mutex> lock(m_);
        fetched_.emplace_back(std::move(address), std::move(type));
    }

    mutable std::mutex m_;
    std::vector<std::pair<std::string, std::optional<std::string>>> fetched_;  // address text, type
};

const char* const kCantReadState = "Error: quorvex can't read state!";
const char* const kStateGuardLine =
    "Error: Can't read state! Don't log in for the first time in a day while in a fight or choice noncombat, and "
    "don't log in while in valhalla!";
const char* const kLoginRefused =
    "Non-secure login rejected. Non-secure login sends your password in cleartext and is a really bad idea, "
    "especially for proxy connections. Enable javascript to use Myr's safer hash-based login system!";
const char* const kLoginStateError =
    "Error: Failed to read state. This can happen if you try to log in for the first time in a day while in combat, "
    "in a choice adventure or in valhalla.";
const char* const kStoredStateMember = "quorvex state";

// Whether the character's setting lets the hook scripts run: only "no" stops them.
bool automationEnabled(const Myr::StateCell& cell) {
    const std::optional<std::string> setting = getState(cell, "character", "run automation scripts").get();
    return !(setting && *setting == "no");
}

}  // namespace

// ---- the main request handle ----------------------------------------------------------

RefType mainHandle(const RequestContext& context, Myr::StateCellPtr state) {
    return RefType(mainProcessPage, mainRawRetrievePage, mainNochangeRawRetrievePage, mainReadstatus,
                   mainRefreshstatus, context.connection, std::move(state), context.sessionData, context.logChannel);
}

Myr::ProcessResult mainProcessPage(const RefType& ref, const Uri& uri, const OptionalForm& form) {
    // The form a script posts is printed here once for every line of its fetch.
    Myr::LoggedParamsScope printed;
    printed.keep(form);
    const std::string label = requestLabel(uri, form);
    log_debug_msg(ref, "process page: " + label);

    std::optional<LogParser::LogPre> pre;
    try {
        pre = LogParser::setupTurnLogData(ref);
    } catch (const Myr::ConnectionException& e) {
        Myr::consoleLine("setup logdata connection error: " + Myr::maskedForLog(Myr::failureText(e)));
    }

    const Myr::UtcTime fetchStart = Myr::nowUtc();
    logFileDownload(ref, uri, form);
    const Myr::PageResult page = ref.rawRetrievePage()(ref, uri, form);
    logTimeInterval(ref, "fetchpage: " + Myr::loggedAddress(uri), Myr::nowUtc(), fetchStart);

    if (pre) LogParser::logPageLoad(*pre, uri, page.finalUri, form, page.pageText, ref);

    const Myr::UtcTime scriptStart = Myr::nowUtc();
    const Lua::HookResult processed =
        Lua::runProcessPageScript(ref, uri, page.finalUri, page.pageText, scriptParams(uri, page.finalUri, form));
    logTimeInterval(ref, "processed: " + Myr::loggedAddress(uri), Myr::nowUtc(), scriptStart);

    std::string text;
    if (const auto* f = std::get_if<Lua::ScriptFailure>(&processed)) {
        Myr::consoleLine("Error processing page: " + f->consoleText());
        text = failureBox("process-page.lua error: ", *f, page.pageText);
    } else {
        text = std::get<std::string>(processed);
    }

    log_debug_msg(ref, "process-savestate: " + label);
    Myr::saveState(ref);
    log_debug_msg(ref, "processed: " + label);
    return Myr::ProcessSuccess{std::move(text), page.finalUri, std::holds_alternative<Lua::ScriptFailure>(processed)};
}

Myr::PageResult mainRawRetrievePage(const RefType& ref, const Uri& uri, const OptionalForm& form) {
    ref.sessionData()->clearStatusCache();
    Myr::PageResult page;
    {
        // A status read that began while the retrieval was under way may have
        // reached the game before it: emptied again on every way out, also
        // when the retrieval fails after its request reached the game, no
        // such status outlives it.
        const Myr::ScopeExit emptyAgain([&] { ref.sessionData()->clearStatusCache(); });
        page = ref.nochangeRawRetrievePage()(ref, uri, form);
    }
    runInBackground("status refresh", [ref] {
        try {
            ref.refreshstatus()(ref);
        } catch (const Myr::ConnectionException& e) {
            Myr::consoleLine("status retrieval connection error: " + Myr::maskedForLog(Myr::failureText(e)));
        } catch (...) {
            // Ends this job alone; the request that started it has gone on.
            refreshFailureLine().line("status refresh: " + Myr::maskedForLog(currentFailureText()));
        }
    });
    return page;
}

Myr::PageResult mainNochangeRawRetrievePage(const RefType& ref, const Uri& uri, const OptionalForm& form) {
    const std::string address = Myr::loggedAddress(uri);
    const std::string label = form ? address + " " + Myr::loggedParamsText(form) : address;
    return logRetrieval(ref, label, ref.sessionData()->lastRetrievalTime,
                        [&] { return channelRetrieve(ref, uri, form); });
}

std::string mainReadstatus(const RefType& ref) {
    Myr::SessionDataType& data = *ref.sessionData();
    std::lock_guard<std::mutex> lock(data.statusLock);
    const Myr::SessionDataType::StatusCache cached = data.statusCache.get();
    if (cached.text) return *cached.text;
    std::string text = Myr::fetchApiStatus(ref);
    // A retrieval that emptied the cache while this fetch ran may have changed
    // the game's state: the text then answers this read only.
    data.statusCache.update([&](Myr::SessionDataType::StatusCache& c) {
        if (c.generation == cached.generation) c.text = text;
    });
    return text;
}

void mainRefreshstatus(const RefType& ref) { mainReadstatus(ref); }

FormPairs scriptParams(const Uri& requestUri, const Uri& pageUri, const OptionalForm& form) {
    FormPairs out;
    appendQueryParams(out, requestUri);
    appendQueryParams(out, pageUri);
    if (form) out.insert(out.end(), form->begin(), form->end());
    return out;
}

FormPairs allParams(const Uri& uri, const OptionalForm& form) {
    FormPairs out;
    appendQueryParams(out, uri);
    if (form) out.insert(out.end(), form->begin(), form->end());
    return out;
}

std::optional<std::string> lookupParam(const FormPairs& params, const std::string& name) {
    for (const auto& [n, v] : params)
        if (n == name) return v;
    return std::nullopt;
}

// ---- request completion ------------------------------------------------------------------

Myr::PageResult returnPage(const RefType& ref, const Uri& uri, const OptionalForm& form) {
    const auto fetched = std::make_shared<FetchedTypes>();
    const RefType noting = FetchedTypes::noting(ref, fetched);
    const Myr::ProcessResult result = ref.processPage()(noting, uri, form);
    Myr::PageResult page;
    std::optional<std::string> type;
    if (const auto* f = std::get_if<Myr::ProcessFailure>(&result)) {
        page.pageText = "<pre>" + f->text + "</pre>";
        page.finalUri = f->uri;
    } else {
        const auto& s = std::get<Myr::ProcessSuccess>(result);
        page.pageText = s.pageText;
        page.finalUri = s.finalUri;
        if (!s.failureBox) type = fetched->typeOf(s.finalUri);
    }
    log_debug_msg(ref, "return page: " + requestLabel(uri, form));
    page.pageHeaders = {{"Content-Type", type.value_or(kHtmlType)}};
    return page;
}

Response handlereq(const RefType& ref, const Uri& requestUri, const Uri& pageUri, const Myr::HeaderList& headers,
                   const OptionalForm& form, const std::string& pageText) {
    log_debug_msg(ref, "handlereq: got uri: " + Myr::cutForLog(pageUri.path) + " | " +
                           Myr::cutForLog(Myr::maskSecretQuery(pageUri.query)) + " (from " +
                           Myr::loggedAddress(requestUri) + "), size " + std::to_string(pageText.size()) +
                           ", params: " + Myr::loggedParamsText(form));
    const bool state = Myr::haveState(ref);
    if (state) {
        log_debug_msg(ref, "handlereq: saving state");
        Myr::saveState(ref);
    } else {
        log_debug_msg(ref, "handlereq: no state yet");
    }
    const Myr::UtcTime start = Myr::nowUtc();
    const Lua::HookResult printed =
        Lua::runPrinterScript(ref, requestUri, pageUri, pageText, scriptParams(requestUri, pageUri, form));
    logTimeInterval(ref, "printing: " + Myr::loggedAddress(requestUri), Myr::nowUtc(), start);
    if (state) Myr::saveState(ref);

    // A page the game labelled other than HTML keeps that label alone; the red
    // box of a failed printer script is HTML whatever the page was.
    const std::optional<std::string> type = nonHtmlType(headers);
    Myr::HeaderList rest;
    if (type)
        for (const auto& h : headers)
            if (h.first != "Content-Type") rest.push_back(h);
    if (const auto* f = std::get_if<Lua::ScriptFailure>(&printed))
        return htmlResponse(failureBox("printer.lua error: ", *f, pageText), pageUri, type ? rest : headers);
    if (type) return typedResponse(std::get<std::string>(printed), pageUri, rest, *type);
    return htmlResponse(std::get<std::string>(printed), pageUri, headers);
}

Response handleNoStatePage(const RefType& ref, const Uri& uri, const OptionalForm& form,
                           const std::string& consoleMessage) {
    Myr::consoleLine(consoleMessage);
    const Myr::PageResult page = returnPage(ref, uri, form);
    if (isFightOrChoice(page.finalUri))
        return htmlResponse(HardcodedGameStuff::addErrorMessageToPage(kCantReadState, page.pageText), page.finalUri,
                            {});
    return handlereq(ref, uri, page.finalUri, page.pageHeaders, form, page.pageText);
}

bool checkPwd(const FormPairs& allparams, const RefType& ref) {
    const std::string hash = Myr::getPwdHash(ref);
    const std::optional<std::string> given = lookupParam(allparams, "pwd");
    // "?" stands for a pane without a hash: no field may match it.
    return hash != "?" && given && *given == hash;
}

// ---- the main request handler --------------------------------------------------------------

Response proxyHandler(const Uri& uri, const OptionalForm& form, const RequestContext& context) {
    const RefType requestLogRef = RefType::logOnly(context.logChannel);
    // The request's lists are printed once for all the lines that show them.
    Myr::LoggedParamsScope printedForm;
    printedForm.keep(form);
    log_debug_msg(requestLogRef, "proxy handler: " + requestLabel(uri, form));
    HardcodedGameStuff::startDataFileCheck();

    const Myr::UtcTime t0 = Myr::nowUtc();
    auto cell = std::make_shared<Myr::StateCell>();
    const RefType ref = mainHandle(context, cell);
    cell->set(loadRequestState(ref));
    logTimeInterval(ref, "loadstate: " + Myr::loggedAddress(uri), Myr::nowUtc(), t0);

    MainRequest req{uri, form, ref, allParams(uri, form), Myr::haveState(ref)};
    // Declared after the request, so that its lists outlive the scope.
    Myr::LoggedParamsScope printed;
    printed.keep(req.form);
    log_debug_msg(ref, std::string("proxy handler: state{") + (req.hasState ? "True" : "False") + "}, allparams [" +
                           printed.keep(req.allparams) + "]");
    return dispatchRequest(req);
}

Myr::StateContent loadRequestState(const RefType& ref) {
    try {
        ref.readstatus()(ref);
        return Myr::loadState(ref);
    } catch (...) {
        Myr::consoleLine("loadstate exception: " + Myr::maskedForLog(currentFailureText()));
        return Myr::NoState{};
    }
}

Response dispatchRequest(const MainRequest& req) {
    const std::string& path = req.uri.path;
    auto guarded = [&](auto handler) { return stateGuard(req, [&] { return handler(req); }); };
    if (path == "/afterlife.php") return guarded(handleAfterlife);
    if (path == "/custom-automate-page") return guarded(customAutomatePage);
    if (path == "/custom-load-settings") return guarded(customLoadSettings);
    if (path == "/custom-logs") return guarded([](const MainRequest& r) { return customLogs(r.uri); });
    if (path == "/custom-settings") return guarded(customSettings);
    if (path == "/custom-store-settings") return guarded(customStoreSettings);
    if (path == "/login.php" && req.form) return guarded(handleLogin);
    return handleGamePage(req);
}

Response stateGuard(const MainRequest& req, const std::function<Response()>& handler) {
    if (!req.hasState && req.uri.path != "/login.php" && req.uri.path != "/afterlife.php")
        return handleNoStatePage(req.ref, req.uri, req.form, kStateGuardLine);
    return handler();
}

Response handleAfterlife(const MainRequest& req) {
    const Myr::PageResult page = req.plainRoad();
    Myr::resetSessionState(req.ref);
    return handlereq(req.ref, req.uri, page.finalUri, page.pageHeaders, req.form, page.pageText);
}

// ---- the game-page road ----------------------------------------------------------------------

Response handleGamePage(const MainRequest& req) {
    const RefType& ref = req.ref;
    log_debug_msg(ref, "page not specifically handled: " + Myr::loggedAddress(req.uri));
    if (!req.hasState) return handleNoStatePage(ref, req.uri, req.form, "meh, nolog handle");

    Myr::PageResult page;
    if (!automationEnabled(*req.state())) {
        page = req.plainRoad();
    } else {
        const std::string label = requestLabel(req.uri, req.allparams);
        log_debug_msg(ref, "run-intercept: " + label);
        // The scripts fetch through this handle, so that the page they answer
        // with can keep the game's own type.
        const auto fetched = std::make_shared<FetchedTypes>();
        const RefType noting = FetchedTypes::noting(ref, fetched);
        const Lua::InterceptResult intercepted =
            Lua::runInterceptScript(noting, req.uri, req.allparams, req.form ? "POST" : "GET");
        log_debug_msg(ref, "ran-intercept: " + label);
        if (const auto* f = std::get_if<Lua::ScriptFailure>(&intercepted)) {
            Myr::consoleLine("intercept.lua error: " + f->consoleText());
            page = {failureBox("intercept.lua error: ", *f, "{No page loaded.}"), Myr::mkuri("/error").get(), {}};
        } else {
            const auto& p = std::get<Lua::InterceptPage>(intercepted);
            log_debug_msg(ref, "run-automate: " + label);
            const Lua::HookResult automated =
                Lua::runAutomateScript(noting, req.uri, p.pageUri, p.pageText, req.allparams);
            log_debug_msg(ref, "ran-automate: " + label);
            if (const auto* af = std::get_if<Lua::ScriptFailure>(&automated)) {
                Myr::consoleLine("automate.lua error: " + af->consoleText());
                page = {failureBox("automate.lua error: ", *af, p.pageText), p.pageUri, {}};
            } else {
                const std::optional<std::string> type = fetched->typeOf(p.pageUri);
                Myr::HeaderList headers;
                if (type) headers.emplace_back("Content-Type", *type);
                page = {std::get<std::string>(automated), p.pageUri, std::move(headers)};
            }
        }
    }
    log_debug_msg(ref, "handling: " + Myr::loggedAddress(page.finalUri) + "  <- " + requestLabel(req.uri, req.allparams));
    return handlereq(ref, req.uri, page.finalUri, page.pageHeaders, req.form, page.pageText);
}

// ---- the login flow -----------------------------------------------------------------------------

Response handleLogin(const MainRequest& req) {
    const RefType& ref = req.ref;
    const FormPairs& form = *req.form;
    // The game's safe login posts an empty "password"; a password anywhere in
    // the request (the query included) would travel in clear.
    const std::optional<std::string> password = lookupParam(form, "password");
    const bool anyPassword = std::any_of(req.allparams.begin(), req.allparams.end(),
                                         [](const auto& p) { return p.first == "password" && !p.second.empty(); });
    if (!password || anyPassword) return htmlResponse(kLoginRefused, req.uri, {});

    Myr::consoleLine("Logging in...");
    const Myr::ConnectionType& connection = ref.connection();
    const Myr::PageResult answer =
        Myr::postLoginForm(req.uri, form, Myr::LoginRelaySettings{ref, connection.connUserAgent, connection.connServerUri.get()});
    Myr::consoleLine("Login fetch " + Myr::maskedForLog(Myr::printValue(req.uri.path)) + ", gave " +
                     Myr::maskedForLog(Myr::printValue(answer.finalUri.path)));
    log_debug_msg(ref, "quorvex:login.php (handling request, logging in)");

    const std::optional<std::string> cookie = lookupParam(answer.pageHeaders, "Set-Cookie");
    // The session cookie never reaches the console: only that one came.
    Myr::consoleLine(std::string("new_cookie: ") + (cookie ? "Just \"********\"" : "Nothing"));
    if (!cookie) {
        Myr::consoleLine("wtf, no cookie!");
        Myr::consoleLine("headers: " + Myr::maskedForLog(Myr::printValue(answer.pageHeaders)));
        Myr::consoleLine("effuri: " + Myr::maskedAddressForLog(answer.finalUri));
        Myr::consoleLine("pt: " + Myr::maskedForLog(answer.pageText));
        return handlereq(ref, req.uri, answer.finalUri, answer.pageHeaders, req.form, answer.pageText);
    }

    try {
        Myr::ConnectionType loginConnection = connection;
        loginConnection.connCookie = cookie;
        const RefType loginRef = ref.withConnection(std::move(loginConnection));

        Myr::consoleLine("login.php getting state");
        const Myr::CharpaneInfo pane = Myr::getCharpaneInfo(loginRef);
        const std::optional<std::string> sessionId = Myr::hashedSessionId(cookie);
        const std::string& name = pane.charName();
        Myr::consoleLine("Registering new login: (" + Myr::printValue(sessionId) + "," +
                         Myr::maskedAddressForLog(connection.connServerUri.get()) + "," +
                         Myr::maskedForLog(Myr::printValue(name)) + ")");
        if (!sessionId) throw Myr::UserError("the new session cookie holds no single session id");
        connection.connStoreSession(*sessionId, connection.connServerUri.get(), name);

        Myr::resetSessionState(loginRef);
        req.state()->set(Myr::loadState(loginRef));
        Myr::saveState(loginRef);

        const std::optional<std::string> character = getState(*req.state(), "session", "character").get();
        if (!character) throw Myr::UserError("the session state has no character name");
        const std::optional<std::string> ascension = getState(*req.state(), "session", "ascension number").get();
        if (!ascension) throw Myr::UserError("the session state has no ascension number");
        Myr::consoleLine("Logging in as " + Myr::maskedForLog(*character) + " (ascension " + Myr::maskedForLog(*ascension) +
                         ")");

        if (automationEnabled(*req.state())) {
            const Lua::HookResult automated =
                Lua::runAutomateScript(loginRef, req.uri, answer.finalUri, "quorvex login redirect", req.allparams);
            if (const auto* f = std::get_if<Lua::ScriptFailure>(&automated))
                Myr::consoleLine("automate.lua login error: " + f->consoleText());
            Myr::saveState(loginRef);
        }
        if (const auto n = Myr::maybeRead<mpz_class>(*ascension)) LogParser::startCompressOldLogs(*character, *n);
        Myr::consoleLine("login.php redirect");
    } catch (...) {
        const std::string text = Myr::maskedForLog(currentFailureText());
        Myr::consoleLine(kLoginStateError);
        Myr::consoleLine("Login error: " + text);
    }
    return redirectResponse(answer.pageText, answer.finalUri, answer.pageHeaders);
}

// ---- own pages -------------------------------------------------------------------------------------

Response customSettings(const MainRequest& req) {
    if (!req.passwordOk()) return htmlResponse("Invalid pwd field", req.uri, {});
    if (const auto action = lookupParam(req.allparams, "action")) {
        if (*action == "set state") {
            const auto set = lookupParam(req.allparams, "stateset");
            const auto name = lookupParam(req.allparams, "name");
            const auto value = lookupParam(req.allparams, "value");
            if (set && name && value) {
                if (value->empty()) unsetState(*req.state(), *set, *name);
                else setState(*req.state(), *set, *name, *value);
            }
        } else {
            Myr::consoleLine("Custom settings action not recognized: " + Myr::maskedForLog(Myr::printValue(action)));
        }
    }
    return handlereq(req.ref, req.uri, req.uri, {}, req.form, "Empty page.");
}

std::optional<std::string> requestedLogName(const Uri& uri) {
    const Myr::CaptureLists found = Myr::matchGroups("which=([^.]+)", uri.query);
    if (found.size() != 1) return std::nullopt;
    return found[0][0];
}

Response customLogs(const Uri& uri) { return htmlResponse(LogParser::showLogs(requestedLogName(uri)), uri, {}); }

Response customAutomatePage(const MainRequest& req) {
    if (!req.passwordOk()) return htmlResponse("Invalid pwd field", req.uri, {});
    const Lua::HookResult automated = Lua::runAutomateScript(req.ref, req.uri, req.uri, "Empty page.", req.allparams);
    if (const auto* f = std::get_if<Lua::ScriptFailure>(&automated)) {
        const std::string printed = Myr::printValue(std::make_pair(f->message, f->traceback));
        Myr::consoleLine("automate.lua error: " + Myr::maskedForLog(printed));
        return htmlResponse("Error: " + Myr::escapeHtml(printed), req.uri, {});
    }
    return htmlResponse("OK.", req.uri, {});
}

std::string storedSettingsAddress() {
    return "/actionbar.php?action=fetch&for=quorvex+" + Myr::programVersion() + "+by+Varnel&format=json";
}

Response customStoreSettings(const MainRequest& req) {
    if (!req.passwordOk()) return htmlResponse("Invalid pwd field", req.uri, {});
    const std::string stored = Myr::rawGetPageChecked(storedSettingsAddress(), req.ref);
    Myr::Json snapshot = stateToJSON(*req.state());
    const Myr::Json document = Myr::Json::parseObject(stored);

    Myr::Json updated = Myr::Json::object();
    for (const Myr::JsonMember& m : document.asObject())
        if (m.name != kStoredStateMember) updated.add(m.name, m.value);
    updated.add(kStoredStateMember, std::move(snapshot));
    const std::string bar = updated.write();

    Myr::postPageChecked("/actionbar.php",
                         {{"action", "set"},
                          {"for", "quorvex " + Myr::programVersion() + " by Varnel"},
                          {"format", "json"},
                          {"bar", bar}},
                         req.ref);
    return htmlResponse("Stored " + std::to_string(bar.size()) + " bytes...", req.uri, {});
}

Response customLoadSettings(const MainRequest& req) {
    if (!req.passwordOk()) return htmlResponse("Invalid pwd field", req.uri, {});
    const Myr::Json document = Myr::Json::parseObject(Myr::rawGetPageChecked(storedSettingsAddress(), req.ref));
    const Myr::Json* snapshot = document.find(kStoredStateMember);
    if (!snapshot) return htmlResponse("Error: No quorvex settings stored on server.", req.uri, {});
    const std::vector<std::string> restored = loadStateFromJSON(*req.state(), *snapshot);
    Myr::saveState(req.ref);
    std::string list;
    for (const std::string& category : restored) list += (list.empty() ? "" : ", ") + category;
    return htmlResponse("Loaded settings (" + list + ")...", req.uri, {});
}

// ---- start-up ---------------------------------------------------------------------------

namespace {

// QUORVEX_PORT as the port: one whole number (white space before it, nothing
// after), taken modulo 65536; 18481 when unset. A text that is no number fails
// where the server binds its socket.
Myr::Deferred<int> listeningPortSetting(const std::optional<std::string>& text) {
    if (!text) return 18481;
    const std::optional<mpz_class> number = Myr::maybeRead<mpz_class>(*text);
    if (!number)
        return Myr::Deferred<int>::failedWith(
            Myr::UserError("QUORVEX_PORT is not a whole number: " + Myr::printValue(*text)));
    mpz_class port;
    mpz_fdiv_r_ui(port.get_mpz_t(), number->get_mpz_t(), 65536);
    return static_cast<int>(port.get_si());
}

// Temporary files of atomic writes that a killed process left in the state
// directory and the data-file cache; those younger than a minute may belong
// to a write of a program still running and stay.
void removeLeftTempFiles() {
    constexpr std::chrono::seconds kAge{60};
    removeStaleTempFiles("cache/data/", kAge);
    try {
        removeStaleTempFiles(Myr::getDirectory("state"), kAge);
    } catch (const std::exception&) {
        // A data directory that cannot be made fails where the server opens it.
    }
}

// Starting up until the server runs; fatal failures end the process here.
Myr::Deferred<int> startUp() {
    startSignalWatcher();
    platformInit();
    std::error_code ignored;
    if (std::filesystem::exists("scripts/process-page.lua", ignored)) {
        Myr::consoleLine("Starting...");
    } else {
        Myr::consoleLine("WARNING: Trying to start without required files in the \"scripts\" directory.");
        Myr::consoleLine("         Did you unzip the files correctly?");
    }
    removeLeftTempFiles();
    const std::optional<std::string> portText = Myr::getEnvVar("QUORVEX_PORT");
    // An interrupt during the update fails the download under way (the update
    // reports it and start-up goes on); at any other moment of start-up it
    // ends the process.
    setProcessPhase(ProcessPhase::Downloading);
    HardcodedGameStuff::updateDataFiles();
    setProcessPhase(ProcessPhase::Starting);
    return listeningPortSetting(portText);
}

}  // namespace

void proxyMain() {
    Myr::Deferred<int> port;
    try {
        port = startUp();
    } catch (const std::exception& e) {
        Myr::consoleErrorLine("quorvex: " + Myr::failureText(e));
        ::_exit(1);
    }

    // An interrupt ends the server as a failure; it is the one way to stop the
    // proxy on purpose, so it alone ends the process with status 0.
    int status = 1;
    setProcessPhase(ProcessPhase::Serving);
    try {
        runproxyserver(proxyHandler, chatHandler, port);
    } catch (const UserInterrupt& e) {
        Myr::consoleLine("mainError: " + Myr::maskedForLog(Myr::failureText(e)));
        status = 0;
    } catch (...) {
        Myr::consoleLine("mainError: " + Myr::maskedForLog(currentFailureText()));
    }
    Myr::consoleLine("Done! (main finished)");
    // Detached threads (workers, connections, channels) may still run: end
    // the process without running destructors under them.
    ::_exit(status);
}
