/*
 * Fetches the status document as checked text and turns such text into JSON values and big whole
 * numbers. The two readers take the text from the handle's readstatus operation and parse it anew
 * on each call, so they share no parsed document. Whatever readstatus throws reaches the caller at
 * once, while a decoding failure is kept in the Deferred result.
 */
#include "Myr/Api.hpp"

#include "Myr/Connection.hpp"
#include "Myr/Console.hpp"
#include "Myr/Mask.hpp"
#include "Myr/PrintedValue.hpp"
#include "Myr/Util.hpp"

namespace Myr {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A JSON number as a whole number; a fraction is cut towards zero.
mpz_class wholeNumber(const Json& number) {
    try {
        return number.asInteger();
    } catch (const JsonError&) {
        // digits gathers the digits without the point, and shift is the power of ten that scales
        // them back: 0.52e1 gives 052, with shift going from -2 to -1.
        const std::string& t = number.numberText();
        std::size_t i = 0;
        const bool negative = t[0] == '-';
        if (negative) ++i;
        std::string digits;
        long shift = 0;
        for (; i < t.size() && isDigit(t[i]); ++i) digits += t[i];
        if (i < t.size() && t[i] == '.')
            for (++i; i < t.size() && isDigit(t[i]); ++i, --shift) digits += t[i];
        if (i < t.size()) {
            ++i;
            const bool expNegative = t[i] == '-';
            if (t[i] == '+' || t[i] == '-') ++i;
            long e = 0;
            // Stops once e reaches a billion, so an exponent of any length keeps e below ten
            // billion.
            for (; i < t.size() && e < 1000000000L; ++i) e = e * 10 + (t[i] - '0');
            shift += expNegative ? -e : e;
        }
        if (shift >= 0) throw;  // whole, but too large
        const std::size_t drop = static_cast<std::size_t>(-shift);
        // Dropping places cuts towards zero because the sign is kept apart: -1.5 goes from 15 to 1
        // to -1. For 5e-3 the three places outnumber the one digit, leaving 0.
        digits.resize(drop >= digits.size() ? 0 : digits.size() - drop);
        if (digits.empty()) return 0;
        // The digits left may begin with zeros ("0.52e1" leaves "05"): read them as a number, not as JSON.
        const mpz_class whole(digits, 10);
        return negative ? mpz_class(-whole) : whole;
    }
}

Deferred<mpz_class> inventoryCount(const Json& inventory, const std::string& name) {
    // The name must be a member of this object, since the result of find is dereferenced
    // unchecked.
    const Json& value = *inventory.find(name);
    if (value.isNumber()) return Deferred<mpz_class>::capture([&] { return wholeNumber(value); });
    if (value.isString()) return read_e<mpz_class>(value.asText());
    return Deferred<mpz_class>::failedWith(
        JsonError("inventory count of " + printValue(name) + " is a " + jsonKindName(value.kind()) + ", not a number or a text"));
}

}  // namespace

std::string fetchApiStatus(const RefType& ref) {
    const std::string text = nochangeGetPageChecked(
        "/api.php?what=status,inventory&for=quorvex+" + programVersion() + "+by+Varnel&format=json", ref);
    // Parsed only as a test; callers get the text itself.
    try {
        (void)Json::parseObject(text);
    } catch (const JsonError&) {
        for (const char* line : {"API status,inventory returned:", "  ===", ""}) consoleLine(line);
        consoleLine(maskedForLog(text));
        for (const char* line : {"", "  ===", "", ""}) consoleLine(line);
        throw PageErrorException("api returned: " + text);
    }
    return text;
}

Deferred<Json> getApiStatus(const RefType& ref) {
    const std::string text = ref.readstatus()(ref);
    return Deferred<Json>::capture([&] { return Json::parseObject(text).member("status"); });
}

Deferred<std::vector<InventoryEntry>> getApiInventory(const RefType& ref) {
    const std::string text = ref.readstatus()(ref);
    return Deferred<std::vector<InventoryEntry>>::capture([&] {
        // Held in a local because inventory refers into it throughout the loop.
        const Json document = Json::parseObject(text);
        const Json& inventory = document.member("inventory");
        std::vector<InventoryEntry> entries;
        // A bad name or count spoils only its own field, and the other entries stay readable.
        for (const JsonMember& m : inventory.asObject())
            entries.push_back(InventoryEntry{read_e<mpz_class>(m.name), inventoryCount(inventory, m.name)});
        return entries;
    });
}

}  // namespace Myr
