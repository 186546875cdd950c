// Entry point of the proxy: checks that the scripts are in place, reads the
// listening port, updates the data files when they are due, runs the proxy
// server until a failure or an interrupt ends it, and ends the process with a
// status that tells which.
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include <gmpxx.h>

#include "HardcodedGameStuff.hpp"
#include "Myr/Console.hpp"
#include "Myr/Failure.hpp"
#include "Myr/PrintedValue.hpp"
#include "Myr/Util.hpp"
#include "Platform.hpp"
#include "QuorvexServer.hpp"

namespace {

// QUORVEX_PORT as the port: one whole number (white space before it, nothing
// after), taken modulo 65536; 18481 when unset. A text that is no number fails
// where the server binds its socket.
Myr::Deferred<int> listeningPortSetting(const std::optional<std::string>& text) {
    if (!text) return 18481;
    const std::optional<mpz_class> number = Myr::maybeRead<mpz_class>(*text);
    if (!number)
        return Myr::Deferred<int>::failedWith(
            Myr::UserError("QUORVEX_PORT is not a whole number: " + Myr::printValue(*text)));
    mpz_class port;
    mpz_fdiv_r_ui(port.get_mpz_t(), number->get_mpz_t(), 65536);
    return static_cast<int>(port.get_si());
}

// Starting up until the server runs; fatal failures end the process here.
Myr::Deferred<int> startUp() {
    startSignalWatcher();
    platformInit();
    std::error_code ignored;
    if (std::filesystem::exists("scripts/process-page.lua", ignored)) {
        Myr::consoleLine("Starting...");
    } else {
        Myr::consoleLine("WARNING: Trying to start without required files in the \"scripts\" directory.");
        Myr::consoleLine("         Did you unzip the files correctly?");
    }
    const std::optional<std::string> portText = Myr::getEnvVar("QUORVEX_PORT");
    // An interrupt during the update fails the download under way (the update
    // reports it and start-up goes on); at any other moment of start-up it
    // ends the process.
    setProcessPhase(ProcessPhase::Downloading);
    HardcodedGameStuff::updateDataFiles();
    setProcessPhase(ProcessPhase::Starting);
    return listeningPortSetting(portText);
}

}  // namespace

int main() {
    Myr::Deferred<int> port;
    try {
        port = startUp();
    } catch (const std::exception& e) {
        Myr::consoleErrorLine("quorvex: " + Myr::failureText(e));
        ::_exit(1);
    }

    // An interrupt ends the server as a failure; it is the one way to stop the
    // proxy on purpose, so it alone ends the process with status 0.
    int status = 1;
    setProcessPhase(ProcessPhase::Serving);
    try {
        runproxyserver(proxyHandler, chatHandler, port);
    } catch (const UserInterrupt& e) {
        Myr::consoleLine("mainError: " + Myr::failureText(e));
        status = 0;
    } catch (...) {
        Myr::consoleLine("mainError: " + Myr::failureText(std::current_exception()));
    }
    Myr::consoleLine("Done! (main finished)");
    // Detached threads (workers, connections, channels) may still run: end
    // the process without running destructors under them.
    ::_exit(status);
}
