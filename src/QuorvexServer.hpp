// The proxy server (response builders, connection handler, session database,
// workers, chat handler, runproxyserver) and the main request pipeline (main
// handle, page processing and completion, dispatch, game, login and own pages).
// Builders are pure; the pipeline runs on the main worker; the rest as each item says.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "Myr/Concurrency.hpp"
#include "Myr/Failure.hpp"
#include "Myr/HttpLowlevel.hpp"
#include "Myr/Uri.hpp"
#include "Myr/Util.hpp"
#include "Myr/UtilTypes.hpp"

// ---- response builders ------------------------------------------------------------

// Each takes the body, the address answered (unused) and the headers; every
// given header keeps its name exactly as written. Status 200 (302 for the
// redirect) with an empty reason.
// htmlResponse and redirectResponse add "Content-Type" "text/html;
// charset=UTF-8" and "Cache-Control" "no-cache" after the given headers.
Myr::Response htmlResponse(const std::string& body, const Myr::Uri& uri, const Myr::HeaderList& headers);
Myr::Response plainResponse(const std::string& body, const Myr::Uri& uri, const Myr::HeaderList& headers);
Myr::Response redirectResponse(const std::string& body, const Myr::Uri& uri, const Myr::HeaderList& headers);

// What the browser gets when the worker's handler failed: status 500 and a
// short plain-text page naming the failure.
Myr::Response failedJobResponse(const std::string& failureText);

// ---- jobs and handlers --------------------------------------------------------------

// What a request handler gets beside the address and the form.
struct RequestContext {
    Myr::ConnectionType connection;
    Myr::SessionDataPtr sessionData;
    Myr::LogChannelPtr logChannel;
};

// A request handler: (request address, optional form parameters, context) to
// the response for the browser. The main and the chat handler have this form.
using RequestHandler =
    std::function<Myr::Response(const Myr::Uri&, const Myr::OptionalForm&, const RequestContext&)>;

// One browser request handed from its connection thread to a worker; the
// worker fills the reply slot once, with the handler's response or, when the
// handler failed, with failedJobResponse.
struct RequestJob {
    Myr::Uri requestUri;
    Myr::OptionalForm form;
    RequestContext context;
    Myr::ReplySlotPtr<Myr::Response> reply;
};
using JobCell = Myr::SlotCell<RequestJob>;
using JobCellPtr = std::shared_ptr<JobCell>;

// The worker loops; they never return. The main worker logs each job through
// logRef and reports a failed handler as "mseq Some: ", the chat worker as
// "msw Some: ".
[[noreturn]] void mainWorker(JobCell& jobs, const RequestHandler& handler, const Myr::RefType& logRef);
[[noreturn]] void chatWorker(JobCell& jobs, const RequestHandler& handler);

// ---- server sessions and the session database ---------------------------------------

// The server sessions by (hashed session id, server base text); entries are
// created on first use and never removed. Safe from any thread: one mutex is
// held for each lookup and creation.
class SessionMap {
public:
    using Key = std::pair<std::optional<std::string>, std::string>;
    // The entry of the key, created (status lock, main channel, chat channel,
    // empty caches) when missing. A failed creation leaves the map unchanged.
    Myr::ServerSessionType getOrCreate(const Key& key);
    std::size_t size() const;

private:
    mutable std::mutex m_;
    std::map<Key, Myr::ServerSessionType> sessions_;
};
using SessionMapPtr = std::shared_ptr<SessionMap>;

// Opens "sessionmap.sqlite3" in the state directory and creates the table
// sessionmap when it is missing.
Myr::DatabasePtr openSessionDatabase();

// Records a login: inserts (hashed session id, now, server base, character
// name). A session id already in the table fails with the database's error and
// leaves the stored row as it was.
void connStoreSession(const Myr::DatabasePtr& db, const std::string& sessionId, const Myr::Uri& serverUri,
                      const std::string& charName);

// The character of the request: the "loginname" of a form posted to
// "/login.php", else the name stored for the hashed session id; nothing
// without a session id. The address is read only when there is a session id.
std::optional<std::string> sessionCharName(const Myr::DatabasePtr& db, const std::optional<std::string>& cookie,
                                           const Myr::Lazy<Myr::Uri>& requestUri, const Myr::OptionalForm& form);

