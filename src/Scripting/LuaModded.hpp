// The Lua binding: the only code that calls the Lua 5.1 library. It names Lua's
// value kinds and collector commands, wraps the library's operations, moves host
// values across the Lua stack, exposes host functions to scripts as callable
// userdata, calls Lua functions from the host and loads or dumps chunks.
// Used by the script bridge. A Lua state belongs to one thread at a time; the
// binding takes no lock across a Lua call (host functions may run nested runs).
//
// How the script bridge uses it:
//
//   LuaState state;                       // owner: the state is always closed
//   lua_State* L = state.get();
//   openlibs(L);
//
//   // A typed host function: arguments are read left to right by their
//   // StackValue kind (a text also accepts a number); exactly one result is
//   // returned (nil for Unit or void). A failure thrown inside becomes the Lua
//   // error "<failure text>"; a wrong argument gives Lua's
//   // "bad argument #n to '?' (string expected, got nil)".
//   registerHostFunction<LuaSignature<std::string(std::string, std::string)>>(
//       L, "get_state", [&](std::string set, std::string key) { return ...; });
//   registerHostFunction<LuaSignature<void(std::string)>>(L, "log", [](std::string) {});
//
//   // A raw host function works on the stack itself: the script's arguments
//   // start at index 1; return the number of results pushed, or -1 with the
//   // error value on top. A std::exception that escapes is turned into a Lua
//   // error too, with a console line. Catch only std::exception: Lua's own
//   // errors are C++ exceptions of another type (the library is the C++
//   // build) and must pass through to Lua; they unwind host frames with their
//   // destructors, so a raw function may call operations that raise.
//   pushHostFunction(L, [](lua_State* L) { pushstring(L, "a"); pushstring(L, "b"); return 2; });
//   setglobal(L, "pair");
//
//   // Values: pushValue<T>(L, v) / peekValue<T>(L, index) -> std::optional<T>
//   // for std::string, lua_Integer, int, double, bool, lua_CFunction, void*,
//   // lua_State* (the thread) and Unit (nil). A peek never raises; a number
//   // out of the host type's range, or a slot of another kind, reads as absent.
//
//   // Calling Lua: callLuaProcedure(L, "hooks.start", std::string("x"), 5);
//   //              int n = callLuaFunction<int>(L, "count", std::string("a"));
//   // Both throw Myr::UserError with Lua's message when the call fails.
//
//   // Chunks: load(L, text, "chunk name") -> status (0 ok), pushes the function
//   // or the error message; loadstring(L, text) names the chunk by its text.
#pragma once

#include <lua.hpp>

#include <cmath>
#include <cstddef>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "Myr/Failure.hpp"

