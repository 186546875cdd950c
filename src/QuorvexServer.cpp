#include "QuorvexServer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <variant>

#include "Logging.hpp"
#include "LuaRunner.hpp"
#include "Myr/Api.hpp"
#include "Myr/Connection.hpp"
#include "Myr/Console.hpp"
#include "Myr/Mask.hpp"
#include "Myr/Network.hpp"
#include "Platform.hpp"
#include "Settings.hpp"

using Myr::Header;
using Myr::HeaderKind;
using Myr::HeaderName;
using Myr::Response;
using Myr::Uri;

namespace {

const char* const kHtmlType = "text/html; charset=UTF-8";

// The given headers, then (for a page, contentType not null) its type and "no-cache".
Response build(Myr::StatusCode code, const std::string& body, const Myr::HeaderList& given, const char* contentType) {
    Response r{code, "", {}, body};
    for (const auto& [name, value] : given) r.headers.push_back({HeaderName::customName(name), value});
    if (contentType) {
        r.headers.push_back({HeaderKind::ContentType, contentType});
        r.headers.push_back({HeaderKind::CacheControl, "no-cache"});
    }
    return r;
}

const char* const kCreateTable =
    "CREATE TABLE IF NOT EXISTS sessionmap(sessionid TEXT, timestamp TEXT, serverurl TEXT, charactername TEXT, "
    "PRIMARY KEY(sessionid));";
const char* const kSelectName = "SELECT charactername FROM sessionmap WHERE sessionid = ?;";
const char* const kSelectServer = "SELECT serverurl FROM sessionmap WHERE sessionid = ?;";
const char* const kInsert =
    "INSERT INTO sessionmap (sessionid, timestamp, serverurl, charactername) VALUES(?, datetime('now'), ?, ?);";

// The answer of a one-parameter SELECT: present only for exactly one row of
// exactly one column that is not NULL.
std::optional<std::string> selectOne(const Myr::DatabasePtr& db, const char* statement, const std::string& id) {
    const auto rows = Myr::sqlQuery(db, statement, {id});
    if (rows.size() != 1 || rows[0].size() != 1) return std::nullopt;
    return rows[0][0].get();
}

bool isLoginPost(const Uri& uri, const Myr::OptionalForm& form) { return form && uri.path == "/login.php"; }

// The text of whatever escaped a worker's handler or a connection thread.
std::string currentFailureText() { return Myr::failureText(std::current_exception()); }

// What a failed job shows when its own failure text cannot be masked or its
// page built (the memory ran out on the way).
const char* const kUnshownFailure = "the failure could not be shown";
// Made before any job, so that the last resort allocates nothing.
const std::exception_ptr kUnansweredJob = std::make_exception_ptr(Myr::Failure(kUnshownFailure));

// Fills the reply slot of a job whose failure could not be shown: with the
// plain error page and a fixed text, or when even that cannot be built, with
// a failure made in advance. Never throws, so no worker thread ends here.
void answerUnshownFailure(Myr::ReplySlot<Response>& reply, const char* failurePrefix) noexcept {
    try {
        Myr::consoleLine(std::string(failurePrefix) + kUnshownFailure);
    } catch (...) {
    }
    try {
        reply.setValue(failedJobResponse(kUnshownFailure));
        return;
    } catch (...) {
    }
    reply.setFailure(kUnansweredJob);
}

// Runs one job's handler and always fills its reply slot: with the response,
// or after the failure line with the error page.
template <typename F>
void runJob(RequestJob& job, const char* failurePrefix, F&& work) {
    // A failure text may carry the request's own text (a file named after its
    // query, a script's message): its passwords never reach the console or
    // the page.
    const Myr::RequestSecretsScope secrets(job.requestUri, job.form);
    try {
        if (job.refusal) std::rethrow_exception(job.refusal);
        job.reply->setValue(work());
        return;
    } catch (...) {
        try {
            const std::string text = secrets.mask(currentFailureText());
            Myr::consoleLine(failurePrefix + Myr::cutForLog(text));
            job.reply->setValue(failedJobResponse(text));
            return;
        } catch (...) {
            // No memory for the failure's mask or its page: answered below.
        }
    }
    answerUnshownFailure(*job.reply, failurePrefix);
}

// The body of one connection thread. Input/output failures (the platform's
// and the system's own errors) print "proxyError IO: "; any other failure
// prints "proxyError Some: " and is reported as the thread's end.
void connectionThread(const Myr::DatabasePtr& db, const SessionMapPtr& sessions, const JobCellPtr& mainJobs,
                      const JobCellPtr& chatJobs, Myr::SocketStream& conn, const Myr::LogChannelPtr& logChannel) {
    try {
        try {
            handleConnection(db, *sessions, *mainJobs, *chatJobs, conn, logChannel);
        } catch (const Myr::IoError& e) {
            Myr::consoleLine("proxyError IO: " + Myr::maskedForLog(Myr::failureText(e)));
        } catch (const Myr::UserError& e) {
            Myr::consoleLine("proxyError IO: " + Myr::maskedForLog(Myr::failureText(e)));
        }
    } catch (...) {
        const std::string text = Myr::maskedForLog(currentFailureText());
        Myr::consoleLine("proxyError Some: " + text);
        Myr::consoleErrorLine("quorvex: " + text);
    }
}

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The places of the connection threads: the accept loop takes one before it
// starts a thread, and the thread's Place gives it back when the thread ends.
// While all are taken, further connections wait in the listen backlog.
class ConnectionPlaces {
public:
    explicit ConnectionPlaces(std::size_t cap) : cap_(cap) {}

