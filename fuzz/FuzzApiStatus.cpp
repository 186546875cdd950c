// Feeds arbitrary bytes to the readers of the game's JSON status document as
// the handle's status text: the "status" member and the inventory counts. A
// value that reads must write as JSON that reads back to the same value; a
// count given as a JSON number must be that number cut towards zero, worked
// out here exactly, and may fail only when the whole number is too large.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <gmpxx.h>

#include "FuzzFeed.hpp"
#include "Myr/Api.hpp"
#include "Myr/Json.hpp"

using namespace Myr;

namespace {

RefType statusHandle(const std::string& status) {
    auto noPage = [](const RefType&, const Uri&, const OptionalForm&) -> PageResult {
        throw UserError("no pages in this run");
    };
    auto noProcess = [](const RefType&, const Uri&, const OptionalForm&) -> ProcessResult {
        throw UserError("no pages in this run");
    };
    return RefType(noProcess, noPage, noPage, [status](const RefType&) { return status; }, [](const RefType&) {},
                   ConnectionType{}, std::make_shared<StateCell>(), std::make_shared<SessionDataType>(),
                   std::make_shared<LogChannel>());
}

// The JSON number text cut towards zero, or nothing when its exponent is too
// long to work out here.
std::optional<mpz_class> truncated(const std::string& t) {
    std::size_t i = 0;
    const bool negative = t[0] == '-';
    if (negative) ++i;
    std::string digits;
    long scale = 0;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) digits += t[i];
    if (i < t.size() && t[i] == '.')
        for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, --scale) digits += t[i];
    if (i < t.size()) {
        const std::string e = t.substr(i + 1);
        if (e.size() > 7) return std::nullopt;
        scale += std::stol(e);
    }
    if (scale > 30000 || scale < -30000) return std::nullopt;
    mpz_class n(digits, 10), ten = 1;
    mpz_ui_pow_ui(ten.get_mpz_t(), 10, static_cast<unsigned long>(scale < 0 ? -scale : scale));
    mpz_class whole = scale < 0 ? mpz_class(n / ten) : mpz_class(n * ten);
    return negative ? mpz_class(-whole) : whole;
}

void checkJsonRoundTrip(const Json& value) {
    const std::string text = value.write();
    Json back;
    if (!runsOrFails([&] { back = Json::parse(text); }) || !(back == value) || back.write() != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quietConsole();
    if (size > 20000) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const RefType ref = statusHandle(text);

    Json document;
    const bool isObject = runsOrFails([&] { document = Json::parseObject(text); });
    if (isObject) checkJsonRoundTrip(document);

    const Deferred<Json> status = getApiStatus(ref);
    if (status.ok() != (isObject && document.find("status"))) std::abort();
    if (status.ok()) checkJsonRoundTrip(status.get());

    const auto inventory = getApiInventory(ref);
    if (!inventory.ok()) {
        if (runsOrFails([&] { (void)document.member("inventory").asObject(); }) && isObject) std::abort();
        return 0;
    }
    const Json::Object& members = document.member("inventory").asObject();
    if (inventory.get().size() != members.size()) std::abort();
    for (std::size_t k = 0; k < members.size(); ++k) {
        const InventoryEntry& entry = inventory.get()[k];
        (void)runsOrFails([&] { (void)entry.itemNumber.get(); });
        // Counts are looked up by name: a repeated name takes the first member.
        const Json& value = *document.member("inventory").find(members[k].name);
        const bool counted = runsOrFails([&] { (void)entry.count.get(); });
        if (!value.isNumber()) {
            if (counted && !value.isString()) std::abort();
            continue;
        }
        const auto expected = truncated(value.numberText());
        if (!expected) continue;
        if (counted && entry.count.get() != *expected) std::abort();
        if (!counted && mpz_sizeinbase(expected->get_mpz_t(), 10) < 10000) std::abort();
    }
    return 0;
}
