/*
 * Reads JSON text into a tree of values and writes such a tree back as text. Json::parse drives
 * nlohmann's SAX parser, whose events go to a builder that keeps the open containers on a stack
 * and hangs each finished value on its parent. The builder and the parser's iterator share one
 * pointer to the furthest byte read, from which integers are cut out of the source text. Numbers
 * stay text until asInteger or asDouble converts them. The typed accessors check the kind first
 * and throw JsonError on a mismatch, while find answers with nullptr.
 */
#include "Myr/Json.hpp"

#include <cstdlib>
#include <iterator>

#include <nlohmann/json.hpp>

namespace Myr {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJsonNumber(std::string_view t) {
    // Walks the grammar once from left to right and accepts only when the walk stops exactly at
    // the end. An empty text and "-" fail at the first digit check, and "1.5x" fails at the last
    // comparison.
    std::size_t i = 0, n = t.size();
    if (i < n && t[i] == '-') ++i;
    if (i >= n || !isDigit(t[i])) return false;
    // A leading zero stands alone: for "01" the walk stops at index 1 while n is 2, so the text is
    // refused.
    if (t[i] == '0') {
        ++i;
    } else {
        while (i < n && isDigit(t[i])) ++i;
    }
    if (i < n && t[i] == '.') {
        ++i;
        if (i >= n || !isDigit(t[i])) return false;
        while (i < n && isDigit(t[i])) ++i;
    }
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
        if (i >= n || !isDigit(t[i])) return false;
        while (i < n && isDigit(t[i])) ++i;
    }
    return i == n;
}

// A whole number larger than this many digits is refused rather than built
// (an exponent such as 1e999999999 would otherwise take all memory).
constexpr long maxIntegerDigits = 10000;

// An iterator over the input that records how far the parser has read, so
// that an integer's own source text can be cut out of the input.
class TrackingIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackingIterator() = default;
    // A null furthest means no recording; parse passes that for the end iterator.
    TrackingIterator(const char* p, const char** furthest) : p_(p), furthest_(furthest) {}
    reference operator*() const { return *p_; }
    TrackingIterator& operator++() {
        ++p_;
        // The mark only moves forward, so a copy that lags behind, such as the one post-increment
        // returns, cannot pull it back.
        if (furthest_ && p_ > *furthest_) *furthest_ = p_;
        return *this;
    }
    TrackingIterator operator++(int) {
        auto old = *this;
        ++*this;
        return old;
    }
    // Compares positions only, so the recording iterator can meet the end iterator, which records
    // nothing.
    friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) { return a.p_ == b.p_; }

private:
    const char* p_ = nullptr;
    const char** furthest_ = nullptr;
};

// Builds the value from the parser's events without recursion: open containers
// sit on an explicit stack.
class Builder {
public:
    using json = nlohmann::json;
    // Both arguments are borrowed: the text and the pointer behind furthest must outlive the
    // builder.
    Builder(std::string_view text, const char** furthest) : text_(text), furthest_(furthest) {}

    bool null() { return finish(Json()); }
    bool boolean(bool b) { return finish(Json::boolean(b)); }
    // The converted value is ignored and the digits are taken from the source, so that the number
    // keeps its own text.
    bool number_integer(json::number_integer_t) { return finish(integerFromSource()); }
    bool number_unsigned(json::number_unsigned_t) { return finish(integerFromSource()); }
    // The parser passes the token's text along with the double, so 1.50 stays "1.50". An integer
    // too large for 64 bits arrives here too and keeps its digits.
    bool number_float(json::number_float_t, const std::string& s) { return finish(Json::number(s)); }
    bool string(std::string& s) { return finish(Json::string(std::move(s))); }
    bool binary(json::binary_t&) { return fail("binary value"); }
    bool start_object(std::size_t) { return open(Json::object()); }
    // A key comes only inside an open object, so the stack is not empty. The name waits in the
    // frame until finish adds the value that belongs to it.
    bool key(std::string& k) {
        stack_.back().key = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        std::string what = e.what();
        // Drop the library's "[json.exception.parse_error.N] " tag; keep the description.
        if (!what.empty() && what[0] == '[') {
            auto close = what.find("] ");
            if (close != std::string::npos) what.erase(0, close + 2);
        }
        return fail(what);
    }

    // Moves the tree out, so it is good for one call, after the parse has succeeded.
    Json result() { return std::move(root_); }
    const std::string& error() const { return error_; }

private:
    struct Frame {
        Json value;
        std::string key;
    };

