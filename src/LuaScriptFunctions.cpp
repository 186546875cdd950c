/*
 * Gives a script's Lua state its global functions and does the work behind the common ones.
 * registerScriptFunctions binds C++ functions to one shared request handle; when a script calls
 * one, it takes its arguments from the Lua stack, gathers data from a cache file, the item tables
 * or the game's status document, pushes the result and returns how many values it pushed. Bad
 * cache data and bad make_href arguments leave as C++ exceptions. Nothing is kept here between
 * calls, so a cache file is read again each time.
 */
#include "LuaScriptFunctions.hpp"

#include <lua.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Logging.hpp"
#include "Myr/Api.hpp"
#include "Myr/Failure.hpp"
#include "Myr/PrintedValue.hpp"
#include "Myr/Uri.hpp"
#include "Scripting/LuaModded.hpp"

namespace Lua {

namespace {

using Myr::RefType;
using Myr::UserError;

// A cache file that does not hold one printed value of the expected shape.
class PatternFailure : public Myr::Failure {
public:
    explicit PatternFailure(const std::string& what) : Failure("Pattern match failure: " + what) {}
};

template <typename T>
T readCacheFile(const std::string& path, const char* shape) {
    auto value = Myr::maybeRead<T>(Myr::readTextFile(path));
    if (!value) throw PatternFailure(path + " does not hold one printed " + shape);
    return std::move(*value);
}

// ---- make_href ------------------------------------------------------------------

int make_href(lua_State* L) {
    const int n = lua_gettop(L);
    if (n < 1) throw UserError("Not enough parameters to make_href");
    const auto address = LuaModded::peekValue<std::string>(L, 1);
    if (!address) throw UserError("Wrong parameters to make_href");
    std::optional<Myr::FormPairs> params;
    // An explicit nil counts as no table, but an empty table does not: it still sends the address
    // through the composing branch below.
    if (n >= 2 && !lua_isnil(L, 2)) {
        if (!lua_istable(L, 2)) throw UserError("make_href parameter 2 is not a table");
        params = readParamsTable(L, 2);
    }
    const auto uri = Myr::Uri::parseReference(*address);
    if (!uri) throw UserError("make_href error: unknown url " + Myr::printValue(*address));
    // The path must be absolute and the address must bring no query of its own: "/a.php" passes,
    // while "a.php" and "/a.php?x=1" are refused, with or without a parameter table.
    if (uri->path.empty() || uri->path[0] != '/' || !uri->query.empty())
        throw UserError("make_href error: unknown url " + Myr::printUri(*uri));
    std::string result;
    if (!params) {
        result = Myr::printUri(*uri);
    } else {
        // The query is added as text and the whole is parsed again, so a combination that is no
        // URI is reported instead of being handed to the script.
        const std::string joined = Myr::escapeBrackets(uri->path + "?" + Myr::formEncode(*params));
        const auto composed = Myr::Uri::parseReference(joined);
        if (!composed) throw UserError("make_href error: composed address " + Myr::printValue(joined) + " is no URI");
        result = composed->toString();
    }
    lua_pushlstring(L, result.data(), result.size());
    return 1;
}

// ---- data tables ------------------------------------------------------------------

int get_semirare_encounters(lua_State* L) {
    pushTextArray(L, readCacheFile<std::vector<std::string>>("cache/data/semirares", "list of texts"));
    return 1;
}

// Builds a table from choice number to an array of spoiler texts. Both values are themselves
// printed texts inside the entry, which is why they go through maybeRead a second time. When two
// entries share a number, the later one replaces the earlier.
int get_fallback_choicespoilers(lua_State* L) {
    using Entry = std::vector<std::pair<std::string, std::string>>;
    const auto entries = readCacheFile<std::vector<Entry>>("cache/data/choice-spoilers", "list of entries");
    lua_newtable(L);
    for (const Entry& entry : entries) {
        const std::string* number = nullptr;
        const std::string* spoilers = nullptr;
        for (const auto& [key, value] : entry) {
            // Within one entry the first pair with a given key wins, and pairs with other keys are
            // ignored.
            if (key == "choice number" && !number) number = &value;
            if (key == "spoilers" && !spoilers) spoilers = &value;
        }
        std::optional<std::int32_t> choice = number ? Myr::maybeRead<std::int32_t>(*number) : std::nullopt;
        std::optional<std::vector<std::string>> texts =
            spoilers ? Myr::maybeRead<std::vector<std::string>>(*spoilers) : std::nullopt;
        if (!choice || !texts)
            throw Myr::Failure("choice-spoiler entry without a choice number and a spoiler list: " +
                               Myr::printValue(entry));
        lua_pushinteger(L, *choice);
        pushTextArray(L, *texts);
        lua_settable(L, -3);
    }
    return 1;
}

// Builds an array, counted from 1, of tables with label and items, where items is a set keyed by
// item number. The group ("x", [5, 9]) becomes {label = "x", items = {[5] = true, [9] = true}}, so
// a script tests membership by indexing and a repeated number has no effect.
int get_pulverize_groups(lua_State* L) {
    using Group = std::pair<std::string, std::vector<std::int32_t>>;
    const auto groups = readCacheFile<std::vector<Group>>("cache/data/pulverize-groups", "list of groups");
    lua_newtable(L);
    int i = 0;
    for (const auto& [label, items] : groups) {
        lua_pushinteger(L, ++i);
        lua_newtable(L);
        lua_pushlstring(L, label.data(), label.size());
        lua_setfield(L, -2, "label");
        lua_newtable(L);
        for (std::int32_t item : items) {
            lua_pushinteger(L, item);
            lua_pushboolean(L, 1);
            lua_settable(L, -3);
        }
        lua_setfield(L, -2, "items");
        lua_settable(L, -3);
    }
    return 1;
}

// Returning 0 gives the script no value, which reads as nil in an assignment, so an unknown item
// is not an error.
int pushItem(lua_State* L, const std::optional<Myr::ItemRecord>& record) {
    if (!record) return 0;
    pushTextMap(L, *record);
    return 1;
}

int get_item_data_by_id(const RefType& ref, lua_State* L) {
    const auto id = LuaModded::peekValue<lua_Integer>(L, 1);
    if (!id) return 0;
    return pushItem(L, loadItemTables(ref)->byId(*id));
}

int get_item_data_by_name(const RefType& ref, lua_State* L) {
    const auto name = LuaModded::peekValue<std::string>(L, 1);
    if (!name) return 0;
    return pushItem(L, loadItemTables(ref)->byName(*name));
}

// ---- status and inventory ----------------------------------------------------------

int get_status_info(const RefType& ref, lua_State* L) {
    const auto status = Myr::getApiStatus(ref);
    pushJsonValue(L, status.get());
    return 1;
}

// get_si would silently keep just the low bits of a number too large for a long, so the range is
// tested first.
lua_Integer luaWhole(const mpz_class& n, const char* what) {
    if (!n.fits_slong_p()) throw Myr::Failure(std::string(what) + " out of range: " + n.get_str());
    return static_cast<lua_Integer>(n.get_si());
}

int get_inventory_counts(const RefType& ref, lua_State* L) {
    const auto inventory = Myr::getApiInventory(ref);
    const auto& entries = inventory.get();
    lua_newtable(L);
    for (const auto& entry : entries) {
        // A number or count that failed to decode raises at its get, so one bad entry ends the
        // call instead of being left out of the table.
        lua_pushinteger(L, luaWhole(entry.itemNumber.get(), "item number"));
        lua_pushinteger(L, luaWhole(entry.count.get(), "item count"));
        lua_settable(L, -3);
    }
    return 1;
}

// A raw function of the common list, its whole work timed in the Lua log under its name.
using BoundRaw = int (*)(const RefType&, lua_State*);
using PlainRaw = int (*)(lua_State*);

// The lambda keeps the pointer name, not a copy of the text, so name must outlive the Lua state;
// the string literals passed below do. The result count of f goes back to Lua through
// lua_log_line.
void registerTimed(const SharedRef& ref, lua_State* L, const char* name, BoundRaw f) {
    registerBoundFunction(ref, L, name, [name, f](const RefType& r, lua_State* S) {
        return lua_log_line(r, name, [&] { return f(r, S); });
    });
}

void registerTimed(const SharedRef& ref, lua_State* L, const char* name, PlainRaw f) {
    registerBoundFunction(ref, L, name, [name, f](const RefType& r, lua_State* S) {
        return lua_log_line(r, name, [&] { return f(S); });
    });
}

}  // namespace

void registerScriptFunctions(const RefType& ref, lua_State* L, ScriptKind kind) {
    registerScriptFunctions(std::make_shared<const RefType>(ref), L, kind);
}

void registerScriptFunctions(const SharedRef& ref, lua_State* L, ScriptKind kind) {
    registerBoundFunction(ref, L, "make_href", [](const RefType&, lua_State* S) { return make_href(S); });
    registerTimed(ref, L, "get_semirare_encounters", get_semirare_encounters);
    registerTimed(ref, L, "get_inventory_counts", get_inventory_counts);
    registerTimed(ref, L, "get_status_info", get_status_info);
    registerTimed(ref, L, "get_item_data_by_id", get_item_data_by_id);
    registerTimed(ref, L, "get_item_data_by_name", get_item_data_by_name);
    registerTimed(ref, L, "get_fallback_choicespoilers", get_fallback_choicespoilers);
    registerTimed(ref, L, "get_pulverize_groups", get_pulverize_groups);
    registerVersionFunctions(L);
    registerKindFunctions(ref, L, kind);
}

}  // namespace Lua
