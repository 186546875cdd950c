#include "Myr/PrintedValue.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

using namespace Myr;
using namespace std::chrono;

namespace {

// A record and a variant as later modules define them, through the extension point.
struct Sample {
    std::string name;
    mpz_class turns;
    std::optional<mpz_class> level;
    bool operator==(const Sample&) const = default;
};

struct Shape {
    enum Kind { Dot, Box } kind = Dot;
    mpz_class width;
    std::string label;
    bool operator==(const Shape&) const = default;
};

}  // namespace

template <>
struct Myr::PrintedForm<Sample> {
    static void print(std::string& out, const Sample& v, Position pos) {
        printRecord(out, pos, "Sample", field("name", v.name), field("turns", v.turns), field("level", v.level));
    }
    static bool read(ValueReader& in, Sample& v, Position pos) {
        return readRecord(in, pos, "Sample", field("name", v.name), field("turns", v.turns),
                          field("level", v.level));
    }
};

template <>
struct Myr::PrintedForm<Shape> {
    static void print(std::string& out, const Shape& v, Position pos) {
        if (v.kind == Shape::Dot) printVariant(out, pos, "Dot");
        else printVariant(out, pos, "Box", v.width, v.label);
    }
    static bool read(ValueReader& in, Shape& v, Position pos) {
        std::string_view name;
        if (!in.identifier(name)) return false;
        if (name == "Dot") {
            v = Shape{};
            return readVariantPayload(in, pos);
        }
        v.kind = Shape::Box;
        return name == "Box" && readVariantPayload(in, pos, v.width, v.label);
    }
};

namespace {

const UtcTime kTime = sys_days{year{2011} / 3 / 4} + hours{5} + minutes{6} + seconds{7};

struct RoundTrip {
    std::string printed;
    std::function<std::string()> print;
    std::function<bool()> readsBack;  // maybeRead of `printed` gives the value
};

template <typename T>
RoundTrip trip(T value, std::string printed) {
    return RoundTrip{printed, [value] { return printValue(value); },
                     [value, printed] {
                         auto back = maybeRead<T>(printed);
                         return back && *back == value;
                     }};
}

std::string allLowCodes() {
    std::string s;
    for (int c = 0; c < 32; ++c) s += char(c);
    return s;
}

}  // namespace

