#include "Lua.hpp"

#include <cstdio>
#include <mutex>
#include <new>
#include <utility>

#include "HardcodedGameStuff.hpp"
#include "Logging.hpp"
#include "Myr/Command.hpp"
#include "Myr/Connection.hpp"
#include "Myr/Console.hpp"
#include "Myr/Failure.hpp"
#include "Myr/Info.hpp"
#include "Myr/Json.hpp"
#include "Myr/Mask.hpp"
#include "Myr/PrintedValue.hpp"
#include "Myr/Util.hpp"
#include "State.hpp"

using namespace LuaModded;

namespace Myr {

namespace {

const std::string* firstField(const ItemRecord& record, const std::string& name) {
    for (const auto& [k, v] : record)
        if (k == name) return &v;
    return nullptr;
}

}  // namespace

ItemTables::ItemTables(std::string fileText) {
    records_ = Lazy<std::vector<ItemRecord>>([text = std::move(fileText)] {
        auto records = maybeRead<std::vector<ItemRecord>>(text);
        if (!records) throw UserError("cache/data/items does not hold a list of item records");
        return std::move(*records);
    });
    idIndex_ = Lazy<std::map<std::int64_t, ItemRecord>>([records = records_] {
        std::map<std::int64_t, ItemRecord> index;
        for (const auto& record : records.get()) {
            const std::string* id = firstField(record, "id");
            std::optional<std::int64_t> n = id ? maybeRead<std::int64_t>(*id) : std::nullopt;
            if (!n) throw UserError("item record without a usable id: " + printValue(record));
            index[*n] = record;
        }
        return index;
    });
    nameIndex_ = Lazy<std::map<std::string, ItemRecord>>([records = records_] {
        std::map<std::string, ItemRecord> index;
        for (const auto& record : records.get()) {
            const std::string* name = firstField(record, "name");
            if (!name) throw UserError("item record without a name: " + printValue(record));
            index[*name] = record;
        }
        return index;
    });
}

std::optional<ItemRecord> ItemTables::byId(std::int64_t id) const {
    const auto& index = idIndex_.get();
    auto it = index.find(id);
    if (it == index.end()) return std::nullopt;
    return it->second;
}

std::optional<ItemRecord> ItemTables::byName(const std::string& name) const {
    const auto& index = nameIndex_.get();
    auto it = index.find(name);
    if (it == index.end()) return std::nullopt;
    return it->second;
}

}  // namespace Myr

