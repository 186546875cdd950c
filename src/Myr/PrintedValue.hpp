// The printed-value text form: one line of printable text for every value the
// system stores or logs, the lenient reader of that form, and text-mode files.
// Used by the state store, the log writers, the data cache and its stamps, the
// script bridge and every console line that embeds a value. Safe from any thread.
#pragma once

#include <gmpxx.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "Myr/Failure.hpp"
#include "Myr/Uri.hpp"
#include "Myr/UtilTypes.hpp"

namespace Myr {

// Where a value stands. In argument position (the payload of "Just " and of a
// named variant) negative numbers, present optionals, variants with payloads,
// records and maps are put in parentheses; everywhere else nothing is.
enum class Position { Top, Argument };

// The extension point: a specialization for each printable kind provides
//   static void print(std::string& out, const T& v, Position pos);
//   static bool read(ValueReader& in, T& v, Position pos);   (kinds that are read)
//   static std::string typeName();                            (the name read_e reports)
// `read` reads the bare form (the generic reader handles enclosing parentheses)
// and leaves `v` unspecified when it fails. Records and named variants are
// written with printRecord/printVariant and readRecord/readVariantPayload below.
template <typename T, typename Enable = void>
struct PrintedForm;

class ValueReader;

template <typename T>
void printTo(std::string& out, const T& v, Position pos = Position::Top) {
    PrintedForm<T>::print(out, v, pos);
}

template <typename T>
std::string printValue(const T& v) {
    std::string out;
    printTo(out, v, Position::Top);
    return out;
}

// ---- printing of the basic kinds ----------------------------------------------

// A text in double quotes with the escapes of the printed form.
void printText(std::string& out, std::string_view text);
void printWholeNumber(std::string& out, const mpz_class& n, Position pos);
void printSigned(std::string& out, long long n, Position pos);
void printUnsigned(std::string& out, unsigned long long n);

// A UTC time: "2011-03-04 05:06:07.25 UTC" (fraction digits only when nonzero,
// trailing zeros dropped).
std::string printUtcTime(UtcTime t);

// A local time with its zone: the zone's name as the platform reports it, or
// its offset as "+hhmm"/"-hhmm" when it reports none.
struct ZonedTime {
    std::chrono::local_time<std::chrono::nanoseconds> localTime;
    std::string zone;
    bool operator==(const ZonedTime&) const = default;
};
// The local time and zone of the machine at a UTC moment.
ZonedTime zonedTime(UtcTime t);

// A time span: seconds with the fraction rule of times, then "s" ("90.5s").
void printTimeSpan(std::string& out, std::chrono::nanoseconds span);

// A URI: its text unchanged, a password in the user information shown as "...".
std::string printUri(const Uri& uri);

// ---- records and named variants -----------------------------------------------

template <typename T>
struct Field {
    const char* name;
    T& value;
};
template <typename T>
Field<T> field(const char* name, T& value) {
    return Field<T>{name, value};
}

// "Name {a = 1, b = "x"}"; in argument position enclosed in parentheses.
template <typename... Ts>
void printRecord(std::string& out, Position pos, std::string_view name, const Field<Ts>&... fields) {
    if (pos == Position::Argument) out += '(';
    out += name;
    out += " {";
    bool first = true;
    auto one = [&](const auto& f) {
        if (!first) out += ", ";
        first = false;
        out += f.name;
        out += " = ";
        printTo(out, f.value, Position::Top);
    };
    (one(fields), ...);
    out += '}';
    if (pos == Position::Argument) out += ')';
}

// "Name" alone, or "Name p1 p2" with each payload in argument position; a
// variant with payloads is enclosed in parentheses in argument position.
template <typename... Ts>
void printVariant(std::string& out, Position pos, std::string_view name, const Ts&... payloads) {
    constexpr bool paren = sizeof...(Ts) > 0;
    if (paren && pos == Position::Argument) out += '(';
    out += name;
    ((out += ' ', printTo(out, payloads, Position::Argument)), ...);
    if (paren && pos == Position::Argument) out += ')';
}

// ---- the reader -----------------------------------------------------------------

// A cursor over the text being read, with the token-level operations the
// kinds' readers are built from. Every token may be preceded by white space.
class ValueReader {
public:
    explicit ValueReader(std::string_view text)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