TEST(PrintedValue, RoundTripEveryKindAndEscape) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    using Map = std::map<std::string, std::string>;
    const RoundTrip cases[] = {
        // texts and every character rule
        trip<std::string>("", R"("")"),
        trip<std::string>("day", R"("day")"),
        trip<std::string>("it's", R"("it's")"),
        trip<std::string>("a\"b\\c", R"("a\"b\\c")"),
        trip<std::string>("\x7f", R"("\DEL")"),
        trip<std::string>("\xe9" "5", R"("\233\&5")"),
        trip<std::string>("\xe9" "a\xff", R"("\233a\255")"),
        trip<std::string>("\xc3\xa9\xe9", R"("\195\169\233")"),
        trip<std::string>("\x0eH", R"("\SO\&H")"),
        trip<std::string>("\x0e" "I\x0e", R"("\SOI\SO")"),
        trip<std::string>("\x01H", R"("\SOHH")"),
        trip<std::string>(allLowCodes(),
                          R"("\NUL\SOH\STX\ETX\EOT\ENQ\ACK\a\b\t\n\v\f\r\SO\SI\DLE\DC1\DC2\DC3\DC4\NAK\SYN\ETB\CAN\EM\SUB\ESC\FS\GS\RS\US")"),
        trip<std::string>(std::string("a\0" "1", 3), R"("a\NUL1")"),
        // whole numbers
        trip(mpz_class(0), "0"),
        trip(mpz_class(-7), "-7"),
        trip(mpz_class("1267650600228229401496703205376"), "1267650600228229401496703205376"),
        trip<long long>(INT64_MIN, "-9223372036854775808"),
        trip<std::uint64_t>(UINT64_MAX, "18446744073709551615"),
        trip<int>(42, "42"),
        // optional values and argument position
        trip(std::optional<mpz_class>(42), "Just 42"),
        trip(std::optional<mpz_class>(-7), "Just (-7)"),
        trip(std::optional<mpz_class>(), "Nothing"),
        trip(std::optional<std::string>("day"), R"(Just "day")"),
        trip(std::optional<std::optional<int>>(std::optional<int>(1)), "Just (Just 1)"),
        trip(std::optional<std::optional<int>>(std::optional<int>()), "Just Nothing"),
        trip(std::optional<Map>(Map{{"a", "b"}}), R"(Just (fromList [("a","b")]))"),
        trip(std::optional<std::vector<int>>(std::vector<int>{-1}), "Just [-1]"),
        trip(std::optional<std::pair<int, int>>(std::pair(-1, 2)), "Just (-1,2)"),
        trip(std::optional<UtcTime>(kTime), "Just 2011-03-04 05:06:07 UTC"),
        trip(std::optional<bool>(true), "Just True"),
        // lists, tuples, maps
        trip(std::vector<mpz_class>{1, -2, 3}, "[1,-2,3]"),
        trip(std::vector<std::string>{}, "[]"),
        trip(Pairs{{"a", "1"}, {"a", "2"}}, R"([("a","1"),("a","2")])"),
        trip(std::pair<std::string, std::string>("day", "1"), R"(("day","1"))"),
        trip(std::tuple<int, std::string, int>(1, "x", -3), R"((1,"x",-3))"),
        trip(std::pair<std::pair<int, int>, std::vector<int>>({1, 2}, {}), "((1,2),[])"),
        trip(Map{}, "fromList []"),
        trip(Map{{"day", "1"}, {"character", "x"}, {"ascension", "2"}},
             R"(fromList [("ascension","2"),("character","x"),("day","1")])"),
        trip(Map{{"ab", ""}, {"a", ""}, {"\xe9", ""}, {"B", ""}}, R"(fromList [("B",""),("a",""),("ab",""),("\233","")])"),
        trip(std::map<mpz_class, std::string>{{10, "b"}, {-1, "a"}, {2, "c"}},
             R"(fromList [(-1,"a"),(2,"c"),(10,"b")])"),
        trip(std::vector<Map>{Map{}}, "[fromList []]"),
        // times
        trip(kTime, "2011-03-04 05:06:07 UTC"),
        trip(kTime + nanoseconds{123456700}, "2011-03-04 05:06:07.1234567 UTC"),
        trip(UtcTime(sys_days{year{1900} / 1 / 1}) + milliseconds{250}, "1900-01-01 00:00:00.25 UTC"),
        trip(std::pair<std::string, UtcTime>("quorvex 1.0", kTime), R"(("quorvex 1.0",2011-03-04 05:06:07 UTC))"),
        // records and named variants through the extension point
        trip(Sample{"x", -3, mpz_class(4)}, R"(Sample {name = "x", turns = -3, level = Just 4})"),
        trip(std::optional<Sample>(Sample{"", 0, {}}), R"(Just (Sample {name = "", turns = 0, level = Nothing}))"),
        trip(Shape{}, "Dot"),
        trip(Shape{Shape::Box, -3, "x"}, R"(Box (-3) "x")"),
        trip(std::optional<Shape>(Shape{Shape::Box, 3, "x"}), R"(Just (Box 3 "x"))"),
        trip(std::optional<Shape>(Shape{}), "Just Dot"),
        trip(std::vector<Shape>{Shape{Shape::Box, 1, ""}}, R"([Box 1 ""])"),
    };
    for (const RoundTrip& c : cases) {
        EXPECT_EQ(c.print(), c.printed);
        EXPECT_TRUE(c.readsBack()) << "does not read back: " << c.printed;
    }
}

