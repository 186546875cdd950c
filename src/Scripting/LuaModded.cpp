#include "Scripting/LuaModded.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <vector>

#include "Myr/Console.hpp"
#include "Myr/Mask.hpp"
#include "Myr/PrintedValue.hpp"
#include "Myr/Util.hpp"

namespace LuaModded {

// The codes of the enumerations are the library's own.
static_assert(static_cast<int>(LuaValueType::TNONE) == LUA_TNONE);
static_assert(static_cast<int>(LuaValueType::TNIL) == LUA_TNIL);
static_assert(static_cast<int>(LuaValueType::TBOOLEAN) == LUA_TBOOLEAN);
static_assert(static_cast<int>(LuaValueType::TLIGHTUSERDATA) == LUA_TLIGHTUSERDATA);
static_assert(static_cast<int>(LuaValueType::TNUMBER) == LUA_TNUMBER);
static_assert(static_cast<int>(LuaValueType::TSTRING) == LUA_TSTRING);
static_assert(static_cast<int>(LuaValueType::TTABLE) == LUA_TTABLE);
static_assert(static_cast<int>(LuaValueType::TFUNCTION) == LUA_TFUNCTION);
static_assert(static_cast<int>(LuaValueType::TUSERDATA) == LUA_TUSERDATA);
static_assert(static_cast<int>(LuaValueType::TTHREAD) == LUA_TTHREAD);
static_assert(static_cast<int>(GCCONTROL::GCSTOP) == LUA_GCSTOP);
static_assert(static_cast<int>(GCCONTROL::GCRESTART) == LUA_GCRESTART);
static_assert(static_cast<int>(GCCONTROL::GCCOLLECT) == LUA_GCCOLLECT);
static_assert(static_cast<int>(GCCONTROL::GCCOUNT) == LUA_GCCOUNT);
static_assert(static_cast<int>(GCCONTROL::GCCOUNTB) == LUA_GCCOUNTB);
static_assert(static_cast<int>(GCCONTROL::GCSTEP) == LUA_GCSTEP);
static_assert(static_cast<int>(GCCONTROL::GCSETPAUSE) == LUA_GCSETPAUSE);
static_assert(static_cast<int>(GCCONTROL::GCSETSTEPMUL) == LUA_GCSETSTEPMUL);
static_assert(MULTRET == -1 && REGISTRYINDEX == -10000 && ENVIRONINDEX == -10001 && GLOBALSINDEX == -10002);

namespace {

constexpr std::array<LuaValueType, 10> valueTypes = {
    LuaValueType::TNONE,   LuaValueType::TNIL,   LuaValueType::TBOOLEAN, LuaValueType::TLIGHTUSERDATA,
    LuaValueType::TNUMBER, LuaValueType::TSTRING, LuaValueType::TTABLE,  LuaValueType::TFUNCTION,
    LuaValueType::TUSERDATA, LuaValueType::TTHREAD,
};
constexpr std::array<const char*, 10> valueTypeNames = {
    "TNONE", "TNIL", "TBOOLEAN", "TLIGHTUSERDATA", "TNUMBER", "TSTRING", "TTABLE", "TFUNCTION", "TUSERDATA", "TTHREAD",
};
constexpr std::array<GCCONTROL, 8> gcControls = {
    GCCONTROL::GCSTOP,  GCCONTROL::GCRESTART, GCCONTROL::GCCOLLECT,  GCCONTROL::GCCOUNT,
    GCCONTROL::GCCOUNTB, GCCONTROL::GCSTEP,   GCCONTROL::GCSETPAUSE, GCCONTROL::GCSETSTEPMUL,
};
constexpr std::array<const char*, 8> gcControlNames = {
    "GCSTOP", "GCRESTART", "GCCOLLECT", "GCCOUNT", "GCCOUNTB", "GCSTEP", "GCSETPAUSE", "GCSETSTEPMUL",
};

}  // namespace

LuaValueType toEnum(int code) {
    if (code < -1 || code > 8)
        throw Myr::Failure("LuaValueType.toEnum: bad argument " + std::to_string(code));
    return valueTypes[static_cast<std::size_t>(code + 1)];
}

int fromEnum(LuaValueType t) { return static_cast<int>(t); }
LuaValueType succ(LuaValueType t) { return toEnum(fromEnum(t) + 1); }
LuaValueType pred(LuaValueType t) { return toEnum(fromEnum(t) - 1); }

GCCONTROL gcControlFromCode(int code) {
    if (code < 0 || code > 7) throw Myr::Failure("GCCONTROL.toEnum: bad argument " + std::to_string(code));
    return gcControls[static_cast<std::size_t>(code)];
}

int gcControlCode(GCCONTROL c) { return static_cast<int>(c); }
GCCONTROL succ(GCCONTROL c) { return gcControlFromCode(gcControlCode(c) + 1); }
GCCONTROL pred(GCCONTROL c) { return gcControlFromCode(gcControlCode(c) - 1); }

std::string toText(LuaValueType t) { return valueTypeNames[static_cast<std::size_t>(fromEnum(t) + 1)]; }
std::string toText(GCCONTROL c) { return gcControlNames[static_cast<std::size_t>(gcControlCode(c))]; }
std::string pairText(LuaValueType first, LuaValueType second) {
    return "(" + toText(first) + "," + toText(second) + ")";
}

// ---------------------------------------------------------------------------

namespace {
std::optional<std::string> libraryText(const char* s) {
    if (!s) return std::nullopt;
    return std::string(s);
}
}  // namespace

std::optional<std::string> getupvalue(lua_State* L, int funcindex, int n) {
    return libraryText(lua_getupvalue(L, funcindex, n));
}

std::optional<std::string> setupvalue(lua_State* L, int funcindex, int n) {
    return libraryText(lua_setupvalue(L, funcindex, n));
}

std::optional<std::string> tostring(lua_State* L, int index) {
    return libraryText(lua_tolstring(L, index, nullptr));
}

std::optional<std::string> tolstring(lua_State* L, int index) {
    std::size_t length = 0;
    const char* text = lua_tolstring(L, index, &length);
    if (!text) return std::nullopt;
    return std::string(text, length);
}

std::string numberText(lua_Number n) {
    char text[LUAI_MAXNUMBER2STR];
    const int length = std::snprintf(text, sizeof text, LUA_NUMBER_FMT, n);
    return std::string(text, static_cast<std::size_t>(length));
}

std::optional<std::string> hostText(lua_State* L, int index) {
    switch (lua_type(L, index)) {
    case LUA_TSTRING: {
        // A string slot is read in place: lua_tolstring converts only numbers.
        std::size_t length = 0;
        const char* text = lua_tolstring(L, index, &length);
        return std::string(text, length);
    }
    case LUA_TNUMBER: return numberText(lua_tonumber(L, index));
    default: return std::nullopt;
    }
}

// What a LuaState keeps beside its state: the allocator's count and limit,
// and the host-function boxes pushed into the state and not released yet.
struct detail::StateOwner {
    std::size_t used = 0;
    std::size_t limit = std::numeric_limits<std::size_t>::max();
    detail::HostFunctionBox* boxes = nullptr;
};

namespace {

using detail::StateOwner;

std::atomic<std::size_t> newStateLimit{std::numeric_limits<std::size_t>::max()};

// The system's allocator, as the auxiliary library's, with the state's count.
// The library passes osize 0 for a new block and never expects a shrink to fail.
void* ownedAlloc(void* ud, void* ptr, std::size_t osize, std::size_t nsize) {
    auto* owner = static_cast<StateOwner*>(ud);
    if (nsize == 0) {
        std::free(ptr);
        owner->used -= osize;
        return nullptr;
    }
    if (nsize > osize && owner->used - osize + nsize > owner->limit) return nullptr;
    void* block = std::realloc(ptr, nsize);
    if (block) owner->used = owner->used - osize + nsize;
    return block;
}

// The auxiliary library's panic message; the library then ends the process.
int panicMessage(lua_State* L) {
    std::fprintf(stderr, "PANIC: unprotected error in call to Lua API (%s)\n", lua_tostring(L, -1));
    return 0;
}

// The owner of a state made by LuaState; null for any other state.
StateOwner* ownerOf(lua_State* L) {
    void* ud = nullptr;
    return lua_getallocf(L, &ud) == ownedAlloc ? static_cast<StateOwner*>(ud) : nullptr;
}

void releaseRemainingBoxes(StateOwner& owner);

void unlinkBox(detail::HostFunctionBox* box) {
    if (!box->owner) return;
    if (box->prev) box->prev->next = box->next;
    else box->owner->boxes = box->next;
    if (box->next) box->next->prev = box->prev;
    box->owner = nullptr;
    box->prev = box->next = nullptr;
}

}  // namespace

LuaState::LuaState() : L_(nullptr), owner_(std::make_unique<StateOwner>()) {
    owner_->limit = newStateLimit.load(std::memory_order_relaxed);
    L_ = lua_newstate(ownedAlloc, owner_.get());
    if (!L_) throw std::bad_alloc();
    lua_atpanic(L_, panicMessage);
}

LuaState::~LuaState() { close(); }

LuaState::LuaState(LuaState&& other) noexcept
    : L_(std::exchange(other.L_, nullptr)), owner_(std::move(other.owner_)) {}

LuaState& LuaState::operator=(LuaState&& other) noexcept {
    if (this != &other) {
        close();
        L_ = std::exchange(other.L_, nullptr);
        owner_ = std::move(other.owner_);
    }
    return *this;
}

void LuaState::close() {
    if (!L_) return;
    lua_close(std::exchange(L_, nullptr));
    releaseRemainingBoxes(*owner_);
}

void LuaState::limitMemory(std::size_t bytes) {
    if (owner_) owner_->limit = bytes;
}

void LuaState::limitMemoryOfNewStates(std::size_t bytes) { newStateLimit.store(bytes, std::memory_order_relaxed); }

// ---------------------------------------------------------------------------
// Host-function objects. The userdata block holds a pointer to a box that owns
// the function, and a tag made from that pointer and a secret of the process.
// A script can reach the metatable, call __call or __gc with anything, and
// give the metatable to other userdata, whose blocks C code filled (a file
// handle's block holds a FILE pointer). So a block is trusted only when it is
// a full userdata of the block's size whose pointer carries its tag, which
// only pushHostFunction writes; that also holds for an object a script gave
// another metatable, which is still released by __gc. __gc clears the block,
// so a released object is never read again. A running call marks its box, so
// a collection during the call frees the function only after the call has
// returned. The LuaState that owns the state lists its boxes, so that those
// whose __gc never runs are released once the state is closed. A box is
// touched only by the thread that runs its state.

namespace {

constexpr const char* metatableName = "HostImportedFunction";

using detail::HostFunctionBox;

struct HostFunctionBlock {
    HostFunctionBox* box;
    std::uintptr_t tag;
};

std::atomic<std::size_t> liveHandles{0};

inline std::uintptr_t tagOf(const HostFunctionBox* box) {
    static const std::uintptr_t secret = [] {
        std::random_device random;
        return (static_cast<std::uintptr_t>(random()) << 32) ^ random() ^ 0x5bd1e9955bd1e995u;
    }();
    return reinterpret_cast<std::uintptr_t>(box) ^ secret;
}

// The box of the live host-function object at index, or null.
inline HostFunctionBox* liveBoxAt(lua_State* L, int index) {
    // lua_touserdata gives null for anything but userdata, and a light
    // userdata has no length.
    void* memory = lua_touserdata(L, index);
    if (!memory || lua_objlen(L, index) != sizeof(HostFunctionBlock)) return nullptr;
    HostFunctionBlock block;
    std::memcpy(&block, memory, sizeof block);
    if (!block.box || block.tag != tagOf(block.box)) return nullptr;
    return block.box;
}

// Releases a box whose object is gone or going: out of its owner's list, and
// freed now or, during a call, when the call returns.
void releaseBox(HostFunctionBox* box) {
    unlinkBox(box);
    --liveHandles;
    if (box->running > 0)
        box->released = true;
    else
        delete box;
}

// After lua_close: the boxes whose __gc did not run, because a script removed
// it from the shared metatable or gave an object a metatable without one.
void releaseRemainingBoxes(StateOwner& owner) {
    while (owner.boxes) releaseBox(owner.boxes);
}

// Marks a box as running for the length of a call (also when a Lua error
// unwinds it) and frees it afterwards if it was released meanwhile.
class RunningCall {
public:
    explicit RunningCall(HostFunctionBox* box) : box_(box) { ++box_->running; }
    ~RunningCall() {
        if (--box_->running == 0 && box_->released) delete box_;
    }
    RunningCall(const RunningCall&) = delete;
    RunningCall& operator=(const RunningCall&) = delete;

private:
    HostFunctionBox* box_;
};

struct ArgumentErrorRequest {
    int n;
    const char* message;
};

// Run inside lua_cpcall, so that the argument error's jump ends there.
int argumentErrorThunk(lua_State* L) {
    auto* request = static_cast<ArgumentErrorRequest*>(lua_touserdata(L, 1));
    return luaL_argerror(L, request->n, request->message);
}

}  // namespace

void pushHostFunction(lua_State* L, HostFunction f) { pushRawHostFunction(L, std::move(f)); }

int detail::checkedRawResults(lua_State* L, int results) {
    int top = lua_gettop(L);
    if (results < 0 && top == 0) {
        lua_pushliteral(L, "host function failed without an error value");
        return -1;
    }
    if (results > top) {
        lua_pushliteral(L, "host function returned more results than it pushed");
        return -1;
    }
    return results;
}

void detail::pushHostFunctionBox(lua_State* L, std::unique_ptr<HostFunctionBox> box) {
    detail::reserveStack(L, 3);
    if (luaL_newmetatable(L, metatableName)) {
        lua_pushcclosure(L, hostmethod__gc, 0);
        lua_setfield(L, -2, "__gc");
        lua_pushcclosure(L, hostCallTrampoline, 0);
        lua_setfield(L, -2, "__call");
    } else if (!lua_istable(L, -1)) {
        lua_settop(L, -2);
        throw Myr::Failure("the registry entry HostImportedFunction is not a table");
    }
    // A memory error of lua_newuserdata unwinds here and frees the box.
    void* memory = lua_newuserdata(L, sizeof(HostFunctionBlock));
    HostFunctionBlock block{box.release(), 0};
    block.tag = tagOf(block.box);
    std::memcpy(memory, &block, sizeof block);
    ++liveHandles;
    if (StateOwner* owner = ownerOf(L)) {
        block.box->owner = owner;
        block.box->next = owner->boxes;
        if (owner->boxes) owner->boxes->prev = block.box;
        owner->boxes = block.box;
    }
    lua_insert(L, -2);
    lua_setmetatable(L, -2);
}

int raiseArgumentError(lua_State* L, int n, const std::string& message) {
    ArgumentErrorRequest request{n, message.c_str()};
    lua_cpcall(L, argumentErrorThunk, &request);
    return -1;
}

int pushFailure(lua_State* L, const std::exception& e) {
    pushstring(L, Myr::failureText(e));
    return -1;
}

namespace {
// The body of __call, kept inline in both entry points: every call from a
// script passes here.
[[gnu::always_inline]] inline int callHostObject(lua_State* L) {
    HostFunctionBox* box = liveBoxAt(L, 1);
    if (!box) {
        lua_pushliteral(L, "not a host function object");
        return -1;
    }
    RunningCall running(box);
    try {
        return box->invoke(L);
    } catch (const std::exception& e) {
        Myr::consoleLine("host function failure: " + Myr::maskedForLog(Myr::failureText(e)));
        return pushFailure(L, e);
    }
}
}  // namespace

int hostCallTrampoline(lua_State* L) {
    int results = callHostObject(L);
    if (results < 0) return lua_error(L);
    return results;
}

int hostmethod__call(lua_State* L) { return callHostObject(L); }

int hostmethod__gc(lua_State* L) {
    HostFunctionBox* box = liveBoxAt(L, 1);
    if (!box) return 0;
    const HostFunctionBlock cleared{nullptr, 0};
    std::memcpy(lua_touserdata(L, 1), &cleared, sizeof cleared);
    releaseBox(box);
    return 0;
}

std::size_t liveHostFunctionCount() { return liveHandles.load(); }

namespace detail {

std::string argumentMismatch(lua_State* L, int n, LuaValueType expected) {
    return typeName(L, expected) + " expected, got " + typeName(L, toEnum(lua_type(L, n)));
}

int argumentMismatchError(lua_State* L, int n, int index, LuaValueType expected) {
    return raiseArgumentError(L, n, argumentMismatch(L, index, expected));
}

namespace {
// Whether the 8 (4) bytes at p hold a zero byte: the borrow test marks the
// lowest zero byte and nothing when there is none.
bool zeroIn8(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return ((w - 0x0101010101010101u) & ~w & 0x8080808080808080u) != 0;
}
bool zeroIn4(const char* p) {
    std::uint32_t w;
    std::memcpy(&w, p, sizeof w);
    return ((w - 0x01010101u) & ~w & 0x80808080u) != 0;
}
}  // namespace

// Called for every text argument of a typed host function, so it avoids the
// library calls of strlen and memcpy for short texts: the zero test reads
// whole words (the last one overlapping), and a short text is copied with a
// length known at compile time.
std::string textBeforeZero(const char* text, std::size_t length) {
    bool zero;
    if (length >= 8) {
        zero = zeroIn8(text + length - 8);
        for (std::size_t i = 0; !zero && i + 8 < length; i += 8) zero = zeroIn8(text + i);
    } else if (length >= 4) {
        zero = zeroIn4(text) || zeroIn4(text + length - 4);
    } else {
        zero = (length > 0 && text[0] == '\0') || (length > 1 && text[1] == '\0') ||
               (length > 2 && text[2] == '\0');
    }
    if (zero) length = std::strlen(text);
    switch (length) {
    case 0: return std::string(text, 0);
    case 1: return std::string(text, 1);
    case 2: return std::string(text, 2);
    case 3: return std::string(text, 3);
    case 4: return std::string(text, 4);
    case 5: return std::string(text, 5);
    case 6: return std::string(text, 6);
    case 7: return std::string(text, 7);
    case 8: return std::string(text, 8);
    case 9: return std::string(text, 9);
    case 10: return std::string(text, 10);
    case 11: return std::string(text, 11);
    case 12: return std::string(text, 12);
    case 13: return std::string(text, 13);
    case 14: return std::string(text, 14);
    case 15: return std::string(text, 15);
    default: return std::string(text, length);
    }
}

void reserveStack(lua_State* L, int extra) {
    if (!lua_checkstack(L, extra)) throw Myr::UserError("Lua stack overflow");
}

void throwCallError(lua_State* L, const char* otherwise) {
    if (lua_isstring(L, -1)) {
        std::string text = tostring(L, -1).value_or("");
        lua_settop(L, -2);
        throw Myr::UserError(text);
    }
    throw Myr::UserError(otherwise);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Bound function pointers. Slot i is served by trampoline<i>, which looks up
// the slot's callable under the pool's mutex and holds its own reference for
// the call, so a release meanwhile frees the callable only afterwards. Freed
// slots are reused oldest first, which keeps a stale pointer from running a
// new callable for as long as possible.

namespace {

struct CFunctionPool {
    std::mutex mutex;
    std::array<std::shared_ptr<CFunctionCallable>, cFunctionSlots> callables;
    std::deque<std::size_t> freeSlots;

    CFunctionPool() {
        for (std::size_t i = 0; i < cFunctionSlots; ++i) freeSlots.push_back(i);
    }
};

CFunctionPool& cFunctionPool() {
    static CFunctionPool pool;
    return pool;
}

// Runs the callable of the slot, giving its count; false with the error value
// pushed when the slot is free or the callable failed.
bool runSlot(std::size_t slot, lua_State* L, int& results) {
    std::shared_ptr<CFunctionCallable> callable;
    {
        CFunctionPool& pool = cFunctionPool();
        std::lock_guard<std::mutex> lock(pool.mutex);
        callable = pool.callables[slot];
    }
    if (!callable) {
        lua_pushliteral(L, "a released C function was called");
        return false;
    }
    try {
        results = (*callable)(L);
        return true;
    } catch (const std::exception& e) {
        Myr::consoleLine("host function failure: " + Myr::maskedForLog(Myr::failureText(e)));
        pushFailure(L, e);
        return false;
    }
}

// The error is raised here, outside the frame that holds the callable.
template <std::size_t I>
int trampoline(lua_State* L) {
    int results = 0;
    if (!runSlot(I, L, results)) return lua_error(L);
    return results;
}

template <std::size_t... I>
constexpr std::array<lua_CFunction, sizeof...(I)> makeTrampolines(std::index_sequence<I...>) {
    return {&trampoline<I>...};
}

constexpr std::array<lua_CFunction, cFunctionSlots> trampolines =
    makeTrampolines(std::make_index_sequence<cFunctionSlots>{});

}  // namespace

lua_CFunction newCFunction(CFunctionCallable f) {
    if (!f) throw Myr::Failure("newCFunction: no function given");
    auto callable = std::make_shared<CFunctionCallable>(std::move(f));
    CFunctionPool& pool = cFunctionPool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (pool.freeSlots.empty())
        throw Myr::Failure("newCFunction: all " + std::to_string(cFunctionSlots) +
                           " C function slots are in use");
    std::size_t slot = pool.freeSlots.front();
    pool.freeSlots.pop_front();
    pool.callables[slot] = std::move(callable);
    return trampolines[slot];
}

void freeCFunction(lua_CFunction f) {
    std::size_t slot = 0;
    while (slot < cFunctionSlots && trampolines[slot] != f) ++slot;
    if (slot == cFunctionSlots) throw Myr::Failure("freeCFunction: the function was not made by newCFunction");
    std::shared_ptr<CFunctionCallable> released;
    {
        CFunctionPool& pool = cFunctionPool();
        std::lock_guard<std::mutex> lock(pool.mutex);
        if (!pool.callables[slot]) throw Myr::Failure("freeCFunction: the function was already released");
        released = std::move(pool.callables[slot]);
        pool.freeSlots.push_back(slot);
    }
    // The callable goes here, outside the lock (unless a call still holds it).
}

// ---------------------------------------------------------------------------
// Calling Lua functions from the host

namespace {

std::vector<std::string> pathParts(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t dot = path.find('.', start);
        if (dot == std::string::npos) dot = path.size();
        if (dot > start) parts.push_back(path.substr(start, dot - start));
        start = dot + 1;
    }
    return parts;
}

// Called with the parts as strings; leaves the value they name.
int resolveGlobalPath(lua_State* L) {
    int parts = lua_gettop(L);
    lua_getfield(L, LUA_GLOBALSINDEX, lua_tostring(L, 1));
    for (int i = 2; i <= parts; ++i) {
        lua_getfield(L, -1, lua_tostring(L, i));
        lua_remove(L, -2);
    }
    return 1;
}

}  // namespace

void getGlobalPath(lua_State* L, const std::string& path) {
    std::vector<std::string> parts = pathParts(path);
    if (parts.empty()) throw Myr::UserError("getGlobalPath: no global name in the path \"" + path + "\"");
    detail::reserveStack(L, static_cast<int>(parts.size()) + 1);
    lua_pushcclosure(L, resolveGlobalPath, 0);
    for (const std::string& part : parts) lua_pushstring(L, part.c_str());
    if (lua_pcall(L, static_cast<int>(parts.size()), 1, 0) != 0) {
        std::string why = tostring(L, -1).value_or("an error value without text");
        lua_settop(L, -2);
        throw Myr::UserError("cannot resolve " + path + ": " + why);
    }
}

// ---------------------------------------------------------------------------
// Chunk loading and dumping

namespace {

struct ChunkText {
    const std::string* text;
    bool handedOut;
};

// Hands Lua the whole text on its first request and the end on every later one.
const char* readChunkOnce(lua_State*, void* data, std::size_t* size) {
    auto* chunk = static_cast<ChunkText*>(data);
    if (chunk->handedOut) return nullptr;
    chunk->handedOut = true;
    *size = chunk->text->size();
    return chunk->text->data();
}

struct DumpedText {
    std::string text;
    bool outOfMemory = false;
};

// No failure may leave the writer: Lua's frames lie between it and the caller.
int appendChunk(lua_State*, const void* bytes, std::size_t count, void* data) {
    auto* dumped = static_cast<DumpedText*>(data);
    try {
        dumped->text.append(static_cast<const char*>(bytes), count);
        return 0;
    } catch (const std::bad_alloc&) {
        dumped->outOfMemory = true;
        return 1;
    }
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

std::string readWholeFile(const std::string& path) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) throw Myr::IoError(path + ": openFile: " + std::strerror(errno));
    std::string bytes;
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) bytes.append(buffer, n);
    if (std::ferror(file.get())) throw Myr::IoError(path + ": hGetContents: " + std::strerror(errno));
    return bytes;
}

}  // namespace

int load(lua_State* L, const std::string& text, const std::string& name) {
    ChunkText chunk{&text, false};
    return lua_load(L, readChunkOnce, &chunk, name.c_str());
}

int loadfile(lua_State* L, const std::string& path) {
    return load(L, Myr::fromTextMode(readWholeFile(path)), path);
}

std::string dump(lua_State* L) {
    DumpedText dumped;
    lua_dump(L, appendChunk, &dumped);
    if (dumped.outOfMemory) throw std::bad_alloc();
    return std::move(dumped.text);
}

}  // namespace LuaModded