namespace LuaModded {

// ---------------------------------------------------------------------------
// Value kinds and collector commands

// Lua's value kinds, each carrying the library's type code.
enum class LuaValueType : int {
    TNONE = -1,
    TNIL = 0,
    TBOOLEAN = 1,
    TLIGHTUSERDATA = 2,
    TNUMBER = 3,
    TSTRING = 4,
    TTABLE = 5,
    TFUNCTION = 6,
    TUSERDATA = 7,
    TTHREAD = 8,
};

// Lua's collector commands, each carrying the library's command code.
enum class GCCONTROL : int {
    GCSTOP = 0,
    GCRESTART = 1,
    GCCOLLECT = 2,
    GCCOUNT = 3,
    GCCOUNTB = 4,
    GCSTEP = 5,
    GCSETPAUSE = 6,
    GCSETSTEPMUL = 7,
};

// The kind of a library type code; any code outside -1..8 throws Myr::Failure.
LuaValueType toEnum(int code);
// The library type code of a kind.
int fromEnum(LuaValueType t);
// The kind one code higher / lower; past either end throws as toEnum does.
LuaValueType succ(LuaValueType t);
LuaValueType pred(LuaValueType t);

// The command of a library command code; any code outside 0..7 throws.
GCCONTROL gcControlFromCode(int code);
int gcControlCode(GCCONTROL c);
GCCONTROL succ(GCCONTROL c);
GCCONTROL pred(GCCONTROL c);

// Text forms: the names exactly as declared ("TLIGHTUSERDATA", "GCCOUNTB"),
// and a pair of kinds as "(TNUMBER,TTABLE)".
std::string toText(LuaValueType t);
std::string toText(GCCONTROL c);
std::string pairText(LuaValueType first, LuaValueType second);

// ---------------------------------------------------------------------------
// Lua API operations: one library call each, host types in and out. They catch
// nothing: a Lua error outside a protected call reaches the state's panic
// handler. Text goes in as bytes; names (getfield, setfield, loadstring,
// newmetatable) end at their first zero byte, pushstring keeps every byte.

constexpr int MULTRET = LUA_MULTRET;
constexpr int REGISTRYINDEX = LUA_REGISTRYINDEX;
constexpr int ENVIRONINDEX = LUA_ENVIRONINDEX;
constexpr int GLOBALSINDEX = LUA_GLOBALSINDEX;

// States and libraries. newstate gives null when the library cannot make one.
inline lua_State* newstate() { return luaL_newstate(); }
inline void openlibs(lua_State* L) { luaL_openlibs(L); }
inline void close(lua_State* L) { lua_close(L); }
inline lua_State* newthread(lua_State* L) { return lua_newthread(L); }
inline lua_CFunction atpanic(lua_State* L, lua_CFunction f) { return lua_atpanic(L, f); }

// Stack.
inline int gettop(lua_State* L) { return lua_gettop(L); }
inline void settop(lua_State* L, int index) { lua_settop(L, index); }
inline void pushvalue(lua_State* L, int index) { lua_pushvalue(L, index); }
inline void remove(lua_State* L, int index) { lua_remove(L, index); }
inline void insert(lua_State* L, int index) { lua_insert(L, index); }
inline void replace(lua_State* L, int index) { lua_replace(L, index); }
inline bool checkstack(lua_State* L, int extra) { return lua_checkstack(L, extra) != 0; }
inline void xmove(lua_State* from, lua_State* to, int n) { lua_xmove(from, to, n); }

// Reading values.
inline bool isnumber(lua_State* L, int index) { return lua_isnumber(L, index) != 0; }
inline bool isstring(lua_State* L, int index) { return lua_isstring(L, index) != 0; }
inline bool iscfunction(lua_State* L, int index) { return lua_iscfunction(L, index) != 0; }
inline bool isuserdata(lua_State* L, int index) { return lua_isuserdata(L, index) != 0; }
inline LuaValueType type(lua_State* L, int index) { return toEnum(lua_type(L, index)); }
inline std::string typeName(lua_State* L, LuaValueType t) { return lua_typename(L, fromEnum(t)); }
inline bool equal(lua_State* L, int a, int b) { return lua_equal(L, a, b) != 0; }
inline bool rawequal(lua_State* L, int a, int b) { return lua_rawequal(L, a, b) != 0; }
inline bool lessthan(lua_State* L, int a, int b) { return lua_lessthan(L, a, b) != 0; }
inline lua_Number tonumber(lua_State* L, int index) { return lua_tonumber(L, index); }
inline lua_Integer tointeger(lua_State* L, int index) { return lua_tointeger(L, index); }
inline bool toboolean(lua_State* L, int index) { return lua_toboolean(L, index) != 0; }
inline int objlen(lua_State* L, int index) { return static_cast<int>(lua_objlen(L, index)); }
inline lua_CFunction tocfunction(lua_State* L, int index) { return lua_tocfunction(L, index); }
inline void* touserdata(lua_State* L, int index) { return lua_touserdata(L, index); }
inline lua_State* tothread(lua_State* L, int index) { return lua_tothread(L, index); }
inline const void* topointer(lua_State* L, int index) { return lua_topointer(L, index); }

// Pushing values.
inline void pushnil(lua_State* L) { lua_pushnil(L); }
inline void pushnumber(lua_State* L, lua_Number n) { lua_pushnumber(L, n); }
inline void pushinteger(lua_State* L, lua_Integer n) { lua_pushinteger(L, n); }
inline void pushstring(lua_State* L, const std::string& s) { lua_pushlstring(L, s.data(), s.size()); }
inline void pushcclosure(lua_State* L, lua_CFunction f, int n) { lua_pushcclosure(L, f, n); }
inline void pushboolean(lua_State* L, bool b) { lua_pushboolean(L, b ? 1 : 0); }
inline void pushlightuserdata(lua_State* L, void* p) { lua_pushlightuserdata(L, p); }
// True when L is the main thread of its state.
inline bool pushthread(lua_State* L) { return lua_pushthread(L) != 0; }

// Reading tables.
inline void gettable(lua_State* L, int index) { lua_gettable(L, index); }
inline void getfield(lua_State* L, int index, const std::string& k) { lua_getfield(L, index, k.c_str()); }
inline void rawget(lua_State* L, int index) { lua_rawget(L, index); }
inline void rawgeti(lua_State* L, int index, int n) { lua_rawgeti(L, index, n); }
inline void createtable(lua_State* L, int narr, int nrec) { lua_createtable(L, narr, nrec); }
inline void* newuserdata(lua_State* L, int size) { return lua_newuserdata(L, static_cast<std::size_t>(size)); }
inline bool getmetatable(lua_State* L, int index) { return lua_getmetatable(L, index) != 0; }
inline void getfenv(lua_State* L, int index) { lua_getfenv(L, index); }

// Writing tables.
inline void settable(lua_State* L, int index) { lua_settable(L, index); }
inline void setfield(lua_State* L, int index, const std::string& k) { lua_setfield(L, index, k.c_str()); }
inline void rawset(lua_State* L, int index) { lua_rawset(L, index); }
inline void rawseti(lua_State* L, int index, int n) { lua_rawseti(L, index, n); }
inline void setmetatable(lua_State* L, int index) { lua_setmetatable(L, index); }
inline int setfenv(lua_State* L, int index) { return lua_setfenv(L, index); }

// Loading and calling. Status codes are the library's (0 success, 2 runtime
// error, 3 syntax error, 4 memory error, 5 error in the message handler).
inline int loadstring(lua_State* L, const std::string& code) { return luaL_loadstring(L, code.c_str()); }
inline int pcall(lua_State* L, int nargs, int nresults, int handler) { return lua_pcall(L, nargs, nresults, handler); }
inline int cpcall(lua_State* L, lua_CFunction f, void* ud) { return lua_cpcall(L, f, ud); }

// Coroutines.
inline int resume(lua_State* co, int nargs) { return lua_resume(co, nargs); }
inline int yield(lua_State* L, int nresults) { return lua_yield(L, nresults); }
inline int status(lua_State* L) { return lua_status(L); }

// Collector.
inline int gc(lua_State* L, GCCONTROL what, int data) { return lua_gc(L, gcControlCode(what), data); }

// Other. getupvalue/setupvalue give the upvalue's name, absent when the
// function has no such upvalue.
inline bool next(lua_State* L, int index) { return lua_next(L, index) != 0; }
inline void concat(lua_State* L, int n) { lua_concat(L, n); }
std::optional<std::string> getupvalue(lua_State* L, int funcindex, int n);
std::optional<std::string> setupvalue(lua_State* L, int funcindex, int n);
inline int newmetatable(lua_State* L, const std::string& name) { return luaL_newmetatable(L, name.c_str()); }

namespace detail {
struct StateOwner;
}

// Owner of a Lua state: creates it with its own allocator (the system's, with
// a count of the state's bytes) and the auxiliary library's panic message, and
// closes it when it goes (or at close(), which runs the finalisers of the
// state's objects under the library's protection). It knows every host
// function pushed into its state and releases, once the state is closed, the
// ones whose __gc never ran (a script can remove __gc from the shared
// metatable). Move-only.
class LuaState {
public:
    // Throws std::bad_alloc when the library cannot create a state (it fails
    // only for want of memory).
    LuaState();
    ~LuaState();
    LuaState(LuaState&& other) noexcept;
    LuaState& operator=(LuaState&& other) noexcept;
    LuaState(const LuaState&) = delete;
    LuaState& operator=(const LuaState&) = delete;

