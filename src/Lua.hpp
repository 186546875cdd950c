// The script bridge: the functions that hook scripts call (state, page
// submission, chat, item and version functions), the Lua tables built from host
// data, and the last stage of every script run (globals, traceback handler,
// protected load and run, results, closing the state). Called by the script
// runner on the thread of one request; a Lua state is used by that thread only.
// The item tables of a server session are shared by its threads and guarded.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "Myr/Uri.hpp"
#include "Myr/UtilTypes.hpp"
#include "Scripting/LuaModded.hpp"

namespace Myr {

class Json;

// The item lookups of one server session over the text of one item file. The
// text is parsed when a lookup first needs it and each index is built once; a
// failure of either is kept and raised again by every later lookup that needs
// it. Safe from any thread.
struct ItemTables {
    explicit ItemTables(std::string fileText);

    // The last record in file order with that id (or that exact name), if any.
    std::optional<ItemRecord> byId(std::int64_t id) const;
    std::optional<ItemRecord> byName(const std::string& name) const;

private:
    Lazy<std::vector<ItemRecord>> records_;
    Lazy<std::map<std::int64_t, ItemRecord>> idIndex_;
    Lazy<std::map<std::string, ItemRecord>> nameIndex_;
};

}  // namespace Myr

namespace Lua {

// ---- typed host functions ---------------------------------------------------

// The seven signatures of the text operations that scripts call; register with
// LuaModded::registerHostFunction<Sig>(L, name, operation). A failure raised by
// the operation reaches the script as the Lua error of its text.
using SigAction0 = LuaModded::LuaSignature<void()>;
using SigText0 = LuaModded::LuaSignature<std::string()>;
using SigAction1 = LuaModded::LuaSignature<void(std::string)>;
using SigText1 = LuaModded::LuaSignature<std::string(std::string)>;
using SigAction2 = LuaModded::LuaSignature<void(std::string, std::string)>;
using SigText2 = LuaModded::LuaSignature<std::string(std::string, std::string)>;
using SigAction3 = LuaModded::LuaSignature<void(std::string, std::string, std::string)>;

// ---- state functions --------------------------------------------------------

// The state sets of the handle's request as scripts see them: "fight" is the
// day set's keys under "fight.", "character" is read-only, "request" is not
// reachable; an absent key reads as "" and writing "" removes the key. A
// request without state fails, naming the key.
std::string can_read_state(const Myr::RefType& ref);
std::string get_state(const Myr::RefType& ref, const std::string& set, const std::string& key);
void set_state(const Myr::RefType& ref, const std::string& set, const std::string& key,
               const std::string& value);
void reset_fight_state(const Myr::RefType& ref);

// ---- printed pair lists as Lua source ----------------------------------------

// A printed list of text pairs as the chunk "return { [1] = { key = .., value
// = .. }, ... }"; unreadable input prints one console line and gives "".
std::string parse_table_string(const std::string& printedPairs);

// ---- Lua tables for script data ---------------------------------------------

// Each pushes exactly one new value on top of the stack.
void pushTextArray(lua_State* L, const std::vector<std::string>& texts);
void pushTextMap(lua_State* L, const std::vector<std::pair<std::string, std::string>>& pairs);
// null as nil (so a null element or member leaves no entry), numbers as Lua
// numbers, arrays from index 1, objects by member name (a repeated name keeps
// its last value). A document nested deeper than the Lua stack can take fails
// cleanly instead of overflowing it.
void pushJsonValue(lua_State* L, const Myr::Json& value);

// The parameter table at the positive stack index: elements 1, 2, ... up to the
// first nil, each a table of strings with the fields "key" and "value" (their
// texts keep zero bytes: they are form data). Leaves one nil on top of the stack.
Myr::FormPairs readParamsTable(lua_State* L, int index);

// ---- item tables and recipes -------------------------------------------------

// The item tables of the handle's server session, read from "cache/data/items"
// on the first call of the session; a file that cannot be read is raised and
// nothing is kept, so the next call tries again.
std::shared_ptr<Myr::ItemTables> loadItemTables(const Myr::RefType& ref);

// The text of "cache/data/recipes", timed in the Lua log.
std::string get_recipes(const Myr::RefType& ref);

// ---- raw host functions and protected runs ----------------------------------

// A host function that works on the stack itself and returns its result count;
// it may raise a failure instead.
using RawFunction = std::function<int(lua_State*)>;

// The request handle of one run, shared by every function registered for it:
// binding a function to the run then copies a pointer, not the whole handle.
using SharedRef = std::shared_ptr<const Myr::RefType>;

// The raw function wrapped so that a failure becomes a Lua error carrying its
// text (and a console line), and a success writes one Lua log line.
RawFunction runluafunction(const Myr::RefType& ref, const std::string& name, RawFunction f);
void registerRawFunction(const Myr::RefType& ref, lua_State* L, const std::string& name,
                         RawFunction f);

namespace detail {
// The two outcomes of a wrapped raw function: the failure pushed as its text
// with its console line (gives -1), and the Lua log line of a success.
int rawFunctionFailure(lua_State* L, const std::exception& e);
void logRawFunctionRun(const Myr::RefType& ref, std::string_view name);
}  // namespace detail

// What runluafunction's wrapper does around one call of f(L).
template <typename F>
int runLoggedRaw(const Myr::RefType& ref, std::string_view name, lua_State* L, F&& f) {
    int results;
    try {
        results = f(L);
    } catch (const std::exception& e) {
        return detail::rawFunctionFailure(L, e);
    }
    detail::logRawFunctionRun(ref, name);
    return results;
}

// registerRawFunction for a function of the handle, f(ref, L), named by a
// literal: the global holds one object with f, the shared handle and the name.
template <typename F>
void registerBoundFunction(const SharedRef& ref, lua_State* L, const char* name, F f) {
    LuaModded::pushRawHostFunction(L, [ref, name, f](lua_State* S) {
        return runLoggedRaw(*ref, name, S, [&](lua_State* T) { return f(*ref, T); });
    });
    lua_setfield(L, LUA_GLOBALSINDEX, name);
}

using ScriptGlobals = std::vector<std::pair<std::string, std::string>>;
// A global of one run whose name and value stay in the caller for the length
// of the run, so that a page text is pushed to Lua from the caller's string.
// The name is read up to its first zero byte and must have one at its end (a
// literal or a std::string).
struct ScriptGlobalView {
    std::string_view name;
    std::string_view value;
};
using ScriptGlobalViews = std::span<const ScriptGlobalView>;
// Views of the globals, in their order.
std::vector<ScriptGlobalView> globalViews(const ScriptGlobals& globals);
// Each value as a Lua string global (zero bytes kept); a later name wins.
void setScriptGlobals(lua_State* L, const ScriptGlobals& globals);
void setScriptGlobals(lua_State* L, ScriptGlobalViews globals);
// quorvex_debug_print(text): one Lua log line "quorvex_debug_print: " + text.
void registerDebugPrint(const Myr::RefType& ref, lua_State* L);
void registerDebugPrint(const SharedRef& ref, lua_State* L);
// Leaves at stack index 1 the message handler that records the traceback of an
// error in the global quorvex_debug_traceback. The stack must be empty. It is
// made under protection: gives 0, or the Lua status of a memory failure with
// the stack left empty.
int installTracebackHandler(lua_State* L);

struct ScriptFailure {
    std::string message;
    std::string traceback;  // empty for a load failure
    bool operator==(const ScriptFailure&) const = default;
    // The message and the traceback as console lines show them, each cut
    // (both were masked when the run failed).
    std::string consoleText() const;
};
// One entry per returned value: its whole text (zero bytes kept) for a string
// or number, else absent.
using ScriptValues = std::vector<std::optional<std::string>>;
using ScriptRunResult = std::variant<ScriptFailure, ScriptValues>;

// The code of one run: the script text, or the binary chunk an earlier run
// compiled from the same text, loaded instead of compiling it again. With
// keepChunk set, a text that compiles leaves its binary chunk in chunk.
struct ScriptCode {
    std::string text;
    std::shared_ptr<const std::string> chunk;
    bool keepChunk = false;
};

// Loads the code (a text up to its first zero byte) and runs it under the
// handler at index 1, reports a failure on the console, collects the results
// and closes the state. The path only names the script in failure messages.
// Nothing the script left behind runs outside protection, and nothing after
// the run allocates in Lua (the script may have left its memory full): the
// collector stays stopped from the end of the protected run until the state
// is closed, whose finalisers run under the library's protection; numbers are
// turned into text on the host, and the traceback global's name was made
// before the run. A memory failure of Lua closes the state before its fixed
// failure texts are built; a std::bad_alloc of the host leaves with the state
// closed.
ScriptRunResult runProtectedChunk(LuaModded::LuaState state, const std::string& scriptPath,
                                  const std::string& code);
ScriptRunResult runProtectedChunk(LuaModded::LuaState state, const std::string& scriptPath, ScriptCode& code);

// The run failure of a memory failure, with fixed texts and its console lines,
// for a std::bad_alloc that ended a run.
ScriptFailure outOfMemoryFailure(const std::string& scriptPath);

// The failure of a run whose set-up under protection (libraries, functions,
// globals, handler) ended with the Lua status: closes the state, then gives
// the run failure of outOfMemoryFailure for a memory failure and raises for
// any other status.
ScriptFailure setUpFailure(LuaModded::LuaState& state, int status, const std::string& scriptPath);

// The last stage of a script run, on a state whose functions are registered:
// the globals, quorvex_debug_print and the traceback handler, made under
// protection (a memory failure there is the run failure of setUpFailure), then
// the protected run. The state is closed on every path, also when a step
// before the run fails.
ScriptRunResult finishScriptRun(const Myr::RefType& ref, LuaModded::LuaState state,
                                const std::string& scriptPath, const ScriptGlobals& globals,
                                const std::string& code);
ScriptRunResult finishScriptRun(const SharedRef& ref, LuaModded::LuaState state,
                                const std::string& scriptPath, ScriptGlobalViews globals,
                                ScriptCode& code);

// ---- page submission ----------------------------------------------------------

// submit_page(method, address [, parameter table]) of a run bound to the
// handle: "GET" or "POST" of the address's path down the request's page road
// (the handle's processPage); gives the page text and the final address. The
// address and the form texts are read whole: one with a zero byte is refused.
RawFunction submitPageFunction(const Myr::RefType& ref);

// ---- script kinds --------------------------------------------------------------

enum class ScriptKind { Automate, Intercept, Printer, Process, Whenever };
// The kind of one of the five words "automate", "intercept", "printer",
// "process", "whenever"; nothing for any other text.
std::optional<ScriptKind> scriptKindFromName(const std::string& word);
std::string scriptKindName(ScriptKind kind);

// Registers the functions of the kind's own set on the run's state, each bound
// to the handle: "automate" and "intercept" get set_state, get_state,
// can_read_state, submit_page, parse_table_string, get_recipes; "process"
// set_state, get_state, reset_fight_state, get_recipes, can_read_state,
// parse_table_string; "printer" the same without set_state; "whenever" (the
// chat script) get_character_name, get_player_id, set_chat_state,
// get_chat_state, parse_table_string.
void registerKindFunctions(const Myr::RefType& ref, lua_State* L, ScriptKind kind);
void registerKindFunctions(const SharedRef& ref, lua_State* L, ScriptKind kind);

// get_current_quorvex_version and get_latest_quorvex_version, which every
// script receives.
void registerVersionFunctions(lua_State* L);

// ---- chat functions --------------------------------------------------------------

// The character's chat state lives in "chat-" + name + ".state" in the state
// directory; a missing file reads as empty. A request without a character
// name, or with one that cannot name a file, fails.
std::string get_character_name(const Myr::RefType& ref);
std::string get_chat_state(const Myr::RefType& ref, const std::string& key);
void set_chat_state(const Myr::RefType& ref, const std::string& key, const std::string& value);
// The player's id in decimal, or "-1" when the whois reply does not link
// exactly one player.
std::string get_player_id(const Myr::RefType& ref, const std::string& playerName);

}  // namespace Lua
