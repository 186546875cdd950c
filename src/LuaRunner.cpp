#include "LuaRunner.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Logging.hpp"
#include "LuaScriptFunctions.hpp"
#include "Myr/Console.hpp"
#include "Myr/Failure.hpp"
#include "Myr/Mask.hpp"
#include "Myr/PrintedValue.hpp"
#include "Myr/Util.hpp"
#include "Platform.hpp"
#include "Scripting/LuaModded.hpp"

namespace Lua {

namespace {

using Myr::RefType;
using Myr::Uri;

const std::string_view* firstGlobal(ScriptGlobalViews globals, std::string_view name) {
    for (const auto& g : globals)
        if (g.name == name) return &g.value;
    return nullptr;
}

std::string runLogLine(const std::string& scriptPath, ScriptGlobalViews globals) {
    const std::string_view* path = firstGlobal(globals, "path");
    const std::string_view* params = firstGlobal(globals, "params");
    const std::string_view* text = firstGlobal(globals, "text");
    std::string line = "run_lua_code:" + scriptPath + " [" +
                       Myr::printValue(path ? std::optional<std::string>(Myr::cutForLog(*path)) : std::nullopt) +
                       ", param length " + std::to_string(params ? params->size() : 0);
    line += text ? ", text length " + std::to_string(text->size()) + "]" : ", no text]";
    return line;
}

// The compiled chunks of the script files, each with the identity its file
// had when it was read: a run loads the chunk instead of reading and compiling
// the file again while the file keeps that identity. The main and chat
// workers run scripts at once; a chunk is never changed once kept.
class ChunkCache {
public:
    std::shared_ptr<const std::string> find(const std::string& path, const FileIdentity& identity) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(path);
        if (it == entries_.end() || !(it->second.identity == identity)) return nullptr;
        return it->second.chunk;
    }
    void keep(const std::string& path, const FileIdentity& identity, std::shared_ptr<const std::string> chunk) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.insert_or_assign(path, Entry{identity, std::move(chunk)});
    }

private:
    struct Entry {
        FileIdentity identity;
        std::shared_ptr<const std::string> chunk;
    };
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

ChunkCache& chunkCache() {
    static ChunkCache cache;
    return cache;
}

// A file time may move in steps of the kernel's clock tick, so an edit of the
// same size within the tick of the read would keep the identity: a file's
// chunk is kept only once its last change lies this far back.
constexpr std::int64_t kSettledNs = 2'000'000'000;

bool settled(const FileIdentity& identity) {
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return now.count() - identity.modifiedNs >= kSettledNs;
}

// The code of a run of the file: its kept chunk, or its text (to be kept once
// compiled when the file has settled, under the identity in keepAs). A file
// that cannot be read raises.
ScriptCode scriptCode(const std::string& scriptPath, std::optional<FileIdentity>& keepAs) {
    const std::optional<FileIdentity> identity = fileIdentity(scriptPath);
    if (identity)
        if (auto chunk = chunkCache().find(scriptPath, *identity)) return ScriptCode{{}, std::move(chunk), false};
    ScriptCode code{Myr::readTextFile(scriptPath), nullptr, false};
    if (identity && settled(*identity)) {
        code.keepChunk = true;
        keepAs = identity;
    }
    return code;
}

// The steps of run_lua_code over globals that stay in the caller, so that the
// hooks hand their page text to Lua without a copy on the way. A host
// allocation that fails anywhere in the run becomes the run's memory failure.
ScriptRunResult runScript(ScriptKind kind, const std::string& scriptPath, const RefType& ref,
                          ScriptGlobalViews globals) {
    try {
        lua_log_line(ref, runLogLine(scriptPath, globals), [] {});
    } catch (const std::exception& e) {
        Myr::consoleLine("run_lua_code error: " + Myr::maskedForLog(Myr::failureText(e)));
    }
    try {
        std::optional<FileIdentity> keepAs;
        ScriptCode code = scriptCode(scriptPath, keepAs);
        LuaModded::LuaState state;
        const SharedRef shared = std::make_shared<const RefType>(ref);
        const int status = LuaModded::protectedSteps(state, [&](lua_State* L) {
            LuaModded::openlibs(L);
            registerScriptFunctions(shared, L, kind);
        });
        if (status != 0) return setUpFailure(state, status, scriptPath);
        ScriptRunResult result = finishScriptRun(shared, std::move(state), scriptPath, globals, code);
        if (keepAs && code.chunk) chunkCache().keep(scriptPath, *keepAs, std::move(code.chunk));
        return result;
    } catch (const std::bad_alloc&) {
        return outOfMemoryFailure(scriptPath);
    }
}

ScriptFailure callError(const std::string& prefix, const ScriptValues& values) {
    // The values may quote the request (its params): shown with its passwords masked.
    return ScriptFailure{Myr::maskServedRequestSecrets(prefix + Myr::printValue(values)), ""};
}

// The hooks that want exactly one text back.
HookResult runTextHook(ScriptKind kind, const std::string& scriptPath, const std::string& callErrorPrefix,
                       const RefType& ref, const Uri& requestUri, const Uri& pageUri,
                       const std::string& pageText, const Myr::FormPairs& params) {
    const std::string printedParams = Myr::printValue(params);
    const ScriptGlobalView globals[] = {{"path", pageUri.path},           {"query", pageUri.query},
                                        {"params", printedParams},        {"requestpath", requestUri.path},
                                        {"requestquery", requestUri.query}, {"text", pageText}};
    ScriptRunResult r = runScript(kind, scriptPath, ref, globals);
    if (auto* failure = std::get_if<ScriptFailure>(&r)) return std::move(*failure);
    auto& values = std::get<ScriptValues>(r);
    if (values.size() == 1 && values[0]) return std::move(*values[0]);
    return callError(callErrorPrefix, values);
}

}  // namespace