    // Waits up to `wait` for a free place; whether one is free.
    bool waitForFree(std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, wait, [&] { return used_ < cap_; });
    }

    // Holds one place while it lives.
    class Place {
    public:
        explicit Place(std::shared_ptr<ConnectionPlaces> places) : places_(std::move(places)) {
            std::lock_guard<std::mutex> lock(places_->m_);
            ++places_->used_;
        }
        ~Place() {
            {
                std::lock_guard<std::mutex> lock(places_->m_);
                --places_->used_;
            }
            places_->cv_.notify_one();
        }
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;

    private:
        std::shared_ptr<ConnectionPlaces> places_;
    };

private:
    std::mutex m_;
    std::condition_variable cv_;
    const std::size_t cap_;
    std::size_t used_ = 0;
};

// A lack of descriptors, buffers or memory, or a connection gone before it
// was taken: the accept loop pauses and goes on.
bool isPassingAcceptFailure(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == ECONNABORTED || err == EINTR;
}

// Linux's accept passes on the network errors already pending on a new
// connection as its own failure (see accept(2)): that one connection is
// lost, the listening socket is fine and the next connection can be taken
// at once.
bool isPendingNetworkError(int err) {
    return err == ENETDOWN || err == EPROTO || err == ENOPROTOOPT || err == EHOSTDOWN || err == ENONET ||
           err == EHOSTUNREACH || err == EOPNOTSUPP || err == ENETUNREACH;
}

// What the accept loop waits after a resource shortage, so that it does not
// spin while the shortage lasts.
constexpr std::chrono::milliseconds kShortagePause{50};

Myr::Deferred<Uri> serverBaseUri(const std::string& base) {
    if (auto uri = Uri::parseAbsolute(base)) return *uri;
    return Myr::Deferred<Uri>::failedWith(
        Myr::UserError("the game server address " + Myr::printValue(base) + " is not an absolute URI"));
}

}  // namespace

// ---- response builders ------------------------------------------------------------

Response htmlResponse(const std::string& body, const Uri&, const Myr::HeaderList& headers) {
    return build({2, 0, 0}, body, headers, kHtmlType);
}

Response typedResponse(const std::string& body, const Uri&, const Myr::HeaderList& headers,
                       const std::string& contentType) {
    return build({2, 0, 0}, body, headers, contentType.c_str());
}

Response plainResponse(const std::string& body, const Uri&, const Myr::HeaderList& headers) {
    return build({2, 0, 0}, body, headers, nullptr);
}

Response redirectResponse(const std::string& body, const Uri&, const Myr::HeaderList& headers) {
    return build({3, 0, 2}, body, headers, kHtmlType);
}

Response failedJobResponse(const std::string& failureText) {
    return Response{{5, 0, 0},
                    "Internal Server Error",
                    {{HeaderKind::ContentType, "text/plain; charset=UTF-8"}, {HeaderKind::CacheControl, "no-cache"}},
                    "quorvex could not answer this request: " + failureText + "\n"};
}

// ---- workers ------------------------------------------------------------------------

void mainWorker(JobCell& jobs, const RequestHandler& handler, const Myr::RefType& logRef) {
    for (;;) {
        RequestJob job = jobs.take();
        runJob(job, "mseq Some: ", [&] {
            // The form is printed once here for the request's every line.
            Myr::LoggedParamsScope printed;
            printed.keep(job.form);
            const std::string uriText = Myr::loggedAddress(job.requestUri);
            logFileDownload(logRef, "proxy:" + Myr::maskedAddress(job.requestUri), job.form);
            logTimeUrl(logRef, "request", job.requestUri);
            const Myr::UtcTime start = Myr::nowUtc();
            Response response = handler(job.requestUri, job.form, job.context);
            const Myr::UtcTime end = Myr::nowUtc();
            logTimeInterval(logRef, "** total to create response: " + uriText, end, start);
            return response;
        });
    }
}

