#include "Settings.hpp"

#include "Myr/Util.hpp"

namespace Settings {

namespace {

std::string settingOr(const std::string& name, const std::string& fallback) {
    auto value = Myr::getEnvVar(name);
    return (value && !value->empty()) ? *value : fallback;
}

}  // namespace

std::string updateHost() { return settingOr("QUORVEX_UPDATE_HOST", "updates.quorvex.invalid"); }

std::string mainServerBase() { return "http://www.myr.test/"; }

std::string devServerBase() { return "http://dev.myr.test/"; }

}  // namespace Settings
