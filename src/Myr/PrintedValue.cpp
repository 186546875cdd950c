/*
 * Prints values in a readable notation and reads them back: quoted texts with escapes, whole
 * numbers and times; it also prints URIs and converts line ends for text files. The print
 * functions append to the caller's string. The reader's methods move a cursor, p_, towards end_
 * and report a mismatch by returning false. Some put the cursor back on failure and others leave
 * it where they stopped, so a caller that wants to try another reading must know which it called.
 * Printer and reader share one table of byte classes, built on first use.
 */
#include "Myr/PrintedValue.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "Platform.hpp"

namespace Myr {

namespace {

// ---- character classes (bytes taken as the characters with those codes) ------

struct ByteTables {
    bool plain[256] = {};      // written as itself inside a text
    bool space[256] = {};      // white space between tokens
    bool idStart[256] = {};    // may start an identifier
    bool idChar[256] = {};     // may continue an identifier
    bool symbol[256] = {};     // operator characters (ASCII)
    // The characters have no closing zero: "\NUL" fills all four places, so length must be used.
    struct Written {
        char chars[4];
        int length;
    };
    Written written[256] = {};  // written form of the codes that are not plain

    ByteTables() {
        for (int c = 32; c <= 126; ++c) plain[c] = c != '"' && c != '\\';
        // Codes are those of Latin-1, so 160, its no-break space, counts as white space too.
        for (int c : {9, 10, 11, 12, 13, 32, 160}) space[c] = true;
        auto letter = [&](int c) { idStart[c] = idChar[c] = true; };
        for (int c = 'a'; c <= 'z'; ++c) letter(c);
        for (int c = 'A'; c <= 'Z'; ++c) letter(c);
        letter('_');
        // Latin-1 letters count as letters, as they do for every character code.
        for (int c : {170, 181, 186}) letter(c);
        // 215 and 247 are the multiplication and division signs, which sit among the Latin-1
        // letters.
        for (int c = 192; c <= 255; ++c)
            if (c != 215 && c != 247) letter(c);
        for (int c = '0'; c <= '9'; ++c) idChar[c] = true;
        // Superscript digits and fractions may continue a name but, like 0 to 9, not start one.
        for (int c : {178, 179, 185, 188, 189, 190}) idChar[c] = true;
        idChar[int('\'')] = true;
        for (char c : std::string_view("!#$%&*+./<=>?@\\^|-~:")) symbol[(unsigned char)c] = true;

        static const char* const low[32] = {
            "\\NUL", "\\SOH", "\\STX", "\\ETX", "\\EOT", "\\ENQ", "\\ACK", "\\a",  "\\b",  "\\t", "\\n",
            "\\v",   "\\f",   "\\r",   "\\SO",  "\\SI",  "\\DLE", "\\DC1", "\\DC2", "\\DC3", "\\DC4", "\\NAK",
            "\\SYN", "\\ETB", "\\CAN", "\\EM",  "\\SUB", "\\ESC", "\\FS",  "\\GS",  "\\RS",  "\\US"};
        auto set = [&](int c, const char* form) {
            written[c].length = int(std::strlen(form));
            std::memcpy(written[c].chars, form, std::size_t(written[c].length));
        };
        for (int c = 0; c < 32; ++c) set(c, low[c]);
        set('"', "\\\"");
        set('\\', "\\\\");
        set(127, "\\DEL");
        // Codes from 128 up have three decimal digits, so 233 becomes "\233" and fills the four
        // characters exactly.
        for (int c = 128; c < 256; ++c) {
            const char digits[5] = {'\\', char('0' + c / 100), char('0' + c / 10 % 10), char('0' + c % 10), 0};
            set(c, digits);
        }
    }
};

const ByteTables& tables() {
    // Built once, at the first call; C++ makes this initialisation safe when several threads
    // arrive together.
    static const ByteTables t;
    return t;
}

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int digitValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Larger than every base in use, so the single test digitValue(c) < base also turns away
    // characters that are no digits.
    return 99;
}

// Appends a character code as bytes: codes up to 255 are one byte (text is
// bytes), larger codes (only decimal, octal or hex escapes give them) UTF-8.
void appendCode(std::string& out, unsigned long code) {
    if (code < 256) {
        out += char(code);
    } else if (code < 0x800) {
        out += char(0xC0 | (code >> 6));
        out += char(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        // Code 0x20AC gives E2 82 AC: the top 4 bits, the middle 6 and the low 6, each under its
        // marker bits.
        out += char(0xE0 | (code >> 12));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    } else {
        // Four bytes are enough because text() refuses codes above 0x10FFFF before calling.
        out += char(0xF0 | (code >> 18));
        out += char(0x80 | ((code >> 12) & 0x3F));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    }
}

// Names that text() accepts after a backslash. Some are read but not written: printText puts out a
// plain space for "SP" and "\a" for "BEL".
struct ControlName {
    const char* name;
    unsigned char code;
};
// Three-letter names come first so that "SOH" wins over "SO".
const ControlName kControlNames[] = {
    {"NUL", 0},  {"SOH", 1},  {"STX", 2},  {"ETX", 3},  {"EOT", 4},  {"ENQ", 5},  {"ACK", 6},
    {"BEL", 7},  {"DLE", 16}, {"DC1", 17}, {"DC2", 18}, {"DC3", 19}, {"DC4", 20}, {"NAK", 21},
    {"SYN", 22}, {"ETB", 23}, {"CAN", 24}, {"SUB", 26}, {"ESC", 27}, {"DEL", 127}, {"BS", 8},
    {"HT", 9},   {"LF", 10},  {"VT", 11},  {"FF", 12},  {"CR", 13},  {"SO", 14},  {"SI", 15},
    {"EM", 25},  {"FS", 28},  {"GS", 29},  {"RS", 30},  {"US", 31},  {"SP", 32},
};

// Date and time of day of a count of nanoseconds since the epoch (UTC or
// local), with the fraction rule: digits only when nonzero, trailing zeros
// dropped.
void appendDateTime(std::string& out, std::chrono::sys_time<std::chrono::nanoseconds> t) {
    using namespace std::chrono;
    // Rounds down, not towards zero, so that one nanosecond before the epoch is 1969-12-31 with a
    // time of day of 23:59:59.999999999 and not a negative one.
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss<nanoseconds> hms{t - day};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02lld:%02lld:%02lld", int(ymd.year()),
                  unsigned(ymd.month()), unsigned(ymd.day()), (long long)hms.hours().count(),
                  (long long)hms.minutes().count(), (long long)hms.seconds().count());
    out += buf;
    long long frac = hms.subseconds().count();
    if (frac != 0) {
        // 1500000 nanoseconds print as ".001500000" and are cut to ".0015". A nonzero fraction
        // makes sure that the trimming stops at a digit.
        std::snprintf(buf, sizeof buf, ".%09lld", frac);
        std::size_t n = std::strlen(buf);
        while (buf[n - 1] == '0') --n;
        out.append(buf, n);
    }
}

}  // namespace