    // An integer token is -?(0|[1-9][0-9]*) and the parser has read at most one
    // byte past it, so its text ends at the furthest position read (less that
    // byte) and starts after the last byte that is neither a digit nor the sign.
    // A leading zero is a token of its own ("01" reads as 0, then fails).
    Json integerFromSource() {
        // For "[12,-345]" the parser has read 9 bytes when it reports the second number. The byte
        // before that position is "]", so end becomes 8, the digits begin at 5, the sign moves
        // start to 4, and the cut is "-345". At the end of the input there is no extra byte to
        // drop.
        std::size_t end = static_cast<std::size_t>(*furthest_ - text_.data());
        if (end > 0 && !isDigit(text_[end - 1])) --end;
        std::size_t start = end;
        while (start > 0 && isDigit(text_[start - 1])) --start;
        // In "01" the digit run covers both bytes; cutting after the zero yields "0" and not a
        // text that Json::number would throw on.
        if (start < end && text_[start] == '0') end = start + 1;
        if (start > 0 && text_[start - 1] == '-') --start;
        return Json::number(std::string(text_.substr(start, end - start)));
    }

    bool open(Json container) {
        // Tested before the push: with 512 containers open, the 513th is refused.
        if (stack_.size() >= Json::maxDepth) return fail("nesting deeper than " + std::to_string(Json::maxDepth) + " levels");
        stack_.push_back(Frame{std::move(container), {}});
        return true;
    }
    bool close() {
        // The frame must be gone before finish runs, because finish attaches to whatever is then
        // on top: the parent container, or root_ when the stack is empty.
        Json done = std::move(stack_.back().value);
        stack_.pop_back();
        return finish(std::move(done));
    }
    bool finish(Json v) {
        if (stack_.empty()) {
            root_ = std::move(v);
        } else if (stack_.back().value.isArray()) {
            stack_.back().value.push(std::move(v));
        } else {
            // Moving the name out leaves the frame ready for the next key event. A repeated name
            // is appended like any other.
            stack_.back().value.add(std::move(stack_.back().key), std::move(v));
        }
        return true;
    }
    bool fail(std::string why) {
        // Keeps the first reason only. The false returned here passes through the event handler
        // and stops the parser.
        if (error_.empty()) error_ = std::move(why);
        return false;
    }

    std::string_view text_;
    const char** furthest_;
    std::vector<Frame> stack_;
    Json root_;
    std::string error_;
};

void writeString(std::string& out, const std::string& s) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (char ch : s) {
        // Without the cast, bytes from 128 up would be negative where char is signed, and would
        // pass the test for control characters below.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

[[noreturn]] void wrongKind(const char* wanted, Json::Kind got) {
    throw JsonError(std::string("expected ") + wanted + ", found " + jsonKindName(got));
}

}  // namespace

const char* jsonKindName(Json::Kind kind) {
    switch (kind) {
        case Json::Kind::Null: return "null";
        case Json::Kind::Bool: return "boolean";
        case Json::Kind::Number: return "number";
        case Json::Kind::String: return "string";
        case Json::Kind::Array: return "array";
        case Json::Kind::Object: return "object";
    }
    return "?";
}

Json::Json() = default;
Json::~Json() = default;
Json::Json(const Json&) = default;
// A move copies kind_ but hands over the text and the lists, so a moved-from value still claims
// its old kind. Assign to it before reading it again.
Json::Json(Json&&) noexcept = default;
Json& Json::operator=(const Json&) = default;
Json& Json::operator=(Json&&) noexcept = default;

Json Json::boolean(bool b) {
    Json j;
    j.kind_ = Kind::Bool;
    j.bool_ = b;
    return j;
}

Json Json::number(std::string text) {
    // This check is what lets writeTo copy the text out without escaping and asInteger walk it
    // without testing for malformed input.
    if (!isJsonNumber(text)) throw JsonError("not a number: " + text);
    Json j;
    j.kind_ = Kind::Number;
    j.text_ = std::move(text);
    return j;
}

Json Json::number(const mpz_class& n) { return number(n.get_str()); }

Json Json::string(std::string bytes) {
    Json j;
    j.kind_ = Kind::String;
    j.text_ = std::move(bytes);
    return j;
}

Json Json::array() { return array(Array{}); }
Json Json::object() { return object(Object{}); }

Json Json::array(Array items) {
    Json j;
    j.kind_ = Kind::Array;
    j.items_ = std::move(items);
    return j;
}

Json Json::object(Object members) {
    Json j;
    j.kind_ = Kind::Object;
    j.members_ = std::move(members);
    return j;
}

Json Json::parse(std::string_view text) {
    // Starts at the first byte because integerFromSource measures its distance from text.data().
    const char* furthest = text.data();
    Builder builder(text, &furthest);
    TrackingIterator first(text.data(), &furthest), last(text.data() + text.size(), nullptr);
    bool ok = nlohmann::json::sax_parse(first, last, &builder);
    if (!ok) throw JsonError(builder.error().empty() ? "does not read" : builder.error());
    return builder.result();
}

Json Json::parseObject(std::string_view text) {
    Json j = parse(text);
    if (!j.isObject()) wrongKind("object", j.kind());
    return j;
}

bool Json::asBool() const {
    if (!isBool()) wrongKind("boolean", kind_);
    return bool_;
}

const std::string& Json::numberText() const {
    if (!isNumber()) wrongKind("number", kind_);
    return text_;
}