    lua_State* get() const { return L_; }
    operator lua_State*() const { return L_; }  // NOLINT: used where a handle is expected
    void close();                               // idempotent

    // From now on an allocation that would take the state above this many
    // bytes fails as the library's memory errors do (tests of memory failures).
    void limitMemory(std::size_t bytes);
    // The limit every state made from now on starts with, on any thread (tests
    // of memory failures on the roads that make their own states); the
    // largest std::size_t lifts it.
    static void limitMemoryOfNewStates(std::size_t bytes);

private:
    lua_State* L_;
    std::unique_ptr<detail::StateOwner> owner_;
};

// ---------------------------------------------------------------------------
// Stack convenience operations

inline void pop(lua_State* L, int n) { lua_settop(L, -n - 1); }
inline void newtable(lua_State* L) { lua_createtable(L, 0, 0); }
inline void pushcfunction(lua_State* L, lua_CFunction f) { lua_pushcclosure(L, f, 0); }
inline void getglobal(lua_State* L, const std::string& name) { lua_getfield(L, LUA_GLOBALSINDEX, name.c_str()); }
inline void setglobal(lua_State* L, const std::string& name) { lua_setfield(L, LUA_GLOBALSINDEX, name.c_str()); }
// Pushes the global without running metamethods of the globals table: for
// globals the host set itself. The name becomes a Lua string, which may
// allocate: outside a protected call, read with a name made beforehand.
inline void rawgetglobal(lua_State* L, const std::string& name) {
    lua_pushstring(L, name.c_str());
    lua_rawget(L, LUA_GLOBALSINDEX);
}
inline void registerFunction(lua_State* L, const std::string& name, lua_CFunction f) {
    pushcfunction(L, f);
    setglobal(L, name);
}
constexpr int upvalueindex(int i) { return LUA_GLOBALSINDEX - i; }
// Runs the function below the nargs arguments in protected mode, no handler.
inline int call(lua_State* L, int nargs, int nresults) { return lua_pcall(L, nargs, nresults, 0); }
// The text of a string or number slot (up to its first zero byte; a number
// slot becomes a string); absent for any other slot. For names and keys.
std::optional<std::string> tostring(lua_State* L, int index);
// The same with every byte of the string, zero bytes included: for the texts
// that carry a page or a body out of Lua.
std::optional<std::string> tolstring(lua_State* L, int index);
// A number's text as Lua 5.1 writes it (LUA_NUMBER_FMT, "%.14g"), made on the
// host: the text tostring gives in Lua.
std::string numberText(lua_Number n);
// The whole text of a string slot, or of a number slot as numberText makes it;
// absent for any other slot. Unlike tostring and tolstring it allocates nothing
// inside Lua and leaves the slot as it is, so it may read a state outside any
// protected call, also one whose script has filled its memory.
std::optional<std::string> hostText(lua_State* L, int index);
inline bool isnil(lua_State* L, int index) { return lua_type(L, index) == LUA_TNIL; }
inline bool isboolean(lua_State* L, int index) { return lua_type(L, index) == LUA_TBOOLEAN; }
inline bool islightuserdata(lua_State* L, int index) { return lua_type(L, index) == LUA_TLIGHTUSERDATA; }
inline bool istable(lua_State* L, int index) { return lua_type(L, index) == LUA_TTABLE; }
inline bool isfunction(lua_State* L, int index) { return lua_type(L, index) == LUA_TFUNCTION; }
inline bool isthread(lua_State* L, int index) { return lua_type(L, index) == LUA_TTHREAD; }

namespace detail {
// Carries protectedSteps' work and what it threw across lua_cpcall.
template <typename F>
struct ProtectedSteps {
    F* steps;
    std::exception_ptr failure;
    static int run(lua_State* L) {
        auto* self = static_cast<ProtectedSteps*>(lua_touserdata(L, 1));
        lua_settop(L, 0);
        try {
            (*self->steps)(L);
        } catch (const std::exception&) {
            self->failure = std::current_exception();
        }
        return 0;
    }
};
}  // namespace detail

// Runs f(L) under lua_cpcall, on an empty stack of its own, so that every
// allocation Lua makes for it is protected: a memory failure there is the
// status LUA_ERRMEM (4), never a panic. A std::exception thrown by f is carried
// past Lua's frames and raised again here; Lua's own errors end f as the
// call's status. Gives that status (0 when f returned); the stack is left as it
// was, so what f built must be kept in the state (a global, the registry).
template <typename F>
int protectedSteps(lua_State* L, F&& f) {
    const int top = lua_gettop(L);
    detail::ProtectedSteps<std::remove_reference_t<F>> steps{&f, nullptr};
    const int status = lua_cpcall(L, &decltype(steps)::run, &steps);
    lua_settop(L, top);
    if (steps.failure) std::rethrow_exception(steps.failure);
    return status;
}

// ---------------------------------------------------------------------------
// Stack values: push one host value, peek a slot as a host value (never
// raises, never pops), and the Lua kind such values have.

// The host value that stands for no value; pushed as nil, read only from nil.
struct Unit {
    bool operator==(const Unit&) const = default;
};

template <typename T>
struct StackValue;  // specialised below for each supported host kind

namespace detail {
// Whole numbers: a number (or numeric string) whose integral part fits T;
// anything else, NaN and out-of-range values included, reads as absent.
template <typename T>
std::optional<T> peekWhole(lua_State* L, int index) {
    if (!lua_isnumber(L, index)) return std::nullopt;
    // Truncated toward zero as the library's own conversion does, but checked
    // first: converting a value out of range would be undefined.
    lua_Number whole = std::trunc(lua_tonumber(L, index));
    constexpr lua_Number low = static_cast<lua_Number>(std::numeric_limits<T>::min());
    if (!(whole >= low && whole < -low)) return std::nullopt;
    return static_cast<T>(whole);
}
}  // namespace detail

template <>
struct StackValue<lua_Integer> {
    static void pushValue(lua_State* L, lua_Integer v) { lua_pushinteger(L, v); }
    static std::optional<lua_Integer> peekValue(lua_State* L, int index) { return detail::peekWhole<lua_Integer>(L, index); }
    static constexpr LuaValueType valueType() { return LuaValueType::TNUMBER; }
};

template <>
struct StackValue<int> {
    static void pushValue(lua_State* L, int v) { lua_pushinteger(L, v); }
    static std::optional<int> peekValue(lua_State* L, int index) { return detail::peekWhole<int>(L, index); }
    static constexpr LuaValueType valueType() { return LuaValueType::TNUMBER; }
};

// lua_Number is double: the Lua-number and double kinds are one host type.
template <>
struct StackValue<double> {
    static void pushValue(lua_State* L, double v) { lua_pushnumber(L, v); }
    static std::optional<double> peekValue(lua_State* L, int index) {
        if (!lua_isnumber(L, index)) return std::nullopt;
        return lua_tonumber(L, index);
    }
    static constexpr LuaValueType valueType() { return LuaValueType::TNUMBER; }
};

// Text: pushed with every byte; read from a string or a number (the slot then
// holds the number's text) up to the first zero byte.
template <>
struct StackValue<std::string> {
    static void pushValue(lua_State* L, const std::string& v) { lua_pushlstring(L, v.data(), v.size()); }
    static std::optional<std::string> peekValue(lua_State* L, int index) {
        // lua_tolstring gives null for every slot that is neither a string
        // nor a number, so it is the test and the read at once.
        const char* s = lua_tolstring(L, index, nullptr);
        if (!s) return std::nullopt;
        return std::make_optional<std::string>(s);
    }
    static constexpr LuaValueType valueType() { return LuaValueType::TSTRING; }
};

template <>
struct StackValue<bool> {
    static void pushValue(lua_State* L, bool v) { lua_pushboolean(L, v ? 1 : 0); }
    static std::optional<bool> peekValue(lua_State* L, int index) {
        if (toEnum(lua_type(L, index)) != LuaValueType::TBOOLEAN) return std::nullopt;
        return lua_toboolean(L, index) != 0;
    }
    static constexpr LuaValueType valueType() { return LuaValueType::TBOOLEAN; }
};

template <>
struct StackValue<lua_CFunction> {
    static void pushValue(lua_State* L, lua_CFunction v) { lua_pushcclosure(L, v, 0); }
    static std::optional<lua_CFunction> peekValue(lua_State* L, int index) {
        if (!lua_iscfunction(L, index)) return std::nullopt;
        return lua_tocfunction(L, index);
    }
    static constexpr LuaValueType valueType() { return LuaValueType::TFUNCTION; }
};

// An untyped pointer: pushed as a light userdata, read from either userdata.
template <>
struct StackValue<void*> {
    static void pushValue(lua_State* L, void* v) { lua_pushlightuserdata(L, v); }
    static std::optional<void*> peekValue(lua_State* L, int index) {
        if (!lua_isuserdata(L, index)) return std::nullopt;
        return lua_touserdata(L, index);
    }
    static constexpr LuaValueType valueType() { return LuaValueType::TUSERDATA; }
};

// A Lua thread: pushing pushes the target state's own thread, whatever is given.
template <>
struct StackValue<lua_State*> {
    static void pushValue(lua_State* L, lua_State*) { lua_pushthread(L); }
    static std::optional<lua_State*> peekValue(lua_State* L, int index) {
        if (toEnum(lua_type(L, index)) != LuaValueType::TTHREAD) return std::nullopt;
        return lua_tothread(L, index);
    }
    static constexpr LuaValueType valueType() { return LuaValueType::TTHREAD; }
};

template <>
struct StackValue<Unit> {
    static void pushValue(lua_State* L, Unit) { lua_pushnil(L); }
    static std::optional<Unit> peekValue(lua_State* L, int index) {
        if (toEnum(lua_type(L, index)) != LuaValueType::TNIL) return std::nullopt;
        return Unit{};
    }
    static constexpr LuaValueType valueType() { return LuaValueType::TNIL; }
};

template <typename T>
void pushValue(lua_State* L, const T& v) {
    StackValue<T>::pushValue(L, v);
}
template <typename T>
std::optional<T> peekValue(lua_State* L, int index) {
    return StackValue<T>::peekValue(L, index);
}

// ---------------------------------------------------------------------------
// Host functions callable from Lua

// A raw host function: gets the script's arguments from index 1 and returns
// how many results it pushed, or -1 with the error value on top.
using HostFunction = std::function<int(lua_State*)>;

// Pushes a callable host-function object (a userdata whose metatable is the
// state's "HostImportedFunction" table, with __call and __gc) owning f.
void pushHostFunction(lua_State* L, HostFunction f);

namespace detail {
// What a host-function object owns. __call runs invoke with the object still
// at index 1 and the script's arguments from index 2; invoke returns the number
// of results it pushed, or -1 with the error value on top. running and
// released belong to the binding (a release during a call is carried out after
// it).
struct HostFunctionBox {
    virtual ~HostFunctionBox() = default;
    virtual int invoke(lua_State* L) = 0;
    int running = 0;
    bool released = false;
    // The list of the boxes of one LuaState that are not released yet.
    StateOwner* owner = nullptr;
    HostFunctionBox* prev = nullptr;
    HostFunctionBox* next = nullptr;
};

// Pushes a host-function object owning box (as pushHostFunction does).
void pushHostFunctionBox(lua_State* L, std::unique_ptr<HostFunctionBox> box);

// The result count of a raw host function checked against the stack it left:
// a failure without an error value, or more results than were pushed, becomes
// an error of its own.
int checkedRawResults(lua_State* L, int results);

// A raw host function held in the object's own box: the script's arguments
// seen from index 1, its result count checked.
template <typename F>
struct RawFunctionBox final : HostFunctionBox {
    explicit RawFunctionBox(F f) : function(std::move(f)) {}
    int invoke(lua_State* L) override {
        lua_remove(L, 1);
        return checkedRawResults(L, function(L));
    }
    F function;
};
}  // namespace detail

// pushHostFunction for any callable of the raw kind, kept in the object's box
// itself (one allocation, no std::function around it).
template <typename F>
void pushRawHostFunction(lua_State* L, F f) {
    detail::pushHostFunctionBox(L, std::make_unique<detail::RawFunctionBox<F>>(std::move(f)));
}

// Pushes Lua's argument error for argument n ("bad argument #n to '?' (message)")
// and returns -1, for a host function to return.
int raiseArgumentError(lua_State* L, int n, const std::string& message);

// Pushes the text of a failure as the error value and returns -1.
int pushFailure(lua_State* L, const std::exception& e);

// The entry points Lua calls: __call (raises the error of a negative result),
// the call itself, and __gc. Each uses its argument only when it is a live
// host-function object of this state.
int hostCallTrampoline(lua_State* L);
int hostmethod__call(lua_State* L);
int hostmethod__gc(lua_State* L);

// The number of host functions not yet released, over all states.
std::size_t liveHostFunctionCount();

namespace detail {
// "string expected, got table": the detail of an argument error at index n.
std::string argumentMismatch(lua_State* L, int n, LuaValueType expected);
// Raises the argument error of parameter n, whose value is at index (pushes it
// and returns -1).
int argumentMismatchError(lua_State* L, int n, int index, LuaValueType expected);
}  // namespace detail

// The typed layer. A signature is LuaImportAction over the result kind with
// one LuaImportArgument layer per parameter around it, the outermost standing
// for parameter 1; LuaSignature<R(A1, A2)> builds it. importFunction reads the
// parameter at index n and goes on at n + 1; the operation runs only when all
// were read, and its result is pushed as the one result. The functions pushed
// by registerHostFunction read by the same rules through detail::TypedCall,
// which builds each parameter in place instead of passing it down the layers.
template <typename R>
struct LuaImportAction {
    template <typename F, typename... Read>
    static int importFunction(int, F& f, lua_State* L, Read&&... read) {
        using Result = std::invoke_result_t<F&, Read&&...>;
        if constexpr (std::is_void_v<R> || std::is_void_v<Result>) {
            f(std::forward<Read>(read)...);
            lua_pushnil(L);
        } else {
            StackValue<R>::pushValue(L, f(std::forward<Read>(read)...));
        }
        return 1;
    }
    static int importArgumentError(int n, const std::string& message, lua_State* L) {
        return raiseArgumentError(L, n, message);
    }
};

template <typename A, typename Rest>
struct LuaImportArgument {
    template <typename F, typename... Read>
    static int importFunction(int n, F& f, lua_State* L, Read&&... read) {
        std::optional<A> a = StackValue<A>::peekValue(L, n);
        if (!a) return Rest::importArgumentError(n, detail::argumentMismatch(L, n, StackValue<A>::valueType()), L);
        return Rest::importFunction(n + 1, f, L, std::forward<Read>(read)..., std::move(*a));
    }
    static int importArgumentError(int n, const std::string& message, lua_State* L) {
        return Rest::importArgumentError(n, message, L);
    }
};

namespace detail {
template <typename Sig>
struct SignatureOf;
template <typename R>
struct SignatureOf<R()> {
    using type = LuaImportAction<R>;
};
template <typename R, typename A, typename... More>
struct SignatureOf<R(A, More...)> {
    using type = LuaImportArgument<std::decay_t<A>, typename SignatureOf<R(More...)>::type>;
};
}  // namespace detail

// LuaSignature<std::string(std::string, std::string)>: two texts in, one text
// out. A void (or Unit) result is returned to Lua as nil.
template <typename Sig>
using LuaSignature = typename detail::SignatureOf<Sig>::type;

namespace detail {
// The first `length` bytes at text up to the first zero byte among them.
std::string textBeforeZero(const char* text, std::size_t length);

// One parameter while it is being read: the value itself, taken out once all
// parameters were read.
template <typename A>
struct ArgumentSlot {
    std::optional<A> value;
    bool read(lua_State* L, int index) {
        value = StackValue<A>::peekValue(L, index);
        return value.has_value();
    }
    A take() { return std::move(*value); }
};

// A text parameter: the library's pointer and length until the call, so that
// the string is built once, in the operation's parameter. It ends at the first
// zero byte, as StackValue<std::string> reads it; the scan is bounded by the
// length the library gives.
template <>
struct ArgumentSlot<std::string> {
    const char* text;
    std::size_t length;
    bool read(lua_State* L, int index) {
        text = lua_tolstring(L, index, &length);
        return text != nullptr;
    }
    std::string take() const { return textBeforeZero(text, length); }
};

// Runs f on the parameters found from index `first` on, read left to right as
// LuaImportArgument reads them; the same results and argument errors.
template <typename R, typename... A>
struct TypedCall {
    template <typename F>
    static int run(F& f, lua_State* L, int first) {
        return runWith(f, L, first, std::index_sequence_for<A...>{});
    }

