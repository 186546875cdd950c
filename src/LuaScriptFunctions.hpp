// The functions that every hook script gets whatever its kind (the address
// builder make_href, the readers of the data tables in "cache/data/", the
// player's status and inventory, the version functions) and the registration
// of a run's whole function set. Used by the script runner on the thread of one
// run; a Lua state is used by that thread only.
#pragma once

#include "Lua.hpp"
#include "Myr/UtilTypes.hpp"

struct lua_State;

namespace Lua {

// Stores the common functions and then the kind's own set as globals of the
// run's state, each bound to the run's request handle.
void registerScriptFunctions(const Myr::RefType& ref, lua_State* L, ScriptKind kind);
void registerScriptFunctions(const SharedRef& ref, lua_State* L, ScriptKind kind);

}  // namespace Lua
