// The proxy server: response builders, the connection handler, the session
// map and database, the workers, the chat handler and runproxyserver. The main
// request pipeline that the main worker runs lives in proxy.hpp. Builders are
// pure; the rest is safe from the threads each item names.
#pragma once

#include <cstddef>
#include <exception>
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
// htmlResponse with the game's own type of a page that is no HTML (an image,
// a stylesheet, a script) in place of the HTML type.
Myr::Response typedResponse(const std::string& body, const Myr::Uri& uri, const Myr::HeaderList& headers,
                            const std::string& contentType);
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
    // Set when the request was refused before its form was decoded: the
    // worker answers it as a failed job without running the handler.
    std::exception_ptr refusal{};
};
using JobCell = Myr::SlotCell<RequestJob>;
using JobCellPtr = std::shared_ptr<JobCell>;

// The worker loops; they never return. The main worker logs each job through
// logRef and reports a failed handler (or a refused job) as "mseq Some: ", the
// chat worker as "msw Some: ", with the request's passwords masked in the text.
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
    // empty caches) when missing; creating one starts no thread (a channel
    // starts its worker when an item has to queue). A failed creation leaves
    // the map unchanged.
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

// The most form fields a request may hold, in its query and body together
// (more than any game form): a request with more is refused before they are
// decoded, with the failure "too many form fields: N (at most 10000)".
inline constexpr std::size_t kMaxFormFields = 10000;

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

struct ServerLimits {
    // Connections served at once; the rest wait in the listen backlog.
    std::size_t maxConnections = 256;
};

// The proxy server: log channel and writer, listening socket, browser, the two
// workers, the session map and database, then the accept loop with one thread
// per connection, at most limits.maxConnections at once. A lack of
// descriptors, buffers or memory at an accept, or a connection thread that
// cannot start (its connection is closed), prints a console line at most once
// a second, pauses briefly and goes on. Returns only by a failure: of a
// start-up step, of another kind of accept failure, or an interrupt
// (UserInterrupt).
[[noreturn]] void runproxyserver(RequestHandler mainHandler, RequestHandler chatHandler, const Myr::Deferred<int>& port,
                                 ServerLimits limits = {});
