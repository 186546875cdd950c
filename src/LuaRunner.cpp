#include "LuaRunner.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Logging.hpp"
#include "LuaScriptFunctions.hpp"
#include "Myr/Console.hpp"
#include "Myr/Failure.hpp"
#include "Myr/PrintedValue.hpp"
#include "Myr/Util.hpp"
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

// The steps of run_lua_code over globals that stay in the caller, so that the
// hooks hand their page text to Lua without a copy on the way.
ScriptRunResult runScript(ScriptKind kind, const std::string& scriptPath, const RefType& ref,
                          ScriptGlobalViews globals) {
    try {
        lua_log_line(ref, runLogLine(scriptPath, globals), [] {});
    } catch (const std::exception& e) {
        Myr::consoleLine("run_lua_code error: " + Myr::failureText(e));
    }
    const std::string code = Myr::readTextFile(scriptPath);
    LuaModded::LuaState state;
    LuaModded::openlibs(state);
    const SharedRef shared = std::make_shared<const RefType>(ref);
    registerScriptFunctions(shared, state, kind);
    return finishScriptRun(shared, std::move(state), scriptPath, globals, code);
}

ScriptFailure callError(const std::string& prefix, const ScriptValues& values) {
    return ScriptFailure{prefix + Myr::printValue(values), ""};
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