namespace Lua {

namespace {

void logLine(const Myr::RefType& ref, const std::string& line) {
    lua_log_line(ref, line, [] {});
}

}  // namespace

// ---- state functions ------------------------------------------------------------

std::string can_read_state(const Myr::RefType& ref) { return Myr::haveState(ref) ? "yes" : "no"; }

std::string get_state(const Myr::RefType& ref, const std::string& set, const std::string& key) {
    if (!Myr::haveState(ref))
        throw Myr::UserError("Error: Trying to get state \"" + key + "\" before state is available.");
    std::optional<std::string> value;
    if (set == "fight")
        value = getState(*ref.state(), "day", "fight." + key);
    else if (set == "character" || set == "ascension" || set == "day" || set == "session")
        value = getState(*ref.state(), set, key);
    else
        throw Myr::UserError("cannot read stateset " + Myr::printValue(set));
    return value.value_or("");
}

void set_state(const Myr::RefType& ref, const std::string& set, const std::string& key,
               const std::string& value) {
    if (!Myr::haveState(ref))
        throw Myr::UserError("Error: Trying to set state \"" + key + "\" before state is available.");
    std::string targetSet = set;
    std::string targetKey = key;
    if (set == "fight") {
        targetSet = "day";
        targetKey = "fight." + key;
    } else if (set != "ascension" && set != "day" && set != "session") {
        throw Myr::UserError("cannot write to stateset " + Myr::printValue(set));
    }
    // An empty value removes the key: scripts never store empty values.
    if (value.empty())
        unsetState(*ref.state(), targetSet, targetKey);
    else
        setState(*ref.state(), targetSet, targetKey, value);
}

void reset_fight_state(const Myr::RefType& ref) { resetFightState(*ref.state()); }

// ---- printed pair lists as Lua source ----------------------------------------

std::string parse_table_string(const std::string& printedPairs) {
    // A Lua string holds bytes: a character above 255 becomes its low byte.
    auto pairs = Myr::maybeReadLowBytes<std::vector<std::pair<std::string, std::string>>>(printedPairs);
    if (!pairs) {
        Myr::consoleLine("parse_table_string error: " + Myr::maskedForLog(Myr::printValue(printedPairs)));
        return "";
    }
    std::string entries;
    std::size_t i = 0;
    for (const auto& [key, value] : *pairs) {
        if (i > 0) entries += ", ";
        entries += "[" + std::to_string(++i) + "] = { key = " + Myr::luaStringLiteral(key) +
                   ", value = " + Myr::luaStringLiteral(value) + " }";
    }
    return "return { " + entries + " }";
}

// ---- Lua tables for script data ---------------------------------------------

void pushTextArray(lua_State* L, const std::vector<std::string>& texts) {
    newtable(L);
    lua_Integer i = 0;
    for (const auto& text : texts) {
        pushinteger(L, ++i);
        pushstring(L, text);
        settable(L, -3);
    }
}

void pushTextMap(lua_State* L, const std::vector<std::pair<std::string, std::string>>& pairs) {
    newtable(L);
    for (const auto& [key, value] : pairs) {
        pushstring(L, key);
        pushstring(L, value);
        settable(L, -3);
    }
}

void pushJsonValue(lua_State* L, const Myr::Json& value) {
    using Kind = Myr::Json::Kind;
    // A table, a key and the value being built per level of nesting.
    if (!checkstack(L, 3)) throw Myr::UserError("JSON value nested too deeply for a Lua table");
    switch (value.kind()) {
        case Kind::Null:
            pushnil(L);
            break;
        case Kind::Bool:
            pushboolean(L, value.asBool());
            break;
        case Kind::Number:
            pushnumber(L, value.asDouble());
            break;
        case Kind::String:
            pushstring(L, value.asText());
            break;
        case Kind::Array: {
            newtable(L);
            lua_Integer i = 0;
            for (const auto& item : value.asArray()) {
                pushinteger(L, ++i);
                pushJsonValue(L, item);
                settable(L, -3);
            }
            break;
        }
        case Kind::Object:
            newtable(L);
            for (const auto& member : value.asObject()) {
                pushstring(L, member.name);
                pushJsonValue(L, member.value);
                settable(L, -3);
            }
            break;
    }
}

Myr::FormPairs readParamsTable(lua_State* L, int index) {
    Myr::FormPairs pairs;
    for (lua_Integer i = 1;; ++i) {
        pushinteger(L, i);
        gettable(L, index);
        const LuaValueType kind = type(L, -1);
        if (kind == LuaValueType::TNIL) return pairs;
        if (kind != LuaValueType::TTABLE) throw Myr::UserError("Wrong types for params table");
        const int element = gettop(L);
        std::optional<std::string> key, value;
        pushnil(L);
        while (next(L, element)) {
            const LuaValueType k = type(L, -2);
            const LuaValueType v = type(L, -1);
            if (k != LuaValueType::TSTRING || v != LuaValueType::TSTRING)
                throw Myr::UserError("Table keys/values are not strings: " + pairText(k, v));
            // The field's name ends at a zero byte; its text is form data and
            // keeps every byte.
            const std::string name = tostring(L, -2).value_or("");
            const std::string text = tolstring(L, -1).value_or("");
            if (name == "key" && !key) key = text;
            if (name == "value" && !value) value = text;
            pop(L, 1);
        }
        if (!key || !value) throw Myr::UserError("key or value missing from param table");
        pop(L, 1);
        pairs.emplace_back(std::move(*key), std::move(*value));
    }
}

// ---- item tables and recipes -------------------------------------------------

std::shared_ptr<Myr::ItemTables> loadItemTables(const Myr::RefType& ref) {
    // The main and chat workers of a session may both get here first: the cell
    // is filled under its lock, so the file is read and indexed once.
    std::shared_ptr<Myr::ItemTables> tables;
    ref.sessionData()->itemsCache.update([&](std::shared_ptr<Myr::ItemTables>& cell) {
        if (!cell) cell = std::make_shared<Myr::ItemTables>(Myr::readTextFile("cache/data/items"));
        tables = cell;
    });
    return tables;
}

std::string get_recipes(const Myr::RefType& ref) {
    return lua_log_line(ref, "get_recipes", [] { return Myr::readTextFile("cache/data/recipes"); });
}

// ---- raw host functions and protected runs ----------------------------------

int detail::rawFunctionFailure(lua_State* L, const std::exception& e) {
    // The script gets the text as raised; the console line hides the
    // request's passwords.
    const std::string text = Myr::failureText(e);
    Myr::consoleLine("lua error: " + Myr::maskedForLog(text));
    pushstring(L, text);
    return -1;
}

void detail::logRawFunctionRun(const Myr::RefType& ref, std::string_view name) {
    std::string line = "runluafunction ";
    line += name;
    logLine(ref, line);
}

RawFunction runluafunction(const Myr::RefType& ref, const std::string& name, RawFunction f) {
    return [ref, name, f = std::move(f)](lua_State* L) -> int { return runLoggedRaw(ref, name, L, f); };
}

void registerRawFunction(const Myr::RefType& ref, lua_State* L, const std::string& name,
                         RawFunction f) {
    pushHostFunction(L, runluafunction(ref, name, std::move(f)));
    setglobal(L, name);
}

void setScriptGlobals(lua_State* L, const ScriptGlobals& globals) {
    for (const auto& [name, value] : globals) {
        pushstring(L, value);
        setglobal(L, name);
    }
}

std::vector<ScriptGlobalView> globalViews(const ScriptGlobals& globals) {
    std::vector<ScriptGlobalView> views;
    views.reserve(globals.size());
    for (const auto& [name, value] : globals) views.push_back({name, value});
    return views;
}

void setScriptGlobals(lua_State* L, ScriptGlobalViews globals) {
    for (const auto& [name, value] : globals) {
        lua_pushlstring(L, value.data(), value.size());
        lua_setfield(L, LUA_GLOBALSINDEX, name.data());
    }
}

void registerDebugPrint(const Myr::RefType& ref, lua_State* L) {
    registerDebugPrint(std::make_shared<const Myr::RefType>(ref), L);
}

void registerDebugPrint(const SharedRef& ref, lua_State* L) {
    registerHostFunction<SigAction1>(L, "quorvex_debug_print", [ref](const std::string& text) {
        logLine(*ref, "quorvex_debug_print: " + text);
    });
}

namespace {

// The message handler: stores the traceback from the level of the failing
// function ("", 2 to the traceback function of the debug library, taken when
// the handler was made) in the global quorvex_debug_traceback of the globals
// table it was made under, assigned as a script would, and gives the error
// value back.
int tracebackHandler(lua_State* L) {
    lua_settop(L, 1);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_pushliteral(L, "");
    lua_pushinteger(L, 2);
    lua_call(L, 2, 1);
    lua_setfield(L, LUA_ENVIRONINDEX, "quorvex_debug_traceback");
    return 1;
}

// Run protected: reading debug.traceback may fail on a state whose globals
// were changed, which then leaves the error value where the handler goes.
int makeTracebackHandler(lua_State* L) {
    lua_getfield(L, LUA_GLOBALSINDEX, "debug");
    lua_getfield(L, -1, "traceback");
    lua_pushcclosure(L, tracebackHandler, 1);
    return 1;
}

// Registry keys of what the host reads once the script has run, made before
// it: the message handler, until it is on the stack, and the name of the
// traceback global (pushing the name after the run would allocate it).
char handlerKey;
char tracebackNameKey;

// Run protected: the handler and the global's name, kept in the registry.
void makeTracebackEntries(lua_State* L) {
    lua_pushlightuserdata(L, &tracebackNameKey);
    lua_pushliteral(L, "quorvex_debug_traceback");
    lua_rawset(L, LUA_REGISTRYINDEX);
    lua_pushlightuserdata(L, &handlerKey);
    lua_pushcclosure(L, makeTracebackHandler, 0);
    pcall(L, 0, 1, 0);
    lua_rawset(L, LUA_REGISTRYINDEX);
}

// Pushes a value kept in the registry under the key; allocates nothing.
void pushKept(lua_State* L, char* key) {
    lua_pushlightuserdata(L, key);
    lua_rawget(L, LUA_REGISTRYINDEX);
}

}  // namespace

int installTracebackHandler(lua_State* L) {
    const int status = protectedSteps(L, makeTracebackEntries);
    if (status == 0) pushKept(L, &handlerKey);
    return status;
}

namespace {

// The text of the value at the index up to its first zero byte, read without
// metamethods and without allocating in Lua; a value that has none (a table
// raised as an error, a traceback never written) is named by its kind instead.
std::string textOrStandIn(lua_State* L, int index, const char* missing) {
    if (auto text = hostText(L, index)) return text->substr(0, text->find('\0'));
    const LuaValueType kind = type(L, index);
    if (kind == LuaValueType::TNIL || kind == LuaValueType::TNONE) return missing;
    return "(a " + typeName(L, kind) + " value without text)";
}

// Told once the state is closed, without reading it: its garbage may still
// fill the memory that the texts would need. A negative top is not known.
ScriptFailure memoryFailure(const std::string& scriptPath, bool loading, int top) {
    static const std::string noMemory = "not enough memory";
    const std::string stage = loading ? "luaload error" : "lua error";
    Myr::consoleLine(stage + "!");
    if (top >= 0) Myr::consoleLine(stage + ", top = " + std::to_string(top));
    Myr::consoleLine(stage + ": " + noMemory);
    if (loading)
        return ScriptFailure{"error " + std::to_string(LUA_ERRMEM) + " loading code (" + scriptPath + "):\n" + noMemory,
                             ""};
    Myr::consoleLine("traceback: (no traceback)");
    return ScriptFailure{"error running code (" + scriptPath + "):\n" + noMemory, "(no traceback)"};
}

// Host memory held while a script runs and given back before its results are
// copied out of its state: a script may leave the process's memory full (under
// an address-space limit), and its values, its error text and its traceback
// must still fit until the state is closed.
class HostReserve {
public:
    HostReserve() : block_(::operator new(kBytes, std::nothrow)) {}
    ~HostReserve() { release(); }
    HostReserve(const HostReserve&) = delete;
    HostReserve& operator=(const HostReserve&) = delete;
    void release() { ::operator delete(std::exchange(block_, nullptr)); }

private:
    static constexpr std::size_t kBytes = 64 * 1024;
    void* block_;
};

// Compiles the text, or loads the chunk kept from an earlier compile of it;
// a text that compiles leaves its chunk in code when asked to. A chunk the
// host has no memory for is not kept, and the run goes on.
int loadScriptCode(lua_State* L, const std::string& scriptPath, ScriptCode& code) {
    if (code.chunk) return load(L, *code.chunk, "=" + scriptPath);
    const int status = loadstring(L, code.text);
    if (status == 0 && code.keepChunk) {
        try {
            code.chunk = std::make_shared<const std::string>(dump(L));
        } catch (const std::bad_alloc&) {
            code.chunk = nullptr;
        }
    }
    return status;
}

}  // namespace

std::string ScriptFailure::consoleText() const { return Myr::cutForLog(message) + "\n" + Myr::cutForLog(traceback); }

ScriptFailure outOfMemoryFailure(const std::string& scriptPath) { return memoryFailure(scriptPath, false, -1); }

ScriptFailure setUpFailure(LuaState& state, int status, const std::string& scriptPath) {
    state.close();
    if (status != LUA_ERRMEM)
        throw Myr::Failure("the set-up of the run of " + scriptPath + " failed with Lua status " +
                           std::to_string(status));
    return outOfMemoryFailure(scriptPath);
}

ScriptRunResult runProtectedChunk(LuaState state, const std::string& scriptPath, const std::string& code) {
    ScriptCode source{code, nullptr, false};
    return runProtectedChunk(std::move(state), scriptPath, source);
}

ScriptRunResult runProtectedChunk(LuaState state, const std::string& scriptPath, ScriptCode& code) {
    lua_State* L = state.get();
    ScriptRunResult result;
    HostReserve reserve;
    const int loadStatus = loadScriptCode(L, scriptPath, code);
    const int status = loadStatus != 0 ? loadStatus : pcall(L, 0, MULTRET, 1);
    reserve.release();
    // From here to lua_close no collection step may run: it could call a
    // finaliser of the script outside protection, whose error would end the
    // process. lua_close runs the finalisers under its own protection.
    gc(L, GCCONTROL::GCSTOP, 0);
    if (status == LUA_ERRMEM) {
        const int top = gettop(L);
        state.close();
        return memoryFailure(scriptPath, loadStatus != 0, top);
    }
    if (loadStatus != 0) {
        Myr::consoleLine("luaload error!");
        Myr::consoleLine("luaload error, top = " + std::to_string(gettop(L)));
        const std::string message = Myr::maskServedRequestSecrets(textOrStandIn(L, -1, "(no error message)"));
        Myr::consoleLine("luaload error: " + Myr::cutForLog(message));
        result = ScriptFailure{"error " + std::to_string(status) + " loading code (" + scriptPath +
                                   "):\n" + message,
                               ""};
    } else if (status != 0) {
        Myr::consoleLine("lua error!");
        Myr::consoleLine("lua error, top = " + std::to_string(gettop(L)));
        // The message and the traceback may quote the request (its params):
        // they are shown with its passwords masked.
        const std::string message = Myr::maskServedRequestSecrets(textOrStandIn(L, -1, "(no error message)"));
        Myr::consoleLine("lua error: " + Myr::cutForLog(message));
        // A raw read of the name made before the run: a script may have left
        // the globals table with metamethods that raise, and nothing here
        // runs under protection.
        pushKept(L, &tracebackNameKey);
        lua_rawget(L, LUA_GLOBALSINDEX);
        const std::string traceback = Myr::maskServedRequestSecrets(textOrStandIn(L, -1, "(no traceback)"));
        Myr::consoleLine("traceback: " + Myr::cutForLog(traceback));
        result = ScriptFailure{"error running code (" + scriptPath + "):\n" + message, traceback};
    } else {
        ScriptValues values;
        const int top = gettop(L);
        for (int i = 2; i <= top; ++i) values.push_back(hostText(L, i));
        result = std::move(values);
    }
    state.close();
    return result;
}

ScriptRunResult finishScriptRun(const Myr::RefType& ref, LuaState state,
                                const std::string& scriptPath, const ScriptGlobals& globals,
                                const std::string& code) {
    ScriptCode source{code, nullptr, false};
    return finishScriptRun(std::make_shared<const Myr::RefType>(ref), std::move(state), scriptPath,
                           globalViews(globals), source);
}

ScriptRunResult finishScriptRun(const SharedRef& ref, LuaState state, const std::string& scriptPath,
                                ScriptGlobalViews globals, ScriptCode& code) {
    lua_State* L = state.get();
    int status = protectedSteps(L, [&](lua_State* S) {
        setScriptGlobals(S, globals);
        registerDebugPrint(ref, S);
    });
    if (status == 0) status = installTracebackHandler(L);
    if (status != 0) return setUpFailure(state, status, scriptPath);
    return runProtectedChunk(std::move(state), scriptPath, code);
}

// ---- page submission ----------------------------------------------------------

namespace {

std::pair<std::string, Myr::Uri> submitPage(const Myr::RefType& ref, const std::string& method,
                                            const std::string& address,
                                            const std::optional<Myr::FormPairs>& params) {
    const auto uri = Myr::Uri::parseReference(address);
    if (!uri) throw Myr::UserError("submit_page error: unknown url " + Myr::printValue(address));
    // Only the path is used: scheme, host and fragment are dropped, and a query
    // would be lost, so an address with one is refused.
    if (uri->path.empty() || uri->path[0] != '/' || !uri->query.empty())
        throw Myr::UserError("submit_page error: unknown url " + uri->toString());
    if (method == "GET") {
        if (!params) return Myr::getPage(uri->path, ref);
        const std::string built = Myr::escapeBrackets(uri->path + "?" + Myr::formEncode(*params));
        const auto target = Myr::Uri::parseReference(built);
        if (!target)
            throw Myr::UserError("submit_page error: uri " + Myr::printValue(built) + " not recognized.");
        return Myr::getPage(target->toString(), ref);
    }
    if (method == "POST") {
        if (!params)
            throw Myr::UserError("submit_page error: parameters " + Myr::printValue(params) +
                                 " not recognized.");
        return Myr::postPage(uri->path, *params, ref);
    }
    throw Myr::UserError("submit_page error: unknown method " + Myr::printValue(method) +
                         ", should be GET or POST");
}

// submit_page itself, for the wrapper of raw functions.
int submitPageCall(const Myr::RefType& ref, lua_State* L) {
    logLine(ref, "> submit_page_func");
    if (gettop(L) < 2) throw Myr::UserError("Not enough parameters to submit_page");
    const auto method = peekValue<std::string>(L, 1);
    // Whole, so that an address with a zero byte is refused, not cut short.
    const auto address = tolstring(L, 2);
    if (!method || !address) throw Myr::UserError("Wrong parameters to submit_page");
    std::optional<Myr::FormPairs> params;
    if (gettop(L) >= 3 && !isnil(L, 3)) {
        if (!istable(L, 3)) throw Myr::UserError("submit_page parameter 3 is not a table");
        params = readParamsTable(L, 3);
    }
    auto [text, finalUri] = lua_log_line(
        ref, "submit_page", [&] { return submitPage(ref, *method, *address, params); });
    const std::string finalText = finalUri.toString();
    pushstring(L, text);
    pushstring(L, finalText);
    logLine(ref, "< submit_page_func " + Myr::loggedAddress(finalUri));
    return 2;
}

}  // namespace

RawFunction submitPageFunction(const Myr::RefType& ref) {
    return [ref](lua_State* L) { return submitPageCall(ref, L); };
}

// ---- script kinds --------------------------------------------------------------

std::optional<ScriptKind> scriptKindFromName(const std::string& word) {
    if (word == "automate") return ScriptKind::Automate;
    if (word == "intercept") return ScriptKind::Intercept;
    if (word == "printer") return ScriptKind::Printer;
    if (word == "process") return ScriptKind::Process;
    if (word == "whenever") return ScriptKind::Whenever;
    return std::nullopt;
}

std::string scriptKindName(ScriptKind kind) {
    switch (kind) {
        case ScriptKind::Automate: return "automate";
        case ScriptKind::Intercept: return "intercept";
        case ScriptKind::Printer: return "printer";
        case ScriptKind::Process: return "process";
        case ScriptKind::Whenever: return "whenever";
    }
    throw Myr::Failure("unknown script kind");
}

namespace {

void registerSetState(const SharedRef& ref, lua_State* L) {
    registerHostFunction<SigAction3>(
        L, "set_state", [ref](const std::string& set, const std::string& key, const std::string& value) {
            set_state(*ref, set, key, value);
        });
}
void registerGetState(const SharedRef& ref, lua_State* L) {
    registerHostFunction<SigText2>(L, "get_state", [ref](const std::string& set, const std::string& key) {
        return get_state(*ref, set, key);
    });
}
void registerCanReadState(const SharedRef& ref, lua_State* L) {
    registerHostFunction<SigText0>(L, "can_read_state", [ref] { return can_read_state(*ref); });
}
void registerResetFightState(const SharedRef& ref, lua_State* L) {
    registerHostFunction<SigAction0>(L, "reset_fight_state", [ref] { reset_fight_state(*ref); });
}
void registerGetRecipes(const SharedRef& ref, lua_State* L) {
    registerHostFunction<SigText0>(L, "get_recipes", [ref] { return get_recipes(*ref); });
}
void registerParseTableString(lua_State* L) {
    registerHostFunction<SigText1>(L, "parse_table_string",
                                   [](const std::string& text) { return parse_table_string(text); });
}

}  // namespace

void registerKindFunctions(const Myr::RefType& ref, lua_State* L, ScriptKind kind) {
    registerKindFunctions(std::make_shared<const Myr::RefType>(ref), L, kind);
}

void registerKindFunctions(const SharedRef& ref, lua_State* L, ScriptKind kind) {
    switch (kind) {
        case ScriptKind::Automate:
        case ScriptKind::Intercept:
            registerSetState(ref, L);
            registerGetState(ref, L);
            registerCanReadState(ref, L);
            registerBoundFunction(ref, L, "submit_page", submitPageCall);
            registerParseTableString(L);
            registerGetRecipes(ref, L);
            return;
        case ScriptKind::Process:
            // A process script has what a printer has, and set_state.
            registerSetState(ref, L);
            [[fallthrough]];
        case ScriptKind::Printer:
            registerGetState(ref, L);
            registerResetFightState(ref, L);
            registerGetRecipes(ref, L);
            registerCanReadState(ref, L);
            registerParseTableString(L);
            return;
        case ScriptKind::Whenever:
            registerHostFunction<SigText0>(L, "get_character_name",
                                           [ref] { return get_character_name(*ref); });
            registerHostFunction<SigText1>(L, "get_player_id", [ref](const std::string& name) {
                return get_player_id(*ref, name);
            });
            registerHostFunction<SigAction2>(
                L, "set_chat_state",
                [ref](const std::string& key, const std::string& value) { set_chat_state(*ref, key, value); });
            registerHostFunction<SigText1>(L, "get_chat_state", [ref](const std::string& key) {
                return get_chat_state(*ref, key);
            });
            registerParseTableString(L);
            return;
    }
    throw Myr::Failure("registerKindFunctions: unknown script kind");
}

void registerVersionFunctions(lua_State* L) {
    registerHostFunction<SigText0>(L, "get_current_quorvex_version",
                                   [] { return HardcodedGameStuff::versionTag(); });
    registerHostFunction<SigText0>(L, "get_latest_quorvex_version",
                                   [] { return HardcodedGameStuff::latestVersion(); });
}

// ---- chat functions -------------------------------------------------------------

namespace {

// The character's chat state file. The state store refuses a name that could
// lead out of the state directory before it touches a file.
std::string chatFile(const Myr::RefType& ref) { return chatStateFile(Myr::getCharName(ref)); }

}  // namespace

std::string get_character_name(const Myr::RefType& ref) { return Myr::getCharName(ref); }

std::string get_chat_state(const Myr::RefType& ref, const std::string& key) {
    const auto set = readStateFile(chatFile(ref));
    const auto& map = set.get();
    auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
}

void set_chat_state(const Myr::RefType& ref, const std::string& key, const std::string& value) {
    const std::string file = chatFile(ref);
    Myr::StateMap map = readStateFile(file).get();
    map[key] = value;
    writeStateFile(file, map);
}

std::string get_player_id(const Myr::RefType& ref, const std::string& playerName) {
    const auto id = Myr::getPlayerId(playerName, ref);
    return id ? id->get_str() : "-1";
}

}  // namespace Lua