    // Texts read from now on keep only the low 8 bits of a character code above
    // 255 (given by a numeric escape) instead of its UTF-8 bytes: the form a Lua
    // string, which holds bytes, takes of such a character.
    void keepLowBytes() { lowBytes_ = true; }

    bool atEnd() const { return p_ == end_; }
    std::string_view rest() const { return std::string_view(p_, std::size_t(end_ - p_)); }
    void skipSpace();

    // The single punctuation character c ("(", ")", "[", "]", ",", "{", "}").
    bool punct(char c);
    // The reserved "=" of a record field (not part of a longer operator).
    bool equalsSign();
    // An identifier token (a letter or "_", then letters, digits, "_", "'").
    bool identifier(std::string_view& name);
    // The identifier `name` exactly (not a prefix of a longer identifier).
    bool word(std::string_view name);
    // A text in double quotes with every escape of the reader.
    bool text(std::string& out);
    // A whole number: optional "-" token, then decimal, 0x hexadecimal or 0o
    // octal digits. Negative numbers are refused in argument position.
    bool wholeNumber(mpz_class& out, Position pos);
    // A whole number that fits long long / unsigned long long (else refused).
    bool wholeNumber(long long& out, Position pos);
    bool wholeNumber(unsigned long long& out, Position pos);
    // A UTC time in its printed form.
    bool utcTime(UtcTime& out);
    // A local time with its zone in its printed form.
    bool zonedTime(ZonedTime& out);

    // Opening parentheses: consumes every "(" token, gives their count.
    int openParens();
    // Closing parentheses: consumes up to `most` ")" tokens, gives the count.
    int closeParens(int most);

private:
    bool numberDigits(std::string& digits, int& base);
    // Date and time of day with optional fraction, as nanoseconds since the epoch.
    bool dateTime(long long& nanosSinceEpoch);