// ---- printing -----------------------------------------------------------------

void printText(std::string& out, std::string_view text) {
    const ByteTables& t = tables();
    const unsigned char* const begin = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* const end = begin + text.size();
    // "\&" keeps a decimal escape from running into a following digit, and
    // "\SO" from reading as "\SOH".
    auto needsGap = [&](unsigned char c, const unsigned char* next) {
        // Byte 233 before "5" is written "\233\&5"; without the gap it would read back as the code
        // 2335. The test looks up to the end of the text, not of the block, so a pair split
        // between two blocks still gets its gap.
        return next < end && ((c >= 128 && isDigit(*next)) || (c == 14 && *next == 'H'));
    };
    // Written straight into the string, a block of the text at a time with
    // room for its worst case (six characters per byte, "\233\&"): a page of
    // text is tens of kilobytes, and room for all of it at once would be six
    // times that, all of it cleared and faulted in.
    constexpr std::size_t kBlock = 4096;
    std::size_t used = out.size();
    out.push_back('"');
    ++used;
    const unsigned char* p = begin;
    while (p < end) {
        const unsigned char* const blockEnd = p + std::min<std::size_t>(kBlock, std::size_t(end - p));
        // Sized from used and not from out.size(), so the spare room of the block before is
        // written over and does not add up.
        out.resize(used + 6 * std::size_t(blockEnd - p));
        // Taken anew for each block, since the resize may have moved the buffer.
        char* w = out.data() + used;
        while (p < blockEnd) {
            const unsigned char c = *p++;
            if (t.plain[c]) {
                *w++ = char(c);
                continue;
            }
            const ByteTables::Written& e = t.written[c];
            // Always copies four bytes and then advances by the real length; the next character or
            // the final resize removes the surplus. The room of six per byte covers it.
            std::memcpy(w, e.chars, 4);
            w += e.length;
            if (needsGap(c, p)) {
                *w++ = '\\';
                *w++ = '&';
            }
        }
        used = std::size_t(w - out.data());
    }
    out.resize(used);
    out.push_back('"');
}