// The game server's base address for the request: QUORVEX_SERVER, else the
// server stored for the session (never for a login post), else the
// development server for the development characters, else the main server.
std::string chooseServerUrl(const Myr::DatabasePtr& db, const std::optional<std::string>& cookie,
                            const Myr::Lazy<Myr::Uri>& requestUri, const Myr::OptionalForm& form,
                            const std::optional<std::string>& charName);

// Whether the name selects the development server: "tavisel" followed by 1 to
// 10 (no leading zero), compared without letter case.
bool isDevelopmentCharacter(const std::string& name);

// "/favicon.ico", "/newchatmessages.php" and "/submitnewchat.php" (the path
// alone, exact case) go to the chat worker and the chat channel.
bool isChatRequest(const Myr::Uri& uri);

// The User-Agent sent to the game server: the program tag and the platform,
// then the browser's own User-Agent when it sent one.
std::string proxyUserAgent(const std::optional<std::string>& browserAgent);

// The request address as the pipeline uses it: leading runs of slashes become
// one slash, then the text is parsed again as a URI reference (a failure is
// raised where the value is read).
Myr::Lazy<Myr::Uri> requestAddress(const Myr::Uri& wireUri);

// ---- connections ---------------------------------------------------------------------

// Handles one accepted browser connection: reads one request, ties it to its
// server session, hands the job to the main or chat worker, waits for the
// response, writes it and closes the connection. Runs on the connection's own
// thread; failures after a readable request leave it as exceptions.
void handleConnection(const Myr::DatabasePtr& db, SessionMap& sessions, JobCell& mainJobs, JobCell& chatJobs,
                      Myr::SocketStream& conn, const Myr::LogChannelPtr& logChannel);

// The page retrieval over the handle's connection channel, with its cookie,
// User-Agent and server base: a GET without form parameters, else a POST;
// redirects are followed.
Myr::PageResult channelRetrieve(const Myr::RefType& ref, const Myr::Uri& uri, const Myr::OptionalForm& form);

// ---- chat road -----------------------------------------------------------------------

// Fetches the chat-class page over the chat channel; "/newchatmessages.php"
// is rewritten by the chat script (a script failure prints "chat error: " and
// keeps the game's text); answered with plainResponse. Runs on the chat worker.
Myr::Response chatHandler(const Myr::Uri& requestUri, const Myr::OptionalForm& form, const RequestContext& context);

// ---- the server ------------------------------------------------------------------------

// The listening socket: bound to 127.0.0.1 and the port with address reuse,
// listening with the largest backlog. The port is read here; any failure
// closes the socket and passes on.
Myr::Socket openListeningSocket(const Myr::Deferred<int>& port);
// The port a bound socket listens on.
int listeningPort(const Myr::Socket& socket);

// The proxy server: log channel and writer, listening socket, browser, the two
// workers, the session map and database, then the accept loop with one thread
// per connection. Returns only by a failure: of a start-up step, of an accept,
// or an interrupt (UserInterrupt).
[[noreturn]] void runproxyserver(RequestHandler mainHandler, RequestHandler chatHandler, const Myr::Deferred<int>& port);

// ---- the main request handle --------------------------------------------------------

// The main handle of one request: the five page operations below, the request's
// connection, the given state cell, the server session's data and the log channel.
Myr::RefType mainHandle(const RequestContext& context, Myr::StateCellPtr state);

// Fetches the page through the handle's rawRetrievePage, writes the turn record,
// runs "scripts/process-page.lua" on it and saves the state sets. Always the
// success case; a failing script gives the page with a red message box.
Myr::ProcessResult mainProcessPage(const Myr::RefType& ref, const Myr::Uri& uri, const Myr::OptionalForm& form);
// Empties the session's status cache, retrieves, then refreshes the status on a
// thread of its own (which reports a connection exception on the console).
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
// "</pre>") with the one header "Content-Type" "text/html; charset=UTF-8".
Myr::PageResult returnPage(const Myr::RefType& ref, const Myr::Uri& uri, const Myr::OptionalForm& form);
// Saves the state sets (when there is state), runs "scripts/printer.lua" on the
// page, saves again and answers the printed page with the headers.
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
