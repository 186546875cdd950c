// The game's JSON status interface: fetches the status document of "/api.php"
// (status and inventory) and reads its "status" member and the inventory
// counts. Used by the request handles' readstatus and the script bridge. Keeps
// no state; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include <gmpxx.h>

#include "Myr/Failure.hpp"
#include "Myr/Json.hpp"
#include "Myr/UtilTypes.hpp"

namespace Myr {

// The status document's text, checked to be a JSON object; otherwise a console
// block and PageErrorException "api returned: " + the text.
std::string fetchApiStatus(const RefType& ref);

// The "status" member of the handle's status document; a document that does
// not decode, or lacks the member, fails where the value is read.
Deferred<Json> getApiStatus(const RefType& ref);

struct InventoryEntry {
    Deferred<mpz_class> itemNumber;
    Deferred<mpz_class> count;
};

// One entry per member of the document's "inventory" object, in document
// order. The list fails where it is read when the document or the object is
// missing; an item number or a count that is no whole number fails where that
// value is read. A count may be a JSON number (a fraction is cut towards zero)
// or a text holding a whole number.
Deferred<std::vector<InventoryEntry>> getApiInventory(const RefType& ref);

}  // namespace Myr
