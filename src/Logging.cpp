#include "Logging.hpp"

#include "Myr/Console.hpp"
#include "Myr/Failure.hpp"

namespace {

// Runs one queued write; its failure is reported and goes no further.
void runGuardedByLoop(const Myr::LogAction& action) {
    try {
        action();
    } catch (const std::exception& e) {
        Myr::consoleLine("writelog error: " + Myr::failureText(e));
    } catch (...) {
        Myr::consoleLine("writelog error: unknown failure");
    }
}

}  // namespace

void queueLogAction(const Myr::RefType& ref, Myr::LogAction action) {
    ref.logChannel()->put(std::move(action));
}

void runLogWriter(Myr::LogChannel& channel) {
    for (;;) {
        Myr::LogAction action = channel.take();
        if (!action) return;
        runGuardedByLoop(action);
    }
}

void drainLogChannel(Myr::LogChannel& channel) {
    while (auto action = channel.tryTake()) {
        if (*action) runGuardedByLoop(*action);
    }
}
