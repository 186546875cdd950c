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
#include <cstring>
#include <exception>
#include <thread>
#include <variant>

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
#include "Myr/Info.hpp"
#include "Myr/Json.hpp"
#include "Myr/Network.hpp"
#include "Platform.hpp"
#include "Settings.hpp"
#include "State.hpp"

using Myr::Header;
using Myr::HeaderKind;
using Myr::HeaderName;
using Myr::Response;
using Myr::Uri;

namespace {

Response build(Myr::StatusCode code, const std::string& body, const Myr::HeaderList& given, bool page) {
    Response r{code, "", {}, body};
    for (const auto& [name, value] : given) r.headers.push_back({HeaderName::customName(name), value});
    if (page) {
        r.headers.push_back({HeaderKind::ContentType, "text/html; charset=UTF-8"});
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

// Runs one job's handler and always fills its reply slot: with the response,
// or after the failure line with the error page.
template <typename F>
void runJob(RequestJob& job, const char* failurePrefix, F&& work) {
    try {
        job.reply->setValue(work());
    } catch (...) {
        const std::string text = currentFailureText();
        Myr::consoleLine(failurePrefix + text);
        job.reply->setValue(failedJobResponse(text));
    }
}

// The body of one connection thread. Input/output failures (the platform's
// and the system's own errors) print "proxyError IO: "; any other failure
// prints "proxyError Some: " and is reported as the thread's end.
void connectionThread(const Myr::DatabasePtr& db, const SessionMapPtr& sessions, const JobCellPtr& mainJobs,
                      const JobCellPtr& chatJobs, Myr::SocketStream conn, const Myr::LogChannelPtr& logChannel) {
    try {
        try {
            handleConnection(db, *sessions, *mainJobs, *chatJobs, conn, logChannel);
        } catch (const Myr::IoError& e) {
            Myr::consoleLine("proxyError IO: " + Myr::failureText(e));
        } catch (const Myr::UserError& e) {
            Myr::consoleLine("proxyError IO: " + Myr::failureText(e));
        }
    } catch (...) {
        const std::string text = currentFailureText();
        Myr::consoleLine("proxyError Some: " + text);
        Myr::consoleErrorLine("quorvex: " + text);
    }
}

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

// ---- response builders ------------------------------------------------------------

Response htmlResponse(const std::string& body, const Uri&, const Myr::HeaderList& headers) {
    return build({2, 0, 0}, body, headers, true);
}

Response plainResponse(const std::string& body, const Uri&, const Myr::HeaderList& headers) {
    return build({2, 0, 0}, body, headers, false);
}

Response redirectResponse(const std::string& body, const Uri&, const Myr::HeaderList& headers) {
    return build({3, 0, 2}, body, headers, true);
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
            const std::string uriText = job.requestUri.toString();
            logFileDownload(logRef, "proxy:" + uriText, job.form);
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
    Myr::OptionalForm form;
    if (!request.body.empty()) form = Myr::formDecode(request.body);

    const std::optional<std::string> charName = sessionCharName(db, cookie, uri, form);
    const std::string serverBase = chooseServerUrl(db, cookie, uri, form, charName);
    const Myr::ServerSessionType session = sessions.getOrCreate({Myr::hashedSessionId(cookie), serverBase});

    const std::optional<Uri> serverUri = Uri::parseAbsolute(serverBase);
    if (!serverUri) throw Myr::UserError("the game server address " + Myr::printValue(serverBase) + " is not an absolute URI");
    const bool chat = isChatRequest(uri.get());

    Myr::ConnectionType connection{
        cookie,
        proxyUserAgent(Myr::findHeader(request.headers, HeaderKind::UserAgent)),
        *serverUri,
        chat ? session.chatConnChannel : session.mainConnChannel,
        charName,
        [db](const std::string& id, const Uri& server, const std::string& name) {
            connStoreSession(db, id, server, name);
        }};

    auto reply = Myr::newReplySlot<Response>();
    RequestJob job{uri.get(), form, RequestContext{std::move(connection), session.serverSessionData, logChannel},
                   reply};
    (chat ? chatJobs : mainJobs).put(std::move(job));

    Myr::writeResponse(conn, reply->get());
    Myr::connectionClose(conn);
}

Myr::PageResult channelRetrieve(const Myr::RefType& ref, const Uri& uri, const Myr::OptionalForm& form) {
    const Myr::ConnectionType& c = ref.connection();
    return Myr::connRequest(uri, form, Myr::ConnectionConfig{c.connCookie, c.connUserAgent, c.connServerUri, c.connChannel});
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
            Myr::consoleLine("chat error: " + failure.message + "\n" + failure.traceback);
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

void runproxyserver(RequestHandler mainHandler, RequestHandler chatHandler, const Myr::Deferred<int>& port) {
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

    for (;;) {
        pollfd waits[2] = {{listener.fd(), POLLIN, 0}, {interruptFd(), POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            throw Myr::IoError(errnoText("poll"));
        }
        if ((waits[1].revents & POLLIN) && takeInterrupt()) throw UserInterrupt();
        if (!(waits[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
        const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
            throw Myr::IoError(errnoText("accept"));
        }
        Myr::SocketStream stream{Myr::Socket(fd)};
        std::thread([db, sessions, mainJobs, chatJobs, logChannel, s = std::move(stream)]() mutable {
            connectionThread(db, sessions, mainJobs, chatJobs, std::move(s), logChannel);
        }).detach();
    }
}

// ---- the main request pipeline ------------------------------------------------------

namespace {

using Myr::FormPairs;
using Myr::OptionalForm;
using Myr::RefType;

// A parameter list as every log line and console line shows it: printed, with
// secret values masked.
std::string printedParams(const FormPairs& params) { return Myr::printValue(Myr::maskSecretParams(params)); }
std::string printedForm(const OptionalForm& form) { return Myr::printValue(Myr::maskSecretParams(form)); }

// "<address> [<form>]", the tail of the pipeline's debug lines.
std::string requestLabel(const Uri& uri, const OptionalForm& form) {
    return uri.toString() + " [" + printedForm(form) + "]";
}
std::string requestLabel(const Uri& uri, const FormPairs& params) {
    return uri.toString() + " [" + printedParams(params) + "]";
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
    const std::string label = requestLabel(uri, form);
    log_debug_msg(ref, "process page: " + label);

    std::optional<LogParser::LogPre> pre;
    try {
        pre = LogParser::setupTurnLogData(ref);
    } catch (const Myr::ConnectionException& e) {
        Myr::consoleLine("setup logdata connection error: " + Myr::failureText(e));
    }

    const Myr::UtcTime fetchStart = Myr::nowUtc();
    logFileDownload(ref, uri, form);
    const Myr::PageResult page = ref.rawRetrievePage()(ref, uri, form);
    logTimeInterval(ref, "fetchpage: " + uri.toString(), Myr::nowUtc(), fetchStart);

    if (pre) LogParser::logPageLoad(*pre, uri, page.finalUri, form, page.pageText, ref);

    const Myr::UtcTime scriptStart = Myr::nowUtc();
    const Lua::HookResult processed =
        Lua::runProcessPageScript(ref, uri, page.finalUri, page.pageText, scriptParams(uri, page.finalUri, form));
    logTimeInterval(ref, "processed: " + uri.toString(), Myr::nowUtc(), scriptStart);

    std::string text;
    if (const auto* f = std::get_if<Lua::ScriptFailure>(&processed)) {
        Myr::consoleLine("Error processing page: " + f->message + "\n" + f->traceback);
        text = failureBox("process-page.lua error: ", *f, page.pageText);
    } else {
        text = std::get<std::string>(processed);
    }

    log_debug_msg(ref, "process-savestate: " + label);
    Myr::saveState(ref);
    log_debug_msg(ref, "processed: " + label);
    return Myr::ProcessSuccess{std::move(text), page.finalUri};
}

Myr::PageResult mainRawRetrievePage(const RefType& ref, const Uri& uri, const OptionalForm& form) {
    ref.sessionData()->clearStatusCache();
    Myr::PageResult page = ref.nochangeRawRetrievePage()(ref, uri, form);
    std::thread([ref] {
        try {
            ref.refreshstatus()(ref);
        } catch (const Myr::ConnectionException& e) {
            Myr::consoleLine("status retrieval connection error: " + Myr::failureText(e));
        } catch (...) {
            // Ends this thread alone; the request that started it has gone on.
            Myr::consoleErrorLine("quorvex: " + currentFailureText());
        }
    }).detach();
    return page;
}

Myr::PageResult mainNochangeRawRetrievePage(const RefType& ref, const Uri& uri, const OptionalForm& form) {
    const std::string label = form ? uri.toString() + " " + printedForm(form) : uri.toString();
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
    const Myr::ProcessResult result = ref.processPage()(ref, uri, form);
    Myr::PageResult page;
    if (const auto* f = std::get_if<Myr::ProcessFailure>(&result)) {
        page.pageText = "<pre>" + f->text + "</pre>";
        page.finalUri = f->uri;
    } else {
        const auto& s = std::get<Myr::ProcessSuccess>(result);
        page.pageText = s.pageText;
        page.finalUri = s.finalUri;
    }
    log_debug_msg(ref, "return page: " + requestLabel(uri, form));
    page.pageHeaders = {{"Content-Type", "text/html; charset=UTF-8"}};
    return page;
}

Response handlereq(const RefType& ref, const Uri& requestUri, const Uri& pageUri, const Myr::HeaderList& headers,
                   const OptionalForm& form, const std::string& pageText) {
    log_debug_msg(ref, "handlereq: got uri: " + pageUri.path + " | " + pageUri.query + " (from " +
                           requestUri.toString() + "), size " + std::to_string(pageText.size()) +
                           ", params: " + printedForm(form));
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
    logTimeInterval(ref, "printing: " + requestUri.toString(), Myr::nowUtc(), start);
    if (state) Myr::saveState(ref);

    if (const auto* f = std::get_if<Lua::ScriptFailure>(&printed))
        return htmlResponse(failureBox("printer.lua error: ", *f, pageText), pageUri, headers);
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
    log_debug_msg(requestLogRef, "proxy handler: " + requestLabel(uri, form));
    HardcodedGameStuff::startDataFileCheck();

    const Myr::UtcTime t0 = Myr::nowUtc();
    auto cell = std::make_shared<Myr::StateCell>();
    const RefType ref = mainHandle(context, cell);
    cell->set(loadRequestState(ref));
    logTimeInterval(ref, "loadstate: " + uri.toString(), Myr::nowUtc(), t0);

    MainRequest req{uri, form, ref, allParams(uri, form), Myr::haveState(ref)};
    log_debug_msg(ref, std::string("proxy handler: state{") + (req.hasState ? "True" : "False") + "}, allparams [" +
                           printedParams(req.allparams) + "]");
    return dispatchRequest(req);
}

Myr::StateContent loadRequestState(const RefType& ref) {
    try {
        ref.readstatus()(ref);
        return Myr::loadState(ref);
    } catch (...) {
        Myr::consoleLine("loadstate exception: " + currentFailureText());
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
    log_debug_msg(ref, "page not specifically handled: " + req.uri.toString());
    if (!req.hasState) return handleNoStatePage(ref, req.uri, req.form, "meh, nolog handle");

    Myr::PageResult page;
    if (!automationEnabled(*req.state())) {
        page = req.plainRoad();
    } else {
        const std::string label = requestLabel(req.uri, req.allparams);
        log_debug_msg(ref, "run-intercept: " + label);
        const Lua::InterceptResult intercepted =
            Lua::runInterceptScript(ref, req.uri, req.allparams, req.form ? "POST" : "GET");
        log_debug_msg(ref, "ran-intercept: " + label);
        if (const auto* f = std::get_if<Lua::ScriptFailure>(&intercepted)) {
            Myr::consoleLine("intercept.lua error: " + f->message + "\n" + f->traceback);
            page = {failureBox("intercept.lua error: ", *f, "{No page loaded.}"), Myr::mkuri("/error").get(), {}};
        } else {
            const auto& p = std::get<Lua::InterceptPage>(intercepted);
            log_debug_msg(ref, "run-automate: " + label);
            const Lua::HookResult automated =
                Lua::runAutomateScript(ref, req.uri, p.pageUri, p.pageText, req.allparams);
            log_debug_msg(ref, "ran-automate: " + label);
            if (const auto* af = std::get_if<Lua::ScriptFailure>(&automated)) {
                Myr::consoleLine("automate.lua error: " + af->message + "\n" + af->traceback);
                page = {failureBox("automate.lua error: ", *af, p.pageText), p.pageUri, {}};
            } else {
                page = {std::get<std::string>(automated), p.pageUri, {}};
            }
        }
    }
    log_debug_msg(ref, "handling: " + page.finalUri.toString() + "  <- " + requestLabel(req.uri, req.allparams));
    return handlereq(ref, req.uri, page.finalUri, page.pageHeaders, req.form, page.pageText);
}

// ---- the login flow -----------------------------------------------------------------------------

Response handleLogin(const MainRequest& req) {
    const RefType& ref = req.ref;
    const FormPairs& form = *req.form;
    const std::optional<std::string> password = lookupParam(form, "password");
    if (!password || !password->empty()) return htmlResponse(kLoginRefused, req.uri, {});

    Myr::consoleLine("Logging in...");
    const Myr::ConnectionType& connection = ref.connection();
    const Myr::PageResult answer =
        Myr::postLoginForm(req.uri, form, Myr::LoginRelaySettings{ref, connection.connUserAgent, connection.connServerUri});
    Myr::consoleLine("Login fetch " + Myr::printValue(req.uri.path) + ", gave " +
                     Myr::printValue(answer.finalUri.path));
    log_debug_msg(ref, "quorvex:login.php (handling request, logging in)");

    const std::optional<std::string> cookie = lookupParam(answer.pageHeaders, "Set-Cookie");
    // The session cookie never reaches the console: only that one came.
    Myr::consoleLine(std::string("new_cookie: ") + (cookie ? "Just \"********\"" : "Nothing"));
    if (!cookie) {
        Myr::consoleLine("wtf, no cookie!");
        Myr::consoleLine("headers: " + Myr::printValue(answer.pageHeaders));
        Myr::consoleLine("effuri: " + answer.finalUri.toString());
        Myr::consoleLine("pt: " + answer.pageText);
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
                         connection.connServerUri.toString() + "," + Myr::printValue(name) + ")");
        if (!sessionId) throw Myr::UserError("the new session cookie holds no single session id");
        connection.connStoreSession(*sessionId, connection.connServerUri, name);

        Myr::resetSessionState(loginRef);
        req.state()->set(Myr::loadState(loginRef));
        Myr::saveState(loginRef);

        const std::optional<std::string> character = getState(*req.state(), "session", "character").get();
        if (!character) throw Myr::UserError("the session state has no character name");
        const std::optional<std::string> ascension = getState(*req.state(), "session", "ascension number").get();
        if (!ascension) throw Myr::UserError("the session state has no ascension number");
        Myr::consoleLine("Logging in as " + *character + " (ascension " + *ascension + ")");

        if (automationEnabled(*req.state())) {
            const Lua::HookResult automated =
                Lua::runAutomateScript(loginRef, req.uri, answer.finalUri, "quorvex login redirect", req.allparams);
            if (const auto* f = std::get_if<Lua::ScriptFailure>(&automated))
                Myr::consoleLine("automate.lua login error: " + f->message + "\n" + f->traceback);
            Myr::saveState(loginRef);
        }
        if (const auto n = Myr::maybeRead<mpz_class>(*ascension)) LogParser::startCompressOldLogs(*character, *n);
        Myr::consoleLine("login.php redirect");
    } catch (...) {
        const std::string text = currentFailureText();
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
            Myr::consoleLine("Custom settings action not recognized: " + Myr::printValue(action));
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
        Myr::consoleLine("automate.lua error: " + printed);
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
