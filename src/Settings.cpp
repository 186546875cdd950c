/*
 * Resolves the addresses of remote services: five come from environment variables with fallbacks,
 * the two server bases are fixed literals. A fallback may itself call another function here, so
 * overriding the update host also moves the mirror host unless that has its own value.
 */
#include "Settings.hpp"

#include "Myr/Util.hpp"

namespace Settings {

namespace {

std::string settingOr(const std::string& name, const std::string& fallback) {
    auto value = Myr::getEnvVar(name);
    // A variable set to the empty string counts as unset.
    return (value && !value->empty()) ? *value : fallback;
}

}  // namespace

std::string updateHost() { return settingOr("QUORVEX_UPDATE_HOST", "updates.quorvex.invalid"); }

std::string mainServerBase() { return "http://www.myr.test/"; }

std::string devServerBase() { return "http://dev.myr.test/"; }

std::string mirrorHost() { return settingOr("QUORVEX_MIRROR_HOST", updateHost()); }

std::string dataRepositoryHost() { return settingOr("QUORVEX_DATA_REPO_HOST", "repository.quorvex.invalid"); }

std::string semirareSourceAddress() {
    return settingOr("QUORVEX_SEMIRARE_SOURCE",
                     "http://" + dataRepositoryHost() + "/svnroot/myrtally/src/net/myrtally/Myrtally.java");
}

std::string userScriptHost() { return settingOr("QUORVEX_USERSCRIPT_HOST", "scripts.quorvex.invalid"); }

}  // namespace Settings
