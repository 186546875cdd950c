// Settings of the program: the addresses of the remote services it talks to.
// Those that come from the environment have a built-in default and are read
// anew at every call, so tests may change them with setenv. Safe from any thread.
#pragma once

#include <string>

namespace Settings {

// "host[:port]" of the maker's update endpoint: QUORVEX_UPDATE_HOST, else a
// placeholder host that answers nothing.
std::string updateHost();

// The base addresses of the game's main web server and of its development web
// server (absolute, path "/"); QUORVEX_SERVER, read by the request pipeline,
// replaces both.
std::string mainServerBase();
std::string devServerBase();

// "host[:port]" of the maker's data mirror: QUORVEX_MIRROR_HOST, else the
// update host (the maker serves both).
std::string mirrorHost();

// "host[:port]" of the other client program's public repository, whose data
// directory holds the tab-separated tables: QUORVEX_DATA_REPO_HOST, else a
// placeholder host.
std::string dataRepositoryHost();

// The full address of that program's main source file, the upstream source of
// the semi-rare encounters: QUORVEX_SEMIRARE_SOURCE, else its place in the
// repository on dataRepositoryHost().
std::string semirareSourceAddress();

// "host[:port]" of the public user-script site: QUORVEX_USERSCRIPT_HOST, else
// a placeholder host.
std::string userScriptHost();

}  // namespace Settings
