#include "Lua.hpp"

#include <cstdio>
#include <mutex>

#include "Myr/Console.hpp"
#include "Myr/Failure.hpp"
#include "Myr/PrintedValue.hpp"

namespace Myr {

namespace {

const std::string* firstField(const ItemRecord& record, const std::string& name) {
    for (const auto& [k, v] : record)
        if (k == name) return &v;
    return nullptr;
}

}  // namespace

ItemTables::ItemTables(std::string fileText) {
    records_ = Lazy<std::vector<ItemRecord>>([text = std::move(fileText)] {
        auto records = maybeRead<std::vector<ItemRecord>>(text);
        if (!records) throw UserError("cache/data/items does not hold a list of item records");
        return std::move(*records);
    });
    idIndex_ = Lazy<std::map<std::int64_t, ItemRecord>>([records = records_] {
        std::map<std::int64_t, ItemRecord> index;
        for (const auto& record : records.get()) {
            const std::string* id = firstField(record, "id");
            std::optional<std::int64_t> n = id ? maybeRead<std::int64_t>(*id) : std::nullopt;
            if (!n) throw UserError("item record without a usable id: " + printValue(record));
            index[*n] = record;
        }
        return index;
    });
    nameIndex_ = Lazy<std::map<std::string, ItemRecord>>([records = records_] {
        std::map<std::string, ItemRecord> index;
        for (const auto& record : records.get()) {
            const std::string* name = firstField(record, "name");
            if (!name) throw UserError("item record without a name: " + printValue(record));
            index[*name] = record;
        }
        return index;
    });
}

std::optional<ItemRecord> ItemTables::byId(std::int64_t id) const {
    const auto& index = idIndex_.get();
    auto it = index.find(id);
    if (it == index.end()) return std::nullopt;
    return it->second;
}

std::optional<ItemRecord> ItemTables::byName(const std::string& name) const {
    const auto& index = nameIndex_.get();
    auto it = index.find(name);
    if (it == index.end()) return std::nullopt;
    return it->second;
}

}  // namespace Myr

namespace Lua {

// ---- printed pair lists as Lua source ----------------------------------------

std::string luaStringLiteral(const std::string& text) {
    static const char* const shortEscapes[] = {"\\a", "\\b", "\\t", "\\n", "\\v", "\\f", "\\r"};
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c >= 7 && c <= 13) {
            out += shortEscapes[c - 7];
        } else if (c >= ' ' && c <= '~') {
            out += char(c);
        } else {
            // Always three digits, so a digit after the escape is never taken into it.
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\%03u", unsigned(c));
            out += buf;
        }
    }
    return out + "\"";
}

std::string parse_table_string(const std::string& printedPairs) {
    // A Lua string holds bytes: a character above 255 becomes its low byte.
    auto pairs = Myr::maybeReadLowBytes<std::vector<std::pair<std::string, std::string>>>(printedPairs);
    if (!pairs) {
        Myr::consoleLine("parse_table_string error: " + Myr::printValue(printedPairs));
        return "";
    }
    std::string entries;
    std::size_t i = 0;
    for (const auto& [key, value] : *pairs) {
        if (i > 0) entries += ", ";
        entries += "[" + std::to_string(++i) + "] = { key = " + luaStringLiteral(key) +
                   ", value = " + luaStringLiteral(value) + " }";
    }
    return "return { " + entries + " }";
}

// ---- item tables ---------------------------------------------------------------

std::shared_ptr<Myr::ItemTables> loadItemTables(const Myr::RefType& ref) {
    // The main and chat workers of a session may both get here first: the cell
    // is filled under its lock, so the file is read and indexed once.
    std::shared_ptr<Myr::ItemTables> tables;
    ref.sessionData()->itemsCache.update([&](std::shared_ptr<Myr::ItemTables>& cell) {
        if (!cell) cell = std::make_shared<Myr::ItemTables>(Myr::readTextFile("cache/data/items"));
        tables = cell;
    });
    return tables;
}

}  // namespace Lua