    const char* begin_;
    const char* p_;
    const char* end_;
    bool lowBytes_ = false;
};

namespace printed_detail {
template <typename T>
struct IsTuple : std::false_type {};
template <typename A, typename B>
struct IsTuple<std::pair<A, B>> : std::true_type {};
template <typename... Ts>
struct IsTuple<std::tuple<Ts...>> : std::bool_constant<(sizeof...(Ts) >= 2)> {};

template <typename T>
bool readOpen(ValueReader& in, T& v, Position pos, int& open);

// Reads the elements of a tuple after its opening parenthesis; the first
// element may still close some of the `inner` parentheses opened before it.
template <typename First, typename... Rest>
bool readTupleElements(ValueReader& in, int& inner, First& first, Rest&... rest) {
    if (!readOpen(in, first, Position::Top, inner)) return false;
    auto next = [&](auto& e) {
        int none = 0;
        return in.punct(',') && readOpen(in, e, Position::Top, none) && none == 0;
    };
    return (next(rest) && ...) && in.punct(')');
}

// Reads a value that may stand in any number of parentheses. `open` gives the
// parentheses opened before the value whose closing is still undecided (only
// the first element of a tuple has any) and gives back how many of them stay
// open. Tuples decide which "(" is their own structurally: those the first
// element closes right after itself belong to it, the innermost of the rest
// is the tuple's, the others enclose the tuple. Single pass, no backtracking.
template <typename T>
bool readOpen(ValueReader& in, T& v, Position pos, int& open) {
    const int given = open;
    const int total = given + in.openParens();
    int left;
    if constexpr (IsTuple<T>::value) {
        if (total == 0) return false;
        int inner = total - 1;
        bool ok = std::apply([&](auto&... e) { return readTupleElements(in, inner, e...); }, v);
        if (!ok) return false;
        left = inner - in.closeParens(inner);
    } else {
        if (!PrintedForm<T>::read(in, v, total == 0 ? pos : Position::Top)) return false;
        left = total - in.closeParens(total);
    }
    if (left > given) return false;  // a "(" of the value's own was not closed
    open = left;
    return true;
}

template <typename T>
concept HasTypeName = requires { PrintedForm<T>::typeName(); };
}  // namespace printed_detail

// Reads one value of kind T at the reader's position, in any number of
// parentheses.
template <typename T>
bool readAt(ValueReader& in, T& v, Position pos = Position::Top) {
    int open = 0;
    return printed_detail::readOpen(in, v, pos, open) && open == 0;
}

// Reads a list "[a,b,...]", calling element(in) for each element in order;
// used by the lists and the maps.
template <typename F>
bool readListWith(ValueReader& in, F&& element) {
    if (!in.punct('[')) return false;
    if (in.punct(']')) return true;
    do {
        if (!element(in)) return false;
    } while (in.punct(','));
    return in.punct(']');
}

// Reads "Name {a = ..., b = ...}" with the fields in the given order; refused
// in argument position, where a record needs its parentheses.
template <typename... Ts>
bool readRecord(ValueReader& in, Position pos, std::string_view name, const Field<Ts>&... fields) {
    if (pos == Position::Argument || !in.word(name) || !in.punct('{')) return false;
    bool first = true;
    auto one = [&](const auto& f) {
        if (!first && !in.punct(',')) return false;
        first = false;
        return in.word(f.name) && in.equalsSign() && readAt(in, f.value, Position::Top);
    };
    return (one(fields) && ...) && in.punct('}');
}

// Reads the payloads of a named variant whose name has just been read (with
// in.identifier); a variant with payloads is refused in argument position.
template <typename... Ts>
bool readVariantPayload(ValueReader& in, Position pos, Ts&... payloads) {
    if (sizeof...(Ts) > 0 && pos == Position::Argument) return false;
    return (readAt(in, payloads, Position::Argument) && ...);
}

// The name of a kind as read_e reports it ("Integer", "Maybe Integer").
template <typename T>
std::string typeNameOf() {
    if constexpr (printed_detail::HasTypeName<T>) return PrintedForm<T>::typeName();
    else return "Value";
}

// ---- reading entry points -------------------------------------------------------

// The value when the text holds exactly one complete value of kind T and
// nothing after it (white space before it is allowed, after it nothing is).
template <typename T>
std::optional<T> maybeRead(std::string_view text) {
    ValueReader in(text);
    T v{};
    if (!readAt(in, v, Position::Top) || !in.atEnd()) return std::nullopt;
    return v;
}

// maybeRead with codes above 255 in texts read as their low 8 bits.
template <typename T>
std::optional<T> maybeReadLowBytes(std::string_view text) {
    ValueReader in(text);
    in.keepLowBytes();
    T v{};
    if (!readAt(in, v, Position::Top) || !in.atEnd()) return std::nullopt;
    return v;
}

// The failure of read_e: "read_e error: for type Maybe <name>: (<text>,Nothing)".
Failure readEFailure(const std::string& typeName, std::string_view text);

// The value of maybeRead, or a failure raised where the value is first read.
template <typename T>
Deferred<T> read_e(std::string_view text) {
    if (auto v = maybeRead<T>(text)) return Deferred<T>(std::move(*v));
    return Deferred<T>::failedWith(readEFailure(typeNameOf<T>(), text));
}

// One complete value followed by nothing but white space; throws Failure
// ("readValue: no parse") otherwise.
[[noreturn]] void throwNoParse();
template <typename T>
T readValue(std::string_view text) {
    ValueReader in(text);
    T v{};
    if (!readAt(in, v, Position::Top)) throwNoParse();
    in.skipSpace();
    if (!in.atEnd()) throwNoParse();
    return v;
}

// The state-file form: one complete value followed by nothing or by exactly
// one line feed.
template <typename T>
std::optional<T> readStateFileValue(std::string_view text) {
    ValueReader in(text);
    T v{};
    if (!readAt(in, v, Position::Top)) return std::nullopt;
    std::string_view rest = in.rest();
    if (!rest.empty() && rest != "\n") return std::nullopt;
    return v;
}

// ---- text-mode files ------------------------------------------------------------

// Text-mode file bytes: every LF becomes CR LF on write; every CR LF becomes LF
// on read; a lone CR or LF stays as it is.
std::string toTextMode(const std::string& text);
// toTextMode of the text appended to out.
void appendTextMode(std::string& out, std::string_view text);
std::string fromTextMode(const std::string& bytes);

// A failed file operation; errorCode() is the system's error number.
class FileError : public IoError {
public:
    FileError(const std::string& text, int code) : IoError(text), code_(code) {}
    int errorCode() const { return code_; }

private:
    int code_;
};

// Writes (replacing) or reads a whole file in text mode; FileError on failure
// with the system's text ("path: No such file or directory").
void writeTextFile(const std::string& path, const std::string& text);
std::string readTextFile(const std::string& path);

// ---- the kinds --------------------------------------------------------------------

template <>
struct PrintedForm<std::string> {
    static void print(std::string& out, const std::string& v, Position) { printText(out, v); }
    static bool read(ValueReader& in, std::string& v, Position) { return in.text(v); }
    static std::string typeName() { return "String"; }
};

template <>
struct PrintedForm<mpz_class> {
    static void print(std::string& out, const mpz_class& v, Position pos) { printWholeNumber(out, v, pos); }
    static bool read(ValueReader& in, mpz_class& v, Position pos) { return in.wholeNumber(v, pos); }
    static std::string typeName() { return "Integer"; }
};

namespace printed_detail {
template <typename T>
constexpr bool isWholeBuiltin = std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                !std::is_same_v<T, char> && !std::is_same_v<T, signed char> &&
                                !std::is_same_v<T, unsigned char> && !std::is_same_v<T, char8_t> &&
                                !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t> &&
                                !std::is_same_v<T, wchar_t>;
}

// Built-in integers print as whole numbers; a number that does not fit the
// type does not read (it is never wrapped).
template <typename T>
struct PrintedForm<T, std::enable_if_t<printed_detail::isWholeBuiltin<T>>> {
    static void print(std::string& out, const T& v, Position pos) {
        if constexpr (std::is_signed_v<T>) printSigned(out, (long long)v, pos);
        else printUnsigned(out, (unsigned long long)v);
    }
    static bool read(ValueReader& in, T& v, Position pos) {
        if constexpr (std::is_signed_v<T>) {
            long long n;
            if (!in.wholeNumber(n, pos)) return false;
            if (n < (long long)std::numeric_limits<T>::min() || n > (long long)std::numeric_limits<T>::max())
                return false;
            v = T(n);
        } else {
            unsigned long long n;
            if (!in.wholeNumber(n, pos)) return false;
            if (n > (unsigned long long)std::numeric_limits<T>::max()) return false;
            v = T(n);
        }
        return true;
    }
    static std::string typeName() {
        if constexpr (std::is_signed_v<T>) return sizeof(T) <= 4 ? "Int32" : "Int";
        else return sizeof(T) <= 4 ? "Word32" : "Word";
    }
};

template <>
struct PrintedForm<bool> {
    static void print(std::string& out, bool v, Position) { out += v ? "True" : "False"; }
    static bool read(ValueReader& in, bool& v, Position) {
        std::string_view name;
        if (!in.identifier(name)) return false;
        if (name == "True") v = true;
        else if (name == "False") v = false;
        else return false;
        return true;
    }
    static std::string typeName() { return "Bool"; }
};

template <typename T>
struct PrintedForm<std::optional<T>> {
    static void print(std::string& out, const std::optional<T>& v, Position pos) {
        if (!v) {
            out += "Nothing";
            return;
        }
        if (pos == Position::Argument) out += '(';
        out += "Just ";
        printTo(out, *v, Position::Argument);
        if (pos == Position::Argument) out += ')';
    }
    static bool read(ValueReader& in, std::optional<T>& v, Position pos) {
        std::string_view name;
        if (!in.identifier(name)) return false;
        if (name == "Nothing") {
            v.reset();
            return true;
        }
        if (name != "Just" || pos == Position::Argument) return false;
        v.emplace();
        return readAt(in, *v, Position::Argument);
    }
    static std::string typeName() { return "Maybe " + argTypeName(typeNameOf<T>()); }
    static std::string argTypeName(const std::string& n) {
        bool compound = n.find(' ') != std::string::npos && n[0] != '[' && n[0] != '(';
        return compound ? "(" + n + ")" : n;
    }
};

template <typename T>
struct PrintedForm<std::vector<T>> {
    static void print(std::string& out, const std::vector<T>& v, Position) {
        out += '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out += ',';
            printTo(out, v[i], Position::Top);
        }
        out += ']';
    }
    static bool read(ValueReader& in, std::vector<T>& v, Position) {
        v.clear();
        return readListWith(in, [&](ValueReader& r) {
            v.emplace_back();
            return readAt(r, v.back(), Position::Top);
        });
    }
    static std::string typeName() { return "[" + typeNameOf<T>() + "]"; }
};