void chatWorker(JobCell& jobs, const RequestHandler& handler) {
    for (;;) {
        RequestJob job = jobs.take();
        runJob(job, "msw Some: ", [&] { return handler(job.requestUri, job.form, job.context); });
    }
}

// ---- server sessions and the session database ---------------------------------------

Myr::ServerSessionType SessionMap::getOrCreate(const Key& key) {
    std::lock_guard<std::mutex> lock(m_);
    if (auto it = sessions_.find(key); it != sessions_.end()) return it->second;
    // The session data (with its status lock) first, then the main channel,
    // then the chat channel.
    auto data = std::make_shared<Myr::SessionDataType>();
    Myr::ServerSessionType session;
    session.mainConnChannel = Myr::newConnChannel(key.second);
    session.chatConnChannel = Myr::newConnChannel(key.second);
    session.serverSessionData = std::move(data);
    sessions_.emplace(key, session);
    return session;
}

std::size_t SessionMap::size() const {
    std::lock_guard<std::mutex> lock(m_);
    return sessions_.size();
}

Myr::DatabasePtr openSessionDatabase() {
    Myr::DatabasePtr db = Myr::openDatabaseIn("state", "sessionmap.sqlite3");
    Myr::sqlQuery(db, kCreateTable, {});
    return db;
}

void connStoreSession(const Myr::DatabasePtr& db, const std::string& sessionId, const Uri& serverUri,
                      const std::string& charName) {
    Myr::sqlExec(db, kInsert, {sessionId, serverUri.toString(), charName});
}

std::optional<std::string> sessionCharName(const Myr::DatabasePtr& db, const std::optional<std::string>& cookie,
                                           const Myr::Lazy<Uri>& requestUri, const Myr::OptionalForm& form) {
    const auto id = Myr::hashedSessionId(cookie);
    if (!id) return std::nullopt;
    if (requestUri.get().path == "/login.php" && form) {
        for (const auto& [name, value] : *form)
            if (name == "loginname") return value;
    }
    return selectOne(db, kSelectName, *id);
}

std::string chooseServerUrl(const Myr::DatabasePtr& db, const std::optional<std::string>& cookie,
                            const Myr::Lazy<Uri>& requestUri, const Myr::OptionalForm& form,
                            const std::optional<std::string>& charName) {
    if (auto server = Myr::getEnvVar("QUORVEX_SERVER")) return *server;
    if (!isLoginPost(requestUri.get(), form)) {
        if (const auto id = Myr::hashedSessionId(cookie)) {
            if (auto stored = selectOne(db, kSelectServer, *id)) return *stored;
        }
    }
    if (charName && isDevelopmentCharacter(*charName)) return Settings::devServerBase();
    return Settings::mainServerBase();
}

bool isDevelopmentCharacter(const std::string& name) {
    // Text is bytes, so lower-casing the ASCII letters is the whole mapping
    // that can make a name equal to these ASCII names.
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (int n = 1; n <= 10; ++n)
        if (lower == "tavisel" + std::to_string(n)) return true;
    return false;
}

bool isChatRequest(const Uri& uri) {
    return uri.path == "/favicon.ico" || uri.path == "/newchatmessages.php" || uri.path == "/submitnewchat.php";
}

std::string proxyUserAgent(const std::optional<std::string>& browserAgent) {
    std::string agent = Myr::programTag() + " (" + platformName() + ")";
    if (browserAgent) agent += " " + *browserAgent;
    return agent;
}

Myr::Lazy<Uri> requestAddress(const Uri& wireUri) {
    return Myr::Lazy<Uri>([text = wireUri.toString()]() mutable {
        std::size_t drop = 0;
        while (text.compare(drop, 2, "//") == 0) ++drop;
        return Myr::mkuri(text.substr(drop)).get();
    });
}

// ---- connections ---------------------------------------------------------------------