TEST(PrintedValue, PrintOnlyKinds) {
    auto uri = [](const char* text) { return *Uri::parseReference(text); };
    EXPECT_EQ(printValue(uri("http://user:secret@host:80/p?q#f")), "http://user:...@host:80/p?q#f");
    EXPECT_EQ(printValue(uri("http://user@host/")), "http://user@host/");
    EXPECT_EQ(printValue(uri("http://user:@host/")), "http://user:@host/");
    EXPECT_EQ(printValue(std::optional<Uri>(uri("/a.php?x=1"))), "Just /a.php?x=1");

    EXPECT_EQ(printValue(seconds{86400}), "86400s");
    EXPECT_EQ(printValue(milliseconds{90500}), "90.5s");
    EXPECT_EQ(printValue(std::optional<nanoseconds>(nanoseconds{-1250000000})), "Just -1.25s");
    EXPECT_EQ(printValue(nanoseconds{0}), "0s");

    const auto local = local_days{year{2011} / 3 / 4} + hours{5} + minutes{6} + seconds{7} + milliseconds{500};
    EXPECT_EQ(printValue(ZonedTime{local, "CET"}), "2011-03-04 05:06:07.5 CET");
    ASSERT_EQ(setenv("TZ", "UTC", 1), 0);
    tzset();
    EXPECT_EQ(printValue(zonedTime(kTime)), "2011-03-04 05:06:07 UTC");
    ASSERT_EQ(setenv("TZ", "EST5EDT", 1), 0);
    tzset();
    EXPECT_EQ(printValue(zonedTime(kTime)), "2011-03-04 00:06:07 EST");

    // Local times with zone read back as printed; a missing zone or time does not read.
    EXPECT_EQ(maybeRead<ZonedTime>("2011-03-04 05:06:07.5 CET"), (ZonedTime{local, "CET"}));
    EXPECT_EQ(maybeRead<ZonedTime>(" 2011-03-04 05:06:07.5 +0130"), (ZonedTime{local, "+0130"}));
    EXPECT_EQ(maybeRead<std::optional<ZonedTime>>("Just 2011-03-04 05:06:07.5 CET"), (ZonedTime{local, "CET"}));
    for (const char* bad : {"2011-03-04 05:06:07", "2011-03-04 05:06:07 ", "2011-03-04 CET", "yesterday"})
        EXPECT_FALSE(maybeRead<ZonedTime>(bad)) << bad;
}

namespace {

struct ReadCase {
    std::string text;
    std::function<std::optional<std::string>(const std::string&)> readAndPrint;
    const char* expect;  // printed form of what reads; nullptr: must not read
};

template <typename T>
std::function<std::optional<std::string>(const std::string&)> as() {
    return [](const std::string& text) -> std::optional<std::string> {
        if (auto v = maybeRead<T>(text)) return printValue(*v);
        return std::nullopt;
    };
}

}  // namespace