template <typename A, typename B>
struct PrintedForm<std::pair<A, B>> {
    static void print(std::string& out, const std::pair<A, B>& v, Position) {
        out += '(';
        printTo(out, v.first, Position::Top);
        out += ',';
        printTo(out, v.second, Position::Top);
        out += ')';
    }
    // Read through the tuple rule of readAt.
    static std::string typeName() { return "(" + typeNameOf<A>() + "," + typeNameOf<B>() + ")"; }
};

template <typename... Ts>
struct PrintedForm<std::tuple<Ts...>> {
    static void print(std::string& out, const std::tuple<Ts...>& v, Position) {
        out += '(';
        bool first = true;
        std::apply(
            [&](const auto&... e) {
                ((out += first ? "" : ",", first = false, printTo(out, e, Position::Top)), ...);
            },
            v);
        out += ')';
    }
    static std::string typeName() {
        std::string n = "(";
        bool first = true;
        ((n += first ? "" : ",", first = false, n += typeNameOf<Ts>()), ...);
        return n + ")";
    }
};

template <typename K, typename V, typename C, typename A>
struct PrintedForm<std::map<K, V, C, A>> {
    using Map = std::map<K, V, C, A>;
    static void print(std::string& out, const Map& m, Position pos) {
        if (pos == Position::Argument) out += '(';
        out += "fromList [";
        bool first = true;
        for (const auto& [k, v] : m) {
            if (!first) out += ',';
            first = false;
            out += '(';
            printTo(out, k, Position::Top);
            out += ',';
            printTo(out, v, Position::Top);
            out += ')';
        }
        out += ']';
        if (pos == Position::Argument) out += ')';
    }
    // "fromList" and a list of pairs in any order; a repeated key keeps its
    // last value. The list itself may stand in parentheses.
    static bool read(ValueReader& in, Map& m, Position pos) {
        if (pos == Position::Argument || !in.word("fromList")) return false;
        m.clear();
        const int open = in.openParens();
        std::pair<K, V> kv;
        bool ok = readListWith(in, [&](ValueReader& r) {
            if (!readAt(r, kv, Position::Top)) return false;
            m.insert_or_assign(m.end(), std::move(kv.first), std::move(kv.second));
            return true;
        });
        return ok && in.closeParens(open) == open;
    }
    static std::string typeName() {
        using O = PrintedForm<std::optional<K>>;
        return "Map " + O::argTypeName(typeNameOf<K>()) + " " + O::argTypeName(typeNameOf<V>());
    }
};

template <>
struct PrintedForm<UtcTime> {
    static void print(std::string& out, const UtcTime& t, Position) { out += printUtcTime(t); }
    static bool read(ValueReader& in, UtcTime& t, Position) { return in.utcTime(t); }
    static std::string typeName() { return "UtcTime"; }
};

template <>
struct PrintedForm<ZonedTime> {
    static void print(std::string& out, const ZonedTime& t, Position);
    static bool read(ValueReader& in, ZonedTime& t, Position);
    static std::string typeName() { return "ZonedTime"; }
};

template <typename Rep, typename Period>
struct PrintedForm<std::chrono::duration<Rep, Period>> {
    static void print(std::string& out, const std::chrono::duration<Rep, Period>& d, Position) {
        printTimeSpan(out, std::chrono::duration_cast<std::chrono::nanoseconds>(d));
    }
};

template <>
struct PrintedForm<Uri> {
    static void print(std::string& out, const Uri& u, Position) { out += printUri(u); }
};

}  // namespace Myr