void handleConnection(const Myr::DatabasePtr& db, SessionMap& sessions, JobCell& mainJobs, JobCell& chatJobs,
                      Myr::SocketStream& conn, const Myr::LogChannelPtr& logChannel) {
    Myr::ConnResult<Myr::Request> received = Myr::receiveHTTP(conn);
    if (auto* error = std::get_if<Myr::ConnError>(&received)) {
        Myr::consoleLine("recverror " + Myr::printConnError(*error));
        return;
    }
    const Myr::Request& request = std::get<Myr::Request>(received);

    const std::optional<std::string> cookie = Myr::findHeader(request.headers, HeaderKind::Cookie);
    const Myr::Lazy<Uri> uri = requestAddress(request.uri);
    // Counted before anything is decoded, so that a flood of fields costs
    // only the count.
    const std::size_t fields =
        (request.uri.query.empty() ? 0 : Myr::formFieldCount(std::string_view(request.uri.query).substr(1))) +
        Myr::formFieldCount(request.body);
    std::exception_ptr refusal;
    Myr::OptionalForm form;
    if (fields > kMaxFormFields) {
        refusal = std::make_exception_ptr(Myr::Failure("too many form fields: " + std::to_string(fields) +
                                                       " (at most " + std::to_string(kMaxFormFields) + ")"));
    } else {
        if (!request.body.empty()) form = Myr::formDecode(request.body);
        // What masking a request's failure texts costs grows with its
        // passwords: a request that holds more than any login does is refused.
        const std::size_t secret = Myr::passwordBytes(request.uri.query, form);
        if (secret > Myr::kPasswordBytesLimit) {
            refusal = std::make_exception_ptr(Myr::Failure("too many password bytes: " + std::to_string(secret) +
                                                           " (at most " + std::to_string(Myr::kPasswordBytesLimit) +
                                                           ")"));
            form.reset();
        }
    }

    const std::optional<std::string> charName = sessionCharName(db, cookie, uri, form);
    const std::string serverBase = chooseServerUrl(db, cookie, uri, form, charName);
    const Myr::ServerSessionType session = sessions.getOrCreate({Myr::hashedSessionId(cookie), serverBase});

    const bool chat = isChatRequest(uri.get());

    Myr::ConnectionType connection{
        cookie,
        proxyUserAgent(Myr::findHeader(request.headers, HeaderKind::UserAgent)),
        serverBaseUri(serverBase),
        chat ? session.chatConnChannel : session.mainConnChannel,
        charName,
        [db](const std::string& id, const Uri& server, const std::string& name) {
            connStoreSession(db, id, server, name);
        }};

    auto reply = Myr::newReplySlot<Response>();
    // A refused request reaches the worker with its query's passwords already
    // masked: its failure page has nothing of them to mask.
    Uri jobUri = uri.get();
    if (refusal) jobUri.query = Myr::maskSecretQuery(jobUri.query);
    RequestJob job{std::move(jobUri), form, RequestContext{std::move(connection), session.serverSessionData, logChannel},
                   reply, refusal};
    (chat ? chatJobs : mainJobs).put(std::move(job));

    Myr::writeResponse(conn, reply->get());
    Myr::connectionClose(conn);
}

Myr::PageResult channelRetrieve(const Myr::RefType& ref, const Uri& uri, const Myr::OptionalForm& form) {
    const Myr::ConnectionType& c = ref.connection();
    return Myr::connRequest(uri, form,
                            Myr::ConnectionConfig{c.connCookie, c.connUserAgent, c.connServerUri.get(), c.connChannel});
}

// ---- chat road -----------------------------------------------------------------------

Response chatHandler(const Uri& requestUri, const Myr::OptionalForm& form, const RequestContext& context) {
    const Myr::RefType handle(
        [](const Myr::RefType& ref, const Uri& uri, const Myr::OptionalForm& f) -> Myr::ProcessResult {
            Myr::PageResult page = ref.rawRetrievePage()(ref, uri, f);
            return Myr::ProcessSuccess{std::move(page.pageText), std::move(page.finalUri)};
        },
        channelRetrieve, channelRetrieve, [](const Myr::RefType& ref) { return Myr::fetchApiStatus(ref); },
        [](const Myr::RefType& ref) { Myr::fetchApiStatus(ref); }, context.connection,
        std::make_shared<Myr::StateCell>(), context.sessionData, context.logChannel);

    Myr::ProcessResult processed = handle.processPage()(handle, requestUri, form);
    auto& page = std::get<Myr::ProcessSuccess>(processed);
    std::string text = std::move(page.pageText);

    if (requestUri.path == "/newchatmessages.php") {
        Myr::FormPairs params;
        for (const auto& source : {Myr::uriQueryParams(requestUri), Myr::uriQueryParams(page.finalUri), form})
            if (source) params.insert(params.end(), source->begin(), source->end());
        Lua::HookResult result = Lua::runChatScript(handle, requestUri, page.finalUri, text, params);
        if (auto* newText = std::get_if<std::string>(&result)) {
            text = std::move(*newText);
        } else {
            const auto& failure = std::get<Lua::ScriptFailure>(result);
            Myr::consoleLine("chat error: " + failure.consoleText());
        }
    }
    return plainResponse(text, page.finalUri, {});
}

