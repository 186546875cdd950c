// The main request pipeline and the program's start-up: the main request
// handle, page processing and completion, the path dispatch under the state
// guard, the game-page road, the login flow and the own pages; proxyMain runs
// the whole program. The pipeline runs on the main worker's thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "Myr/HttpLowlevel.hpp"
#include "Myr/Uri.hpp"
#include "Myr/UtilTypes.hpp"
#include "QuorvexServer.hpp"

// The program: start-up (script check, listening port, data-file update),
// then the proxy server until a failure or an interrupt ends it; never returns.
[[noreturn]] void proxyMain();

// ---- the main request handle --------------------------------------------------------

// The main handle of one request: the five page operations below, the request's
// connection, the given state cell, the server session's data and the log channel.
Myr::RefType mainHandle(const RequestContext& context, Myr::StateCellPtr state);

// Fetches the page through the handle's rawRetrievePage, writes the turn record,
// runs "scripts/process-page.lua" on it and saves the state sets. Always the
// success case; a failing script gives the page with a red message box.
Myr::ProcessResult mainProcessPage(const Myr::RefType& ref, const Myr::Uri& uri, const Myr::OptionalForm& form);
// Empties the session's status cache before and after the retrieval (after it
// also when it fails), then refreshes the status on a background thread (which
// reports a connection exception on the console); a refresh that cannot start
// is skipped with a console line.
Myr::PageResult mainRawRetrievePage(const Myr::RefType& ref, const Myr::Uri& uri, const Myr::OptionalForm& form);
// The channel retrieval inside the retrieval log; leaves the status cache alone.
Myr::PageResult mainNochangeRawRetrievePage(const Myr::RefType& ref, const Myr::Uri& uri,
                                            const Myr::OptionalForm& form);
// The cached status document, fetched under the session's status lock when the
// cache is empty. The fetched text is kept only when no retrieval emptied the
// cache meanwhile (the cache's generation is unchanged).
std::string mainReadstatus(const Myr::RefType& ref);
// mainReadstatus with the text dropped.
void mainRefreshstatus(const Myr::RefType& ref);

// The query parameters of the request address, then those of the page address,
// then the form parameters: what the page scripts get as "params".
Myr::FormPairs scriptParams(const Myr::Uri& requestUri, const Myr::Uri& pageUri, const Myr::OptionalForm& form);
// The query parameters of the address followed by the form parameters.
Myr::FormPairs allParams(const Myr::Uri& uri, const Myr::OptionalForm& form);
// The value of the first pair of that name.
std::optional<std::string> lookupParam(const Myr::FormPairs& params, const std::string& name);

// ---- request completion ----------------------------------------------------------------

// The page through the handle's processPage (a failure case as "<pre>" + text +
// "</pre>") with the one header "Content-Type" "text/html; charset=UTF-8", or
// the game's own type when its answer named something other than HTML.
Myr::PageResult returnPage(const Myr::RefType& ref, const Myr::Uri& uri, const Myr::OptionalForm& form);
// Saves the state sets (when there is state), runs "scripts/printer.lua" on the
// page, saves again and answers the printed page with the headers; when they
// hold a "Content-Type" other than HTML, the answer carries that type alone.
Myr::Response handlereq(const Myr::RefType& ref, const Myr::Uri& requestUri, const Myr::Uri& pageUri,
                        const Myr::HeaderList& headers, const Myr::OptionalForm& form, const std::string& pageText);
// The road of a page without state: prints the caller's console line, fetches
// and processes the page; a page that ends on "/choice.php" or "/fight.php" is
// answered at once with the red "can't read state" box, any other through handlereq.
Myr::Response handleNoStatePage(const Myr::RefType& ref, const Myr::Uri& uri, const Myr::OptionalForm& form,
                                const std::string& consoleMessage);
// Whether the first "pwd" parameter equals the game's current password hash
// (fetched anew); never when the pane declares no hash.
bool checkPwd(const Myr::FormPairs& allparams, const Myr::RefType& ref);

// ---- the main request handler -----------------------------------------------------------

// What the dispatch hands to a handler of one main request.
struct MainRequest {
    Myr::Uri uri;
    Myr::OptionalForm form;
    Myr::RefType ref;
    Myr::FormPairs allparams;
    bool hasState;

    const Myr::StateCellPtr& state() const { return ref.state(); }
    // The plain road: returnPage for this request (a new fetch each run).
    Myr::PageResult plainRoad() const { return returnPage(ref, uri, form); }
    // The password check over allparams.
    bool passwordOk() const { return checkPwd(allparams, ref); }
};

// The main request handler: starts the data-file check, builds the main handle,
// loads the state sets and answers through the handler of the path.
Myr::Response proxyHandler(const Myr::Uri& uri, const Myr::OptionalForm& form, const RequestContext& context);
// The status read and the state load of a request; a failure of either prints
// "loadstate exception: " and gives no state.
Myr::StateContent loadRequestState(const Myr::RefType& ref);
// Runs the handler of the request's path (under stateGuard), else handleGamePage.
Myr::Response dispatchRequest(const MainRequest& req);
// Without state (outside "/login.php" and "/afterlife.php") the no-state road
// answers instead of the handler.
Myr::Response stateGuard(const MainRequest& req, const std::function<Myr::Response()>& handler);

Myr::Response handleAfterlife(const MainRequest& req);
// Every game page: the no-state road, the plain road (the character's setting
// "run automation scripts" is "no") or the intercept and automation scripts.
// A page whose address names a fetch the game answered with a type other than
// HTML keeps that type.
Myr::Response handleGamePage(const MainRequest& req);
// A form posted to "/login.php": refused unless its "password" field is empty;
// relayed, and a new session registered, its state loaded and saved.
Myr::Response handleLogin(const MainRequest& req);

// The own pages.
Myr::Response customSettings(const MainRequest& req);
Myr::Response customLogs(const Myr::Uri& uri);
// The log name that a "/custom-logs" query asks for: the one capture of
// "which=([^.]+)" in the undecoded query, when there is exactly one match.
std::optional<std::string> requestedLogName(const Myr::Uri& uri);
Myr::Response customAutomatePage(const MainRequest& req);
Myr::Response customStoreSettings(const MainRequest& req);
Myr::Response customLoadSettings(const MainRequest& req);
// The address of the game's stored action-bar document.
std::string storedSettingsAddress();
