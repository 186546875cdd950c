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

}  // namespace Settings