mpz_class Json::asInteger() const {
    // Traced for "-12.50e1": the digits are "1250" and the exponent is -2 + 1 = -1; dropping one
    // trailing zero brings it to 0, and the result is -125.
    const std::string& t = numberText();
    // Split into sign, digits (integer part then fraction) and a decimal exponent.
    std::size_t i = 0;
    bool negative = t[0] == '-';
    if (negative) ++i;
    std::string digits;
    long exponent = 0;
    for (; i < t.size() && isDigit(t[i]); ++i) digits += t[i];
    if (i < t.size() && t[i] == '.') {
        for (++i; i < t.size() && isDigit(t[i]); ++i) {
            digits += t[i];
            --exponent;
        }
    }
    // After the digits and fraction a valid number can only go on with "e" or "E", and at least
    // one exponent digit follows.
    if (i < t.size()) {  // exponent part
        ++i;
        bool expNegative = false;
        if (t[i] == '+' || t[i] == '-') expNegative = t[i++] == '-';
        long e = 0;
        for (; i < t.size(); ++i) {
            // Further digits are ignored once e has reached 1000000000, so a very long exponent
            // cannot overflow a 64-bit long.
            if (e < 1000000000L) e = e * 10 + (t[i] - '0');
        }
        exponent += expNegative ? -e : e;
    }
    auto nonZero = digits.find_first_not_of('0');
    // Zero leaves before the size check, so "0e999999999" is 0 and not too large.
    if (nonZero == std::string::npos) return 0;
    digits.erase(0, nonZero);
    // Trailing zeros cancel a negative exponent: 1200e-2 becomes 12, while 1.5 keeps exponent -1
    // and is refused below.
    while (exponent < 0 && !digits.empty() && digits.back() == '0') {
        digits.pop_back();
        ++exponent;
    }
    if (exponent < 0) throw JsonError("not a whole number: " + t);
    // Must come before the append, which would allocate the zeros. 1e9999 has 10000 digits and
    // passes; 1e10000 has one more and fails.
    if (static_cast<long>(digits.size()) + exponent > maxIntegerDigits) throw JsonError("number too large: " + t);
    digits.append(static_cast<std::size_t>(exponent), '0');
    mpz_class n(digits, 10);
    // In GMP's C++ interface -n is an expression object, so it is turned into an mpz_class to give
    // both branches one type.
    return negative ? mpz_class(-n) : n;
}

double Json::asDouble() const { return std::strtod(numberText().c_str(), nullptr); }

const std::string& Json::asText() const {
    if (!isString()) wrongKind("string", kind_);
    return text_;
}

const Json::Array& Json::asArray() const {
    if (!isArray()) wrongKind("array", kind_);
    return items_;
}

const Json::Object& Json::asObject() const {
    if (!isObject()) wrongKind("object", kind_);
    return members_;
}

const Json* Json::find(std::string_view name) const {
    if (!isObject()) return nullptr;
    // Scans from the front, so the oldest of several equal names wins. The pointer leads into
    // members_, and a later add may leave it dangling.
    for (const auto& m : members_)
        if (m.name == name) return &m.value;
    return nullptr;
}

const Json& Json::member(std::string_view name) const {
    // Tested apart from find, whose nullptr would not tell a wrong kind from a missing name.
    if (!isObject()) wrongKind("object", kind_);
    if (const Json* v = find(name)) return *v;
    throw JsonError("no member \"" + std::string(name) + "\"");
}

void Json::push(Json item) {
    if (!isArray()) wrongKind("array", kind_);
    items_.push_back(std::move(item));
}

void Json::add(std::string name, Json value) {
    if (!isObject()) wrongKind("object", kind_);
    members_.push_back(JsonMember{std::move(name), std::move(value)});
}

std::string Json::write() const {
    std::string out;
    writeTo(out);
    return out;
}

void Json::writeTo(std::string& out) const {
    switch (kind_) {
        case Kind::Null: out += "null"; break;
        case Kind::Bool: out += bool_ ? "true" : "false"; break;
        case Kind::Number: out += text_; break;
        case Kind::String: writeString(out, text_); break;
        case Kind::Array: {
            out += '[';
            for (std::size_t i = 0; i < items_.size(); ++i) {
                if (i) out += ',';
                items_[i].writeTo(out);
            }
            out += ']';
            break;
        }
        case Kind::Object: {
            out += '{';
            for (std::size_t i = 0; i < members_.size(); ++i) {
                if (i) out += ',';
                writeString(out, members_[i].name);
                out += ':';
                members_[i].value.writeTo(out);
            }
            out += '}';
            break;
        }
    }
}

bool operator==(const Json& a, const Json& b) {
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
        case Json::Kind::Null: return true;
        case Json::Kind::Bool: return a.bool_ == b.bool_;
        // Numbers compare by their text, so 1, 1.0 and 1e0 all differ. Objects are equal only with
        // the same members in the same order.
        case Json::Kind::Number:
        case Json::Kind::String: return a.text_ == b.text_;
        case Json::Kind::Array: return a.items_ == b.items_;
        case Json::Kind::Object: return a.members_ == b.members_;
    }
    return false;
}

}  // namespace Myr