// ---- the server ------------------------------------------------------------------------

Myr::Socket openListeningSocket(const Myr::Deferred<int>& port) {
    Myr::Socket socket = Myr::newTcpSocket();
    const int one = 1;
    if (::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        throw Myr::IoError(errnoText("setsockopt"));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port.get()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw Myr::IoError(errnoText("bind"));
    if (::listen(socket.fd(), SOMAXCONN) != 0) throw Myr::IoError(errnoText("listen"));
    // The accept loop waits in poll; a connection that is gone again before
    // accept must not leave it blocked there.
    if (::fcntl(socket.fd(), F_SETFL, ::fcntl(socket.fd(), F_GETFL) | O_NONBLOCK) != 0)
        throw Myr::IoError(errnoText("fcntl"));
    return socket;
}

int listeningPort(const Myr::Socket& socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw Myr::IoError(errnoText("getsockname"));
    return ntohs(address.sin_port);
}

void runproxyserver(RequestHandler mainHandler, RequestHandler chatHandler, const Myr::Deferred<int>& port,
                    ServerLimits limits) {
    auto logChannel = std::make_shared<Myr::LogChannel>();
    std::thread([logChannel] { runLogWriter(*logChannel); }).detach();
    const Myr::RefType logRef = Myr::RefType::logOnly(logChannel);
    log_debug_msg(logRef, "runproxyserver");

    const Myr::Socket listener = openListeningSocket(port);
    openBrowser(listeningPort(listener));

    auto mainJobs = std::make_shared<JobCell>();
    std::thread([mainJobs, handler = std::move(mainHandler), logRef] { mainWorker(*mainJobs, handler, logRef); })
        .detach();
    auto chatJobs = std::make_shared<JobCell>();
    std::thread([chatJobs, handler = std::move(chatHandler)] { chatWorker(*chatJobs, handler); }).detach();

    auto sessions = std::make_shared<SessionMap>();
    const Myr::DatabasePtr db = openSessionDatabase();

    auto places = std::make_shared<ConnectionPlaces>(limits.maxConnections);
    // A thread that has served its connection takes the next one: starting a
    // thread costs more than the hand-off. Every connection holds a place, so
    // there are never more of them than places.
    ReusedThreads threads;
    // At most one line a second each: a shortage or a flood of failing
    // connections must not flood the console.
    Myr::RateLimitedLine shortage;
    Myr::RateLimitedLine lostConnection;
    for (;;) {
        // With every place taken, look only for an interrupt and wait for a place again.
        const bool room = places->waitForFree(std::chrono::milliseconds(100));
        pollfd waits[2] = {{room ? listener.fd() : -1, POLLIN, 0}, {interruptFd(), POLLIN, 0}};
        if (::poll(waits, 2, room ? -1 : 0) < 0) {
            if (errno == EINTR) continue;
            throw Myr::IoError(errnoText("poll"));
        }
        if ((waits[1].revents & POLLIN) && takeInterrupt()) throw UserInterrupt();
        if (!room || !(waits[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
        const int fd = acceptConnection(listener.fd());
        if (fd < 0) {
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) continue;
            if (isPendingNetworkError(err)) {
                lostConnection.line(std::string("accept: ") + std::strerror(err) + "; that connection is lost");
                continue;
            }
            if (!isPassingAcceptFailure(err)) throw Myr::IoError(std::string("accept: ") + std::strerror(err));
            shortage.line(std::string("accept: ") + std::strerror(err) + "; accepting again shortly");
            std::this_thread::sleep_for(kShortagePause);
            continue;
        }
        // Shared with the thread's body; when the thread cannot start, the
        // body is dropped, which closes the connection and frees its place.
        auto stream = std::make_shared<Myr::SocketStream>(Myr::Socket(fd));
        auto place = std::make_shared<ConnectionPlaces::Place>(places);
        try {
            threads.run([db, sessions, mainJobs, chatJobs, logChannel, stream, place] {
                connectionThread(db, sessions, mainJobs, chatJobs, *stream, logChannel);
            });
        } catch (const std::system_error& e) {
            shortage.line(std::string("connection thread: ") + e.what() + "; connection closed");
            stream.reset();
            place.reset();
            std::this_thread::sleep_for(kShortagePause);
        }
    }
}