ScriptRunResult run_lua_code(ScriptKind kind, const std::string& scriptPath, const RefType& ref,
                             const ScriptGlobals& globals) {
    return runScript(kind, scriptPath, ref, globalViews(globals));
}

InterceptResult runInterceptScript(const RefType& ref, const Uri& requestUri, const Myr::FormPairs& params,
                                   const std::string& requestType) {
    const std::string printedParams = Myr::printValue(params);
    const ScriptGlobalView globals[] = {{"path", requestUri.path},
                                        {"query", requestUri.query},
                                        {"params", printedParams},
                                        {"request_type", requestType}};
    ScriptRunResult r = runScript(ScriptKind::Intercept, "scripts/intercept.lua", ref, globals);
    if (auto* failure = std::get_if<ScriptFailure>(&r)) return std::move(*failure);
    auto& values = std::get<ScriptValues>(r);
    const std::string prefix = "Lua intercept call error, return values = ";
    if (values.size() != 2 || !values[0] || !values[1]) return callError(prefix, values);
    // An address that is no URI reference is refused here, where the script's
    // values can still be shown, rather than failing later without them.
    auto uri = Uri::parseReference(*values[1]);
    if (!uri) return callError(prefix, values);
    return InterceptPage{std::move(*values[0]), std::move(*uri)};
}

HookResult runAutomateScript(const RefType& ref, const Uri& requestUri, const Uri& pageUri,
                             const std::string& pageText, const Myr::FormPairs& params) {
    return runTextHook(ScriptKind::Automate, "scripts/automate.lua", "Lua automate call error, return values = ",
                       ref, requestUri, pageUri, pageText, params);
}

HookResult runChatScript(const RefType& ref, const Uri& requestUri, const Uri& pageUri,
                         const std::string& pageText, const Myr::FormPairs& params) {
    return runTextHook(ScriptKind::Whenever, "scripts/chat.lua", "Lua chat call error, return values = ", ref,
                       requestUri, pageUri, pageText, params);
}

HookResult runPrinterScript(const RefType& ref, const Uri& requestUri, const Uri& pageUri,
                            const std::string& pageText, const Myr::FormPairs& params) {
    return runTextHook(ScriptKind::Printer, "scripts/printer.lua", "Lua call error, return values = ", ref,
                       requestUri, pageUri, pageText, params);
}

HookResult runProcessPageScript(const RefType& ref, const Uri& requestUri, const Uri& pageUri,
                                const std::string& pageText, const Myr::FormPairs& params) {
    return runTextHook(ScriptKind::Process, "scripts/process-page.lua", "Lua call error, return values = ", ref,
                       requestUri, pageUri, pageText, params);
}

}  // namespace Lua
