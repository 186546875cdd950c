// Feeds arbitrary bytes to parse_table_string as a printed list of text pairs.
// Text that does not read gives the empty chunk; text that reads gives a chunk
// that Lua loads and runs to a table holding exactly those pairs, byte for
// byte, in order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FuzzFeed.hpp"
#include "Lua.hpp"
#include "Myr/PrintedValue.hpp"
#include "Scripting/LuaModded.hpp"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The string field of the table on top of the stack, or nothing.
std::optional<std::string> textField(lua_State* L, const char* name) {
    lua_getfield(L, -1, name);
    std::optional<std::string> text;
    if (lua_type(L, -1) == LUA_TSTRING) {
        std::size_t len = 0;
        const char* s = lua_tolstring(L, -1, &len);
        text.emplace(s, len);
    }
    lua_pop(L, 1);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quietConsole();
    if (size > 20000) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string chunk = Lua::parse_table_string(text);
    const auto pairs = Myr::maybeReadLowBytes<Pairs>(text);
    if (!pairs) {
        if (!chunk.empty()) std::abort();
        return 0;
    }

    LuaModded::LuaState L;
    if (luaL_loadbuffer(L, chunk.data(), chunk.size(), "=table") != 0) std::abort();
    if (lua_pcall(L, 0, 1, 0) != 0 || lua_type(L, -1) != LUA_TTABLE) std::abort();
    if (lua_objlen(L, -1) != pairs->size()) std::abort();
    for (std::size_t i = 0; i < pairs->size(); ++i) {
        lua_rawgeti(L, -1, static_cast<int>(i + 1));
        if (lua_type(L, -1) != LUA_TTABLE) std::abort();
        if (textField(L, "key") != (*pairs)[i].first || textField(L, "value") != (*pairs)[i].second) std::abort();
        lua_pop(L, 1);
    }
    return 0;
}
