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
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Myr/Uri.hpp"
#include "Myr/UtilTypes.hpp"

namespace Myr {

// One record of the item file: (field name, field value) pairs in file order.
using ItemRecord = std::vector<std::pair<std::string, std::string>>;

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

// ---- printed pair lists as Lua source ----------------------------------------

// A Lua string literal that Lua 5.1 reads back as exactly these bytes.
std::string luaStringLiteral(const std::string& text);

// A printed list of text pairs as the chunk "return { [1] = { key = .., value
// = .. }, ... }"; unreadable input prints one console line and gives "".
std::string parse_table_string(const std::string& printedPairs);

// ---- item tables ---------------------------------------------------------------

// The item tables of the handle's server session, read from "cache/data/items"
// on the first call of the session; a file that cannot be read is raised and
// nothing is kept, so the next call tries again.
std::shared_ptr<Myr::ItemTables> loadItemTables(const Myr::RefType& ref);

}  // namespace Lua
