// The script runner and the five hook entry points: every run of a hook script
// gets a fresh Lua state with the functions of its kind and the hook's string
// globals; the hooks check what the script returned against their contract.
// Called by the request pipeline on the thread of one request (main or chat
// worker); runs nest when a script fetches a page, each with its own state.
#pragma once

#include <string>
#include <variant>

#include "Lua.hpp"
#include "Myr/Uri.hpp"
#include "Myr/UtilTypes.hpp"

namespace Lua {

// One run of the script file at scriptPath (relative to the working directory):
// its values, or the failure pair of a load or run error (a memory failure
// too, of Lua or of the host). A script file that cannot be read is raised.
// The chunk compiled from a file is kept, for runs on any thread, while the
// file keeps its device, inode, size and modification time; each run still
// has a state of its own.
ScriptRunResult run_lua_code(ScriptKind kind, const std::string& scriptPath, const Myr::RefType& ref,
                             const ScriptGlobals& globals);

// What the intercept script gives: the page text and the page's address.
struct InterceptPage {
    std::string pageText;
    Myr::Uri pageUri;
};
using InterceptResult = std::variant<ScriptFailure, InterceptPage>;
// The new text, or the failure pair (a call error has an empty traceback).
using HookResult = std::variant<ScriptFailure, std::string>;

InterceptResult runInterceptScript(const Myr::RefType& ref, const Myr::Uri& requestUri,
                                   const Myr::FormPairs& params, const std::string& requestType);
HookResult runAutomateScript(const Myr::RefType& ref, const Myr::Uri& requestUri, const Myr::Uri& pageUri,
                             const std::string& pageText, const Myr::FormPairs& params);
HookResult runChatScript(const Myr::RefType& ref, const Myr::Uri& requestUri, const Myr::Uri& pageUri,
                         const std::string& pageText, const Myr::FormPairs& params);
HookResult runPrinterScript(const Myr::RefType& ref, const Myr::Uri& requestUri, const Myr::Uri& pageUri,
                            const std::string& pageText, const Myr::FormPairs& params);
HookResult runProcessPageScript(const Myr::RefType& ref, const Myr::Uri& requestUri, const Myr::Uri& pageUri,
                                const std::string& pageText, const Myr::FormPairs& params);

}  // namespace Lua