TEST(PrintedValue, ReaderLeniencyAndRefusals) {
    const auto num = as<mpz_class>();
    const auto text = as<std::string>();
    const auto maybeNum = as<std::optional<mpz_class>>();
    const auto map = as<std::map<std::string, std::string>>();
    const auto pair = as<std::pair<std::string, std::string>>();
    const auto nested = as<std::pair<std::pair<int, int>, int>>();
    const auto list = as<std::vector<int>>();
    const auto time = as<UtcTime>();
    const auto sample = as<std::optional<Sample>>();
    const auto i16 = as<std::int16_t>();
    const ReadCase cases[] = {
        // whole numbers
        {"  42", num, "42"},
        {"\t\n\r\v\f 42", num, "42"},
        {"42 ", num, nullptr},
        {"42\n", num, nullptr},
        {"(42)", num, "42"},
        {" ( ( 42 ) )", num, "42"},
        {"((42)", num, nullptr},
        {"(42))", num, nullptr},
        {"- 7", num, "-7"},
        {"(-7)", num, "-7"},
        {"007", num, "7"},
        {"0x1F", num, "31"},
        {"0X1f", num, "31"},
        {"0o17", num, "15"},
        {"-0O17", num, "-15"},
        {"0x", num, nullptr},
        {"1.5", num, nullptr},
        {"1e5", num, nullptr},
        {"1E-5", num, nullptr},
        {"12a", num, nullptr},
        {"--7", num, nullptr},
        {"+7", num, nullptr},
        {"-(7)", num, nullptr},
        {"", num, nullptr},
        {"32768", i16, nullptr},
        {"-32768", i16, "-32768"},
        // optional values and argument position
        {"Just -7", maybeNum, nullptr},
        {"Just (-7)", maybeNum, "Just (-7)"},
        {"Just(5)", maybeNum, "Just 5"},
        {"(Just ((5)))", maybeNum, "Just 5"},
        {"Just5", maybeNum, nullptr},
        {"Just Just 5", as<std::optional<std::optional<int>>>(), nullptr},
        {"Just (Just 5)", as<std::optional<std::optional<int>>>(), "Just (Just 5)"},
        {"Nothing 5", maybeNum, nullptr},
        // texts: every escape of the reader
        {R"("\SOH")", text, R"("\SOH")"},
        {R"("\SO\&H")", text, R"("\SO\&H")"},
        {R"("\^A\^@\^[\^\\^]\^^\^_")", text, R"("\SOH\NUL\ESC\FS\GS\RS\US")"},
        {R"("\o17\x1F\x7e")", text, R"("\SI\US~")"},
        {R"("\'")", text, R"("'")"},
        {R"("\BEL\BS\HT\LF\VT\FF\CR\SP\DEL")", text, R"("\a\b\t\n\v\f\r \DEL")"},
        {R"("\65\&6\0066")", text, R"("A6B")"},
        {R"("a\&b")", text, R"("ab")"},
        {"\"a\\  \n\t \\b\"", text, R"("ab")"},
        {"\"a\nb\x01\xe9\"", text, R"("a\nb\SOH\233")"},
        {R"("\1234")", text, R"("\211\146")"},
        {R"("\1114111")", text, R"("\244\143\191\191")"},
        {R"("\1114112")", text, nullptr},
        {R"("\q")", text, nullptr},
        {R"("\o8")", text, nullptr},
        {R"("\x")", text, nullptr},
        {R"("\^a")", text, nullptr},
        {R"("\ a")", text, nullptr},
        {R"("abc)", text, nullptr},
        {R"("abc\")", text, nullptr},
        {"day", text, nullptr},
        // maps, pairs, lists
        {R"(fromList [("day","1"),("day","2")])", map, R"(fromList [("day","2")])"},
        {R"(fromList [("b","1"),("a","2")])", map, R"(fromList [("a","2"),("b","1")])"},
        {" fromList\n[ ( \"a\" , \"b\" ) ]", map, R"(fromList [("a","b")])"},
        {R"(fromList ([("a","b")]))", map, R"(fromList [("a","b")])"},
        {R"((fromList []))", map, "fromList []"},
        {R"(fromList [("a","b"),])", map, nullptr},
        {R"(fromList [("a","b")] )", map, nullptr},
        {"fromList", map, nullptr},
        {"fromlist []", map, nullptr},
        {"Just fromList []", as<std::optional<std::map<int, int>>>(), nullptr},
        {R"(((("a","b"))))", pair, R"(("a","b"))"},
        {R"(((("a"),"b")))", pair, R"(("a","b"))"},
        {R"((("a",("b"))))", pair, R"(("a","b"))"},
        {R"(("a",))", pair, nullptr},
        {R"(("a"))", pair, nullptr},
        {R"(("a","b","c"))", pair, nullptr},
        {"(((1,2)),3)", nested, "((1,2),3)"},
        {"(((1,2),3))", nested, "((1,2),3)"},
        {"((((1),2)),(3))", nested, "((1,2),3)"},
        {"((1,2,3))", nested, nullptr},
        {"(((1,2),3)", nested, nullptr},
        {"[ ]", list, "[]"},
        {"([1 , (2)])", list, "[1,2]"},
        {"[1,2,]", list, nullptr},
        {"[1 2]", list, nullptr},
        // times
        {" 2011-03-04 05:06:07 UTC", time, "2011-03-04 05:06:07 UTC"},
        {"2011-03-04 05:06:07.250 UTC", time, "2011-03-04 05:06:07.25 UTC"},
        {"2011-03-04 05:06:07.1234567891 UTC", time, "2011-03-04 05:06:07.123456789 UTC"},
        {"2011-02-30 00:00:00 UTC", time, nullptr},
        {"2011-03-04 24:00:00 UTC", time, nullptr},
        {"2011-03-04 05:06:07 GMT", time, nullptr},
        {"2011-03-04 05:06:07UTC", time, nullptr},
        {"2011-3-04 05:06:07 UTC", time, nullptr},
        {"9999-01-01 00:00:00 UTC", time, nullptr},
        // records
        {"Just (Sample{name=\"x\",turns= -3,level=Nothing})", sample, R"(Just (Sample {name = "x", turns = -3, level = Nothing}))"},
        {"Just Sample {name = \"x\", turns = 1, level = Nothing}", sample, nullptr},
        {"Just (Sample {turns = 1, name = \"x\", level = Nothing})", sample, nullptr},
        {"Just (Sample {name == \"x\", turns = 1, level = Nothing})", sample, nullptr},
        {"Just (Sample {name = \"x\", turns =-1, level = Nothing})", sample, nullptr},
    };
    for (const ReadCase& c : cases) {
        auto got = c.readAndPrint(c.text);
        if (c.expect) {
            EXPECT_EQ(got, std::optional<std::string>(c.expect)) << "reading " << c.text;
        } else {
            EXPECT_EQ(got, std::nullopt) << "reading " << c.text;
        }
    }
}

