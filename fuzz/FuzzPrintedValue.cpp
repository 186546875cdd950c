// Feeds arbitrary bytes to the printed-value readers of every kind the state
// files, the data-cache files, the stamps and the script parameters use. Whatever reads must print to a text
// that reads back to the same value and prints the same again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Myr/PrintedValue.hpp"

namespace {

using Myr::UtcTime;
using StateMap = std::map<std::string, std::string>;

template <typename T>
void check(const std::string& input) {
    std::optional<T> v = Myr::maybeRead<T>(input);
    std::optional<T> fromState = Myr::readStateFileValue<T>(input);
    // The state-file form accepts what maybeRead accepts, and the same value.
    if (v && !(fromState && *fromState == *v)) std::abort();
    if (!fromState) return;
    if (!v && !(input.size() && input.back() == '\n')) std::abort();
    const std::string printed = Myr::printValue(*fromState);
    std::optional<T> back = Myr::maybeRead<T>(printed);
    if (!back || !(*back == *fromState)) std::abort();
    if (Myr::printValue(*back) != printed) std::abort();
    if (!(Myr::readStateFileValue<T>(printed + "\n") == back)) std::abort();
    // Printed values hold printable characters only.
    for (unsigned char c : printed)
        if (c < 32 || c > 126) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    check<StateMap>(input);
    check<std::vector<std::pair<std::string, std::string>>>(input);
    check<std::optional<StateMap>>(input);
    check<mpz_class>(input);
    check<long long>(input);
    check<std::string>(input);
    check<UtcTime>(input);
    check<std::pair<std::string, UtcTime>>(input);
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    check<std::vector<std::string>>(input);
    check<std::vector<Pairs>>(input);
    check<std::vector<std::pair<std::string, std::vector<std::int32_t>>>>(input);
    check<std::vector<std::pair<std::string, Pairs>>>(input);
    check<std::vector<std::pair<mpz_class, std::string>>>(input);
    return 0;
}
