/*
 * Turns an exception, held directly or by pointer, into its text, with fixed texts for a null
 * pointer and for types outside std::exception.
 */
#include "Myr/Failure.hpp"

namespace Myr {

std::string failureText(const std::exception& e) { return e.what(); }

std::string failureText(const std::exception_ptr& e) {
    if (!e) return "no failure";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace Myr