void printWholeNumber(std::string& out, const mpz_class& n, Position pos) {
    // A negative number as an argument is put in parentheses, "(-5)", and wholeNumber refuses a
    // bare minus sign in that position.
    const bool paren = pos == Position::Argument && sgn(n) < 0;
    if (paren) out += '(';
    std::size_t at = out.size();
    // GMP asks for room for a sign and a closing zero. Its size estimate may be one digit too
    // large, so the true length is measured afterwards.
    out.resize(at + mpz_sizeinbase(n.get_mpz_t(), 10) + 2);
    mpz_get_str(out.data() + at, 10, n.get_mpz_t());
    out.resize(at + std::strlen(out.data() + at));
    if (paren) out += ')';
}

void printSigned(std::string& out, long long n, Position pos) {
    const bool paren = pos == Position::Argument && n < 0;
    if (paren) out += '(';
    out += std::to_string(n);
    if (paren) out += ')';
}

void printUnsigned(std::string& out, unsigned long long n) { out += std::to_string(n); }

std::string printUtcTime(UtcTime t) {
    std::string out;
    appendDateTime(out, t);
    return out + " UTC";
}

ZonedTime zonedTime(UtcTime t) {
    using namespace std::chrono;
    // Rounds down so that a moment before the epoch with a fraction falls in the second that
    // contains it.
    const std::time_t secs = std::time_t(floor<seconds>(t).time_since_epoch().count());
    std::tm tm{};
    ZonedTime z;
    long offset = 0;
    // If the conversion fails, the offset stays 0 and the zone is written as "+0000" below.
    if (localtime_r(&secs, &tm)) {
        offset = tm.tm_gmtoff;
        if (tm.tm_zone && *tm.tm_zone) z.zone = tm.tm_zone;
    }
    // Without a zone name the offset stands in: -12600 seconds is 3 hours and 210 % 60 = 30
    // minutes, so "-0330".
    if (z.zone.empty()) {
        char buf[48];
        const long a = offset < 0 ? -offset : offset;
        std::snprintf(buf, sizeof buf, "%c%02ld%02ld", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
        z.zone = buf;
    }
    // The offset is in whole seconds, so the fraction of t is carried over unchanged.
    z.localTime = local_time<nanoseconds>(t.time_since_epoch() + seconds(offset));
    return z;
}

bool PrintedForm<ZonedTime>::read(ValueReader& in, ZonedTime& t, Position) { return in.zonedTime(t); }

void PrintedForm<ZonedTime>::print(std::string& out, const ZonedTime& t, Position) {
    // The local count is only relabelled as system time, not converted, so the wall-clock fields
    // print as they stand.
    appendDateTime(out, std::chrono::sys_time<std::chrono::nanoseconds>(t.localTime.time_since_epoch()));
    out += ' ';
    out += t.zone;
}

void printTimeSpan(std::string& out, std::chrono::nanoseconds span) {
    long long ns = span.count();
    // Negated as unsigned, because the smallest long long has no positive counterpart. A span of
    // -1500000000 gives 1500000000 here and prints as "-1.5s".
    unsigned long long a = ns < 0 ? 0ULL - (unsigned long long)ns : (unsigned long long)ns;
    if (ns < 0) out += '-';
    out += std::to_string(a / 1000000000ULL);
    if (unsigned long long frac = a % 1000000000ULL) {
        char buf[16];
        std::snprintf(buf, sizeof buf, ".%09llu", frac);
        std::size_t n = std::strlen(buf);
        while (buf[n - 1] == '0') --n;
        out.append(buf, n);
    }
    out += 's';
}

std::string printUri(const Uri& uri) {
    if (!uri.authority) return uri.toString();
    const std::string& info = uri.authority->userInfo;
    const std::size_t colon = info.find(':');
    // The user info includes its closing "@". With no colon, or nothing between the colon and the
    // "@", there is no password to hide.
    if (colon == std::string::npos || info.compare(colon, std::string::npos, ":@") == 0) return uri.toString();
    Uri shown = uri;
    // "bob:pw@" is shown as "bob:...@". Only the copy changes, so the caller's URI keeps its
    // password.
    shown.authority->userInfo = info.substr(0, colon) + ":...@";
    return shown.toString();
}

// ---- reading ------------------------------------------------------------------

void ValueReader::skipSpace() {
    const ByteTables& t = tables();
    while (p_ < end_ && t.space[(unsigned char)*p_]) ++p_;
}

// On failure the white space before the character has still been consumed.
bool ValueReader::punct(char c) {
    skipSpace();
    if (p_ < end_ && *p_ == c) {
        ++p_;
        return true;
    }
    return false;
}

bool ValueReader::equalsSign() {
    skipSpace();
    // An equals sign that runs into another operator character is a different operator, so "==" is
    // refused. So is "=-5", while "= -5" is accepted.
    if (p_ < end_ && *p_ == '=' && (p_ + 1 == end_ || !tables().symbol[(unsigned char)p_[1]])) {
        ++p_;
        return true;
    }
    return false;
}

bool ValueReader::identifier(std::string_view& name) {
    skipSpace();
    const ByteTables& t = tables();
    if (p_ == end_ || !t.idStart[(unsigned char)*p_]) return false;
    const char* start = p_++;
    while (p_ < end_ && t.idChar[(unsigned char)*p_]) ++p_;
    // A view into the input, not a copy, so it is valid only as long as the text being read.
    name = std::string_view(start, std::size_t(p_ - start));
    return true;
}

bool ValueReader::word(std::string_view name) {
    const char* save = p_;
    std::string_view got;
    // Compares the whole identifier, so a longer name that merely begins with the wanted word does
    // not match. On failure the cursor goes back, white space included.
    if (identifier(got) && got == name) return true;
    p_ = save;
    return false;
}

int ValueReader::openParens() {
    int n = 0;
    while (punct('(')) ++n;
    return n;
}

// Takes no more than the given number, so passing the count from openParens leaves the parentheses
// of an enclosing value alone. The caller compares the two counts.
int ValueReader::closeParens(int most) {
    int n = 0;
    while (n < most && punct(')')) ++n;
    return n;
}

// On failure the cursor is not put back, and once the opening quote has been read, out may hold
// part of the text.
bool ValueReader::text(std::string& out) {
    skipSpace();
    if (p_ == end_ || *p_ != '"') return false;
    ++p_;
    out.clear();
    const ByteTables& t = tables();
    while (true) {
        const char* run = p_;
        while (p_ < end_ && *p_ != '"' && *p_ != '\\') ++p_;
        out.append(run, std::size_t(p_ - run));
        if (p_ == end_) return false;
        if (*p_++ == '"') return true;
        // An escape.
        if (p_ == end_) return false;
        const unsigned char c = (unsigned char)*p_++;
        switch (c) {
            case '"': out += '"'; continue;
            case '\\': out += '\\'; continue;
            case '\'': out += '\''; continue;
            case 'a': out += '\a'; continue;
            case 'b': out += '\b'; continue;
            case 'f': out += '\f'; continue;
            case 'n': out += '\n'; continue;
            case 'r': out += '\r'; continue;
            case 't': out += '\t'; continue;
            case 'v': out += '\v'; continue;
            // The gap that printText writes stands for no character at all.
            case '&': continue;
            case '^':
                // "\^@" to "\^_" give codes 0 to 31: "\^A" is 1.
                if (p_ < end_ && *p_ >= '@' && *p_ <= '_') {
                    out += char(*p_++ - '@');
                    continue;
                }
                return false;
            default: break;
        }
        if (t.space[c]) {  // a gap: white space between two backslashes
            while (p_ < end_ && t.space[(unsigned char)*p_]) ++p_;
            if (p_ == end_ || *p_ != '\\') return false;
            ++p_;
            continue;
        }
        int base = 0;
        if (isDigit(c)) {
            base = 10;
            // Steps back so that the loop below reads the first digit together with the rest.
            --p_;
        } else if (c == 'o' || c == 'x') {
            base = c == 'o' ? 8 : 16;
            // The letter alone is no number: at least one digit of its base must follow.
            if (p_ == end_ || digitValue((unsigned char)*p_) >= base) return false;
        }
        if (base) {
            unsigned long code = 0;
            int d;
            while (p_ < end_ && (d = digitValue((unsigned char)*p_)) < base) {
                code = code * base + d;
                // Tested after each digit, so a long run of digits stops here before code can
                // overflow.
                if (code > 0x10FFFF) return false;
                ++p_;
            }
            // For "\300" this keeps 300 & 255 = 44, one byte, where appendCode would give the two
            // UTF-8 bytes C4 AC.
            if (lowBytes_)
                out += char(code & 0xFF);
            else
                appendCode(out, code);
            continue;
        }
        // Back to the first letter, since the names are compared whole.
        --p_;
        bool named = false;
        for (const ControlName& n : kControlNames) {
            const std::size_t len = std::strlen(n.name);
            if (std::size_t(end_ - p_) >= len && std::memcmp(p_, n.name, len) == 0) {
                out += char(n.code);
                p_ += len;
                named = true;
                break;
            }
        }
        if (!named) return false;
    }
}

bool ValueReader::numberDigits(std::string& digits, int& base) {
    if (p_ == end_ || !isDigit((unsigned char)*p_)) return false;
    base = 10;
    if (*p_ == '0' && end_ - p_ >= 3) {
        const char b = p_[1];
        const int maybe = (b == 'x' || b == 'X') ? 16 : (b == 'o' || b == 'O') ? 8 : 0;
        // The prefix counts only with a digit behind it: "0x1F" is read in base 16, while "0xg"
        // reads as 0 and leaves "xg" for the caller.
        if (maybe && digitValue((unsigned char)p_[2]) < maybe) {
            base = maybe;
            p_ += 2;
        }
    }
    const char* start = p_;
    while (p_ < end_ && digitValue((unsigned char)*p_) < base) ++p_;
    digits.assign(start, std::size_t(p_ - start));
    if (base == 10 && p_ < end_) {
        // A fraction or an exponent makes a number that is not whole.
        if (*p_ == '.' && p_ + 1 < end_ && isDigit((unsigned char)p_[1])) return false;
        if (*p_ == 'e' || *p_ == 'E') {
            const char* q = p_ + 1;
            if (q < end_ && (*q == '+' || *q == '-')) ++q;
            if (q < end_ && isDigit((unsigned char)*q)) return false;
        }
    }
    return true;
}

bool ValueReader::wholeNumber(mpz_class& out, Position pos) {
    skipSpace();
    bool negative = false;
    if (p_ < end_ && *p_ == '-') {
        if (pos == Position::Argument) return false;
        negative = true;
        ++p_;
        skipSpace();
    }
    std::string digits;
    int base;
    if (!numberDigits(digits, base)) return false;
    // At most 18 decimal digits stay below 10^18 and fit an unsigned 64-bit number, so the short
    // way loses nothing. Longer numbers and other bases go through GMP.
    if (digits.size() < 19 && base == 10) {
        out = (unsigned long)std::strtoull(digits.c_str(), nullptr, 10);
    } else {
        out.set_str(digits, base);
    }
    if (negative) out = -out;
    return true;
}

bool ValueReader::wholeNumber(long long& out, Position pos) {
    mpz_class n;
    // out is set only when the value fits. The cursor has already passed the digits when the range
    // check fails.
    if (!wholeNumber(n, pos) || !n.fits_slong_p()) return false;
    // fits_slong_p tests against long, which is the right limit for out only if both types have
    // the same width.
    static_assert(sizeof(long) == sizeof(long long), "64-bit long expected");
    out = n.get_si();
    return true;
}

bool ValueReader::wholeNumber(unsigned long long& out, Position pos) {
    mpz_class n;
    // A negative number does not fit and is refused, except "-0", which is 0.
    if (!wholeNumber(n, pos) || !n.fits_ulong_p()) return false;
    out = n.get_ui();
    return true;
}

bool ValueReader::utcTime(UtcTime& out) {
    skipSpace();
    const char* save = p_;
    long long ns;
    // Exactly one space and "UTC" must follow the time. Otherwise the cursor returns to where the
    // date began, after the white space.
    if (!dateTime(ns) || end_ - p_ < 4 || std::memcmp(p_, " UTC", 4) != 0) {
        p_ = save;
        return false;
    }
    p_ += 4;
    out = UtcTime(std::chrono::nanoseconds(ns));
    return true;
}

bool ValueReader::zonedTime(ZonedTime& out) {
    skipSpace();
    const char* save = p_;
    long long ns;
    if (!dateTime(ns) || p_ == end_ || *p_ != ' ') {
        p_ = save;
        return false;
    }
    // The zone: a name ("CET") or an offset ("+0100"), up to the next delimiter.
    const char* z = ++p_;
    while (p_ < end_ && (std::isalnum((unsigned char)*p_) || *p_ == '+' || *p_ == '-' || *p_ == '_' || *p_ == '/'))
        ++p_;
    if (p_ == z) {
        p_ = save;
        return false;
    }
    out.zone.assign(z, std::size_t(p_ - z));
    // The clock reading is stored as written; the zone is kept as text and no offset is applied.
    out.localTime = std::chrono::local_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(ns));
    return true;
}

