// Settings of the program that come from the environment and have a built-in
// default: the hosts of the remote services it talks to. Read anew at every
// call, so tests may change them with setenv. Safe from any thread.
#pragma once

#include <string>

namespace Settings {

// "host[:port]" of the maker's update endpoint: QUORVEX_UPDATE_HOST, else a
// placeholder host that answers nothing.
std::string updateHost();

}  // namespace Settings