TEST(PrintedValue, StateFileAndReadValueVariants) {
    using Map = std::map<std::string, std::string>;
    EXPECT_EQ(readStateFileValue<mpz_class>("42\n"), mpz_class(42));
    EXPECT_EQ(readStateFileValue<mpz_class>("42"), mpz_class(42));
    EXPECT_EQ(readStateFileValue<mpz_class>("42\n\n"), std::nullopt);
    EXPECT_EQ(readStateFileValue<mpz_class>("42 \n"), std::nullopt);
    EXPECT_EQ(readStateFileValue<mpz_class>("42\r\n"), std::nullopt);
    EXPECT_EQ(readStateFileValue<Map>("fromList [(\"a\",\"b\")]\n"), (Map{{"a", "b"}}));

    EXPECT_EQ(readValue<mpz_class>(" 42 \n "), 42);
    try {
        readValue<mpz_class>("4 2");
        ADD_FAILURE() << "no failure";
    } catch (const Failure& e) {
        EXPECT_STREQ(e.what(), "readValue: no parse");
    }
}

TEST(PrintedValue, ReadEFailsWhereTheValueIsRead) {
    const Deferred<mpz_class> good = read_e<mpz_class>(" 42");
    EXPECT_EQ(good.get(), 42);
    const Deferred<mpz_class> bad = read_e<mpz_class>("12a");  // no failure yet
    EXPECT_FALSE(bad.ok());
    try {
        bad.get();
        ADD_FAILURE() << "no failure";
    } catch (const Failure& e) {
        EXPECT_STREQ(e.what(), "read_e error: for type Maybe Integer: (\"12a\",Nothing)");
    }
    EXPECT_EQ(failureText(read_e<mpz_class>("\xe9\n").error()),
              "read_e error: for type Maybe Integer: (\"\\233\\n\",Nothing)");
}

TEST(PrintedValue, UtcTimeFractionRule) {
    EXPECT_EQ(printUtcTime(kTime), "2011-03-04 05:06:07 UTC");
    EXPECT_EQ(printUtcTime(kTime + milliseconds{250}), "2011-03-04 05:06:07.25 UTC");
    EXPECT_EQ(printUtcTime(kTime + nanoseconds{123456700}), "2011-03-04 05:06:07.1234567 UTC");
    const UtcTime now = nowUtc();
    EXPECT_EQ(maybeRead<UtcTime>(printUtcTime(now)), now);
}

TEST(PrintedValue, TextModeLineEnds) {
    EXPECT_EQ(toTextMode("a\nb\r\n"), "a\r\nb\r\r\n");
    EXPECT_EQ(fromTextMode("a\r\nb\rc\nd\r"), "a\nb\rc\nd\r");
    EXPECT_EQ(fromTextMode(toTextMode("x\r\ny\n")), "x\r\ny\n");
}

TEST(PrintedValue, TextFilesOnDisk) {
    char dir[] = "/tmp/printed-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/f.txt";
    writeTextFile(path, "fromList []\nsecond\r");
    std::ifstream raw(path, std::ios::binary);
    std::stringstream bytes;
    bytes << raw.rdbuf();
    EXPECT_EQ(bytes.str(), "fromList []\r\nsecond\r");
    EXPECT_EQ(readTextFile(path), "fromList []\nsecond\r");
    writeTextFile(path, "x");  // replaces the whole content
    EXPECT_EQ(readTextFile(path), "x");
    std::remove(path.c_str());
    rmdir(dir);

    try {
        readTextFile(path);
        ADD_FAILURE() << "no failure";
    } catch (const FileError& e) {
        EXPECT_EQ(std::string(e.what()), path + ": No such file or directory");
        EXPECT_EQ(e.errorCode(), ENOENT);
    }
    EXPECT_THROW(writeTextFile(std::string(dir) + "/f.txt", "x"), IoError);
}