bool ValueReader::dateTime(long long& nanosSinceEpoch) {
    using namespace std::chrono;
    const char* save = p_;
    auto fail = [&] {
        p_ = save;
        return false;
    };
    auto fixed = [&](int width, long& v) {
        if (end_ - p_ < width) return false;
        v = 0;
        for (int i = 0; i < width; ++i) {
            // Every place needs a digit, so "2024-1-05" fails on its one-digit month. The cursor
            // moves only after all places have passed.
            if (!isDigit((unsigned char)p_[i])) return false;
            v = v * 10 + (p_[i] - '0');
        }
        p_ += width;
        return true;
    };
    auto lit = [&](char c) {
        if (p_ < end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    };
    // The year: four or more digits (more only within the clock's range).
    long yearValue = 0;
    const char* ys = p_;
    while (p_ < end_ && isDigit((unsigned char)*p_)) {
        if (p_ - ys >= 6) return fail();
        yearValue = yearValue * 10 + (*p_++ - '0');
    }
    if (p_ - ys < 4) return fail();
    long mo, d, h, mi, s;
    if (!lit('-') || !fixed(2, mo) || !lit('-') || !fixed(2, d) || !lit(' ') || !fixed(2, h) || !lit(':') ||
        !fixed(2, mi) || !lit(':') || !fixed(2, s))
        return fail();
    long long frac = 0;
    // A dot without a digit behind it is left unread and does not make the time fail.
    if (p_ + 1 < end_ && *p_ == '.' && isDigit((unsigned char)p_[1])) {
        ++p_;
        int n = 0;
        while (p_ < end_ && isDigit((unsigned char)*p_)) {
            // Digits after the ninth are consumed but dropped, so the fraction is cut off and not
            // rounded.
            if (n < 9) frac = frac * 10 + (*p_ - '0');
            ++n;
            ++p_;
        }
        // Scales a short fraction to nanoseconds: ".5" gives 5, then eight factors of ten make it
        // 500000000.
        for (; n < 9; ++n) frac *= 10;
    }
    const year_month_day ymd{year(int(yearValue)), month(unsigned(mo)), day(unsigned(d))};
    // Refuses days the month does not have, such as 30 February, and also a leap second written as
    // 60.
    if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return fail();
    // Only moments the nanosecond clock can hold (about 1678 to 2261).
    const long long dayCount = sys_days(ymd).time_since_epoch().count();
    // 106700 days are about 9.2189 * 10^18 nanoseconds, below the long long limit of about 9.2234
    // * 10^18, so the sum below cannot overflow even with a full day added.
    if (dayCount < -106700 || dayCount > 106700) return fail();
    // 1970-01-02 00:00:01.5 has day count 1 and gives 86400 + 1.5 seconds, that is 86401500000000.
    nanosSinceEpoch = dayCount * 86400LL * 1000000000LL + ((h * 60 + mi) * 60 + s) * 1000000000LL + frac;
    return true;
}

Failure readEFailure(const std::string& typeName, std::string_view text) {
    std::string msg = "read_e error: for type Maybe ";
    msg += PrintedForm<std::optional<int>>::argTypeName(typeName);
    msg += ": (";
    // Printed as a quoted text, so the input x1 shows up as ("x1",Nothing) and odd bytes appear as
    // escapes.
    printText(msg, text);
    msg += ",Nothing)";
    return Failure(msg);
}

void throwNoParse() { throw Failure("readValue: no parse"); }

// ---- text-mode files ----------------------------------------------------------

std::string toTextMode(const std::string& text) {
    std::string out;
    // Leaves room for one line break per 16 bytes; more breaks only make the string grow.
    out.reserve(text.size() + text.size() / 16);
    appendTextMode(out, text);
    return out;
}

// Puts "\r" before every "\n", even one that already has it: "\r\n" becomes "\r\r\n". fromTextMode
// takes exactly one away again, so the text survives the round trip unchanged.
void appendTextMode(std::string& out, std::string_view text) {
    std::size_t start = 0;
    for (std::size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', start)) {
        out.append(text.data() + start, nl - start);
        out += "\r\n";
        start = nl + 1;
    }
    // The rest after the last line break, or the whole text when there was none.
    out.append(text.data() + start, text.size() - start);
}

std::string fromTextMode(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Drops only a "\r" directly before "\n"; one that stands alone or ends the text is kept.
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
        out.push_back(bytes[i]);
    }
    return out;
}

void writeTextFile(const std::string& path, const std::string& text) { writeWholeFile(path, toTextMode(text)); }

std::string readTextFile(const std::string& path) { return fromTextMode(readWholeFile(path)); }

}  // namespace Myr
