// The JSON value type: objects keep their members in document order with repeated
// names, numbers keep their source text, strings are UTF-8 bytes. Read from text by
// Json::parse, written as compact text by write(). Used by the status interface, the
// state snapshot, the stored settings and the script bridge. Values are plain data:
// safe to share between threads for reading.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gmpxx.h>

#include "Myr/Failure.hpp"

namespace Myr {

// A text that does not read as JSON, or a value of the wrong kind or without the
// member asked for. The text names what failed.
class JsonError : public Failure {
public:
    explicit JsonError(const std::string& detail) : Failure("JSON error: " + detail) {}
};

struct JsonMember;

class Json {
public:
    enum class Kind { Null, Bool, Number, String, Array, Object };
    using Array = std::vector<Json>;
    using Object = std::vector<JsonMember>;

    // Documents nested deeper than this do not read (every walk over a value recurses).
    static constexpr std::size_t maxDepth = 512;

    Json();  // null
    // Out of line so that the containers of the still incomplete member type
    // are only instantiated where both types are complete.
    ~Json();
    Json(const Json&);
    Json(Json&&) noexcept;
    Json& operator=(const Json&);
    Json& operator=(Json&&) noexcept;
    static Json boolean(bool b);
    // A number from its JSON text, kept as given; fails when the text is no JSON number.
    static Json number(std::string text);
    static Json number(const mpz_class& n);
    static Json string(std::string bytes);
    static Json array();  // empty
    static Json array(Array items);
    static Json object();  // empty
    static Json object(Object members);

    // Reads one whole JSON document; anything after it but white space fails.
    static Json parse(std::string_view text);
    // Reads one whole JSON document that must be an object.
    static Json parseObject(std::string_view text);

    Kind kind() const { return kind_; }
    bool isNull() const { return kind_ == Kind::Null; }
    bool isBool() const { return kind_ == Kind::Bool; }
    bool isNumber() const { return kind_ == Kind::Number; }
    bool isString() const { return kind_ == Kind::String; }
    bool isArray() const { return kind_ == Kind::Array; }
    bool isObject() const { return kind_ == Kind::Object; }

    // Conversions; each fails with JsonError when the value is of another kind.
    bool asBool() const;
    const std::string& numberText() const;
    mpz_class asInteger() const;  // a number with an integral value
    double asDouble() const;
    const std::string& asText() const;  // a string's bytes
    const Array& asArray() const;
    const Object& asObject() const;

    // The value of the first member of that name, or nullptr (also for a non-object).
    const Json* find(std::string_view name) const;
    // As find, but fails when the value is no object or has no such member.
    const Json& member(std::string_view name) const;

    // Building: appends to an array, or a member to an object.
    void push(Json item);
    void add(std::string name, Json value);

    // Compact text: no white space, members in list order; strings escape only '"',
    // '\' and the bytes below 32.
    std::string write() const;
    void writeTo(std::string& out) const;

    friend bool operator==(const Json& a, const Json& b);

private:
    Kind kind_ = Kind::Null;
    bool bool_ = false;
    std::string text_;  // number text or string bytes
    Array items_;
    Object members_;
};

struct JsonMember {
    std::string name;
    Json value;
    friend bool operator==(const JsonMember&, const JsonMember&) = default;
};

// The name of a kind, as error texts give it ("object", "array", ...).
const char* jsonKindName(Json::Kind kind);

}  // namespace Myr