    template <typename F, std::size_t... I>
    static int runWith(F& f, lua_State* L, [[maybe_unused]] int first, std::index_sequence<I...>) {
        std::tuple<ArgumentSlot<A>...> slots;
        if constexpr (sizeof...(A) > 0) {
            int failed = 0;
            (void)((std::get<I>(slots).read(L, first + static_cast<int>(I)) ||
                    (failed = static_cast<int>(I) + 1, false)) &&
                   ...);
            if (failed) {
                constexpr LuaValueType expected[] = {StackValue<A>::valueType()...};
                return argumentMismatchError(L, failed, first + failed - 1,
                                             expected[static_cast<std::size_t>(failed - 1)]);
            }
        }
        using Result = std::invoke_result_t<F&, A&&...>;
        if constexpr (std::is_void_v<R> || std::is_void_v<Result>) {
            f(std::get<I>(slots).take()...);
            lua_pushnil(L);
        } else {
            StackValue<R>::pushValue(L, f(std::get<I>(slots).take()...));
        }
        return 1;
    }
};

// The TypedCall of a signature: its result kind and its parameter kinds.
template <typename Import, typename... Args>
struct SignatureParts;
template <typename R, typename... Args>
struct SignatureParts<LuaImportAction<R>, Args...> {
    using Call = TypedCall<R, Args...>;
};
template <typename A, typename Rest, typename... Args>
struct SignatureParts<LuaImportArgument<A, Rest>, Args...> : SignatureParts<Rest, Args..., A> {};

template <typename Import>
using TypedCallOf = typename SignatureParts<Import>::Call;

// A typed host function as the object's own box: no raw-function layer, and
// the parameters are read where the call left them (from index 2).
template <typename Import, typename F>
struct TypedFunctionBox final : HostFunctionBox {
    explicit TypedFunctionBox(F f) : function(std::move(f)) {}
    int invoke(lua_State* L) override {
        try {
            return TypedCallOf<Import>::run(function, L, 2);
        } catch (const std::exception& e) {
            return pushFailure(L, e);
        }
    }
    F function;
};
}  // namespace detail

// The raw host function that runs f through its signature, turning every
// std::exception thrown while reading, running or pushing into the Lua error
// of its text (nothing is printed).
template <typename Import, typename F>
HostFunction wrapTypedFunction(F f) {
    return [f = std::move(f)](lua_State* L) mutable -> int {
        try {
            return detail::TypedCallOf<Import>::run(f, L, 1);
        } catch (const std::exception& e) {
            return pushFailure(L, e);
        }
    };
}

// Pushes the typed function as a host-function object; it behaves as
// pushHostFunction(L, wrapTypedFunction<Import>(f)) does.
template <typename Import, typename F>
void pushTypedHostFunction(lua_State* L, F f) {
    detail::pushHostFunctionBox(L, std::make_unique<detail::TypedFunctionBox<Import, F>>(std::move(f)));
}

// Pushes the typed function and stores it in the global `name`.
template <typename Import, typename F>
void registerHostFunction(lua_State* L, const char* name, F f) {
    pushTypedHostFunction<Import>(L, std::move(f));
    lua_setfield(L, LUA_GLOBALSINDEX, name);
}
template <typename Import, typename F>
void registerHostFunction(lua_State* L, const std::string& name, F f) {
    registerHostFunction<Import>(L, name.c_str(), std::move(f));
}

// ---------------------------------------------------------------------------
// Function pointers bound to host callables, for library calls that take a
// lua_CFunction. They come from a fixed pool of cFunctionSlots slots, each a
// plain function of its own, and may be made and released from any thread.
//
//   lua_CFunction f = newCFunction([&](lua_State* L) { pushstring(L, name); return 1; });
//   pushcfunction(L, f); ...; freeCFunction(f);   // f must not be called afterwards
//
// The callable runs with the state the pointer is called with and its count is
// returned unchanged. A std::exception that escapes it becomes the Lua error of
// its text (with a console line), as for host functions; Lua's own errors pass.
// A release during a call takes effect when the call returns.

using CFunctionCallable = std::function<int(lua_State*)>;
constexpr std::size_t cFunctionSlots = 256;

// A pointer that runs f; throws Myr::Failure when every slot is in use.
lua_CFunction newCFunction(CFunctionCallable f);
// Releases a pointer of newCFunction, whose slot becomes free for reuse; throws
// Myr::Failure for any other pointer and for one already released.
void freeCFunction(lua_CFunction f);

// A pointer that runs a typed operation as wrapTypedFunction does, its
// parameters from index 1. Its failures and argument errors are raised as Lua
// errors, since a negative count returned to Lua would read as a yield.
template <typename Import, typename F>
lua_CFunction newTypedCFunction(F f) {
    return newCFunction([run = wrapTypedFunction<Import>(std::move(f))](lua_State* L) mutable {
        int results = run(L);
        return results < 0 ? lua_error(L) : results;
    });
}

// ---------------------------------------------------------------------------
// Calling Lua functions from the host

// Pushes the value a dotted path names ("a.b.c": global a, field b, field c;
// empty parts vanish). Resolved in protected mode: a step through nil fails
// with Myr::UserError and leaves the stack as it was; so does a path without
// parts.
void getGlobalPath(lua_State* L, const std::string& path);

namespace detail {
// Error path of a failed call, the error value on top: a text (or number)
// error is popped and thrown as Myr::UserError; another value stays on top and
// `otherwise` is thrown.
[[noreturn]] void throwCallError(lua_State* L, const char* otherwise);
void reserveStack(lua_State* L, int extra);
}  // namespace detail

// Calls the function the path names with the arguments, dropping its results.
template <typename... Args>
void callLuaProcedure(lua_State* L, const std::string& path, const Args&... args) {
    detail::reserveStack(L, static_cast<int>(sizeof...(Args)) + 1);
    getGlobalPath(L, path);
    (StackValue<Args>::pushValue(L, args), ...);
    if (lua_pcall(L, static_cast<int>(sizeof...(Args)), 0, 0) != 0)
        detail::throwCallError(L, "callLuaProcedure: the Lua error value is not a text");
}

// Calls the function and reads its first result as a T; a result of another
// kind fails with "Incorrect result type (number expected, got nil)".
template <typename T, typename... Args>
T callLuaFunction(lua_State* L, const std::string& path, const Args&... args) {
    detail::reserveStack(L, static_cast<int>(sizeof...(Args)) + 1);
    getGlobalPath(L, path);
    (StackValue<Args>::pushValue(L, args), ...);
    if (lua_pcall(L, static_cast<int>(sizeof...(Args)), 1, 0) != 0)
        detail::throwCallError(L, "callLuaFunction: the Lua error value is not a text");
    std::optional<T> result = StackValue<T>::peekValue(L, -1);
    LuaValueType actual = toEnum(lua_type(L, -1));
    lua_settop(L, -2);
    if (!result)
        throw Myr::UserError("Incorrect result type (" + typeName(L, StackValue<T>::valueType()) +
                             " expected, got " + typeName(L, actual) + ")");
    return std::move(*result);
}

// ---------------------------------------------------------------------------
// Chunk loading and dumping

// Compiles text (every byte, zero bytes included, so binary chunks load) as a
// chunk named `name` as given; pushes the function or the error message and
// returns lua_load's status.
int load(lua_State* L, const std::string& text, const std::string& name);
// Reads the text file at path (CR LF read as LF) and loads it under its path;
// a file that cannot be read throws Myr::IoError before Lua is called.
int loadfile(lua_State* L, const std::string& path);
// The binary chunk of the Lua function on top (left there); empty for anything
// else.
std::string dump(lua_State* L);

}  // namespace LuaModded
