#include "Myr/Json.hpp"

#include <gtest/gtest.h>

#include <string>

using Myr::Json;
using Myr::JsonError;

namespace {

std::string roundTrip(const std::string& text) { return Json::parse(text).write(); }

}  // namespace

TEST(JsonTest, CompactDocumentsReadAndWriteUnchanged) {
    const char* cases[] = {
        R"({"a":1,"b":2,"a":3})",                    // repeated names kept, in order
        R"([1.50,12345678901234567890,-0,1E+2,0.0])",  // numbers keep their source text
        R"({"big":123456789012345678901234567890})",  // beyond 64 bits
        "{\"caf\xc3\xa9\":\"\xe2\x82\xac \xf0\x9f\x98\x80\"}",  // raw UTF-8 byte for byte
        R"({"":null,"t":true,"f":false,"e":{},"l":[]})",
        R"(["q\"b\\s\n\t\u0001/"])",
        "-12",
        R"("top")",
    };
    for (const char* text : cases) EXPECT_EQ(roundTrip(text), text);
}

TEST(JsonTest, WhiteSpaceDroppedAndOnlyQuoteBackslashAndControlsEscaped) {
    EXPECT_EQ(roundTrip(" { \"a\" : [ 1 , 2 ] ,\n\"b\" : \"x\" } "), R"({"a":[1,2],"b":"x"})");
    EXPECT_EQ(roundTrip(" [ 0 , -10 ,7,\t0] "), "[0,-10,7,0]");
    EXPECT_EQ(roundTrip(R"(["\/\u0041\u007f\b\f\r\u001f"])"), "[\"/A\x7f\\b\\f\\r\\u001f\"]");
    EXPECT_EQ(Json::string(std::string("a\0b", 3)).write(), "\"a\\u0000b\"");
}

TEST(JsonTest, EscapesDecodeToUtf8Bytes) {
    EXPECT_EQ(Json::parse(R"("\u00e9")").asText(), "\xc3\xa9");
    EXPECT_EQ(Json::parse(R"("\u20ac")").asText(), "\xe2\x82\xac");
    EXPECT_EQ(Json::parse(R"("\ud83d\ude00")").asText(), "\xf0\x9f\x98\x80");
    EXPECT_EQ(Json::parse(R"("a\u0000b")").asText(), std::string("a\0b", 3));
    // Written back as the bytes, not as escapes.
    EXPECT_EQ(roundTrip(R"(["\u00e9"])"), "[\"\xc3\xa9\"]");
}

TEST(JsonTest, BadDocumentsFailWithANamedReason) {
    struct Case {
        const char* text;
        const char* inMessage;
    } cases[] = {
        {"", "unexpected end of input"},
        {"{\"a\":1} x", "syntax error"},
        {"{\"a\":}", "syntax error"},
        {"[1,]", "syntax error"},
        {"01", "syntax error"},
        {"[-01]", "syntax error"},
        {"1e400", "number overflow"},                // beyond what a double holds
        {"<html>", "syntax error"},
        {R"("\ud83d")", "surrogate"},                // lone high surrogate
        {"\"\xe9\"", "UTF-8"},                        // a byte that is not UTF-8
        {"\"a\nb\"", "control character"},
    };
    for (const auto& c : cases) {
        try {
            Json::parse(c.text);
            ADD_FAILURE() << "read: " << c.text;
        } catch (const JsonError& e) {
            std::string what = e.what();
            EXPECT_EQ(what.rfind("JSON error: ", 0), 0u) << what;
            EXPECT_NE(what.find(c.inMessage), std::string::npos) << c.text << " -> " << what;
            EXPECT_EQ(what.find("json.exception"), std::string::npos) << what;
        }
    }
}

TEST(JsonTest, DeepNestingFailsCleanly) {
    std::string deep(10000, '[');
    deep += std::string(10000, ']');
    EXPECT_THROW(Json::parse(deep), JsonError);
    std::string deepObjects;
    for (int i = 0; i < 10000; ++i) deepObjects += "{\"a\":";
    EXPECT_THROW(Json::parse(deepObjects), JsonError);

    std::string ok(Json::maxDepth, '[');
    ok += std::string(Json::maxDepth, ']');
    EXPECT_EQ(Json::parse(ok).write(), ok);
}

TEST(JsonTest, LookupTakesFirstMemberAndIterationKeepsOrder) {
    Json doc = Json::parseObject(R"({"b":1,"a":"x","b":2})");
    EXPECT_EQ(doc.member("b").numberText(), "1");
    EXPECT_EQ(doc.find("zz"), nullptr);
    EXPECT_THROW(doc.member("zz"), JsonError);
    std::string order;
    for (const auto& m : doc.asObject()) order += m.name + "=" + m.value.write() + ";";
    EXPECT_EQ(order, R"(b=1;a="x";b=2;)");

    EXPECT_THROW(Json::parseObject("[]"), JsonError);
    EXPECT_THROW(Json::parseObject("\"{}\""), JsonError);
    EXPECT_EQ(Json::parse("[1]").find("a"), nullptr);
    EXPECT_THROW(Json::parse("[1]").member("a"), JsonError);
}

TEST(JsonTest, Conversions) {
    struct Case {
        const char* number;
        const char* whole;  // nullptr: not a whole number
    } cases[] = {
        {"12", "12"},        {"-7", "-7"},       {"12345678901234567890", "12345678901234567890"},
        {"1.50", nullptr},   {"2.000", "2"},     {"1e2", "100"},
        {"1.5E1", "15"},     {"120e-1", "12"},   {"125e-2", nullptr},
        {"0.0e5", "0"},      {"-0", "0"},        {"1e99999", nullptr},
    };
    for (const auto& c : cases) {
        Json n = Json::number(c.number);
        if (c.whole) {
            EXPECT_EQ(n.asInteger().get_str(), c.whole) << c.number;
        } else {
            EXPECT_THROW(n.asInteger(), JsonError) << c.number;
        }
    }
    EXPECT_DOUBLE_EQ(Json::parse("1.5").asDouble(), 1.5);

    Json s = Json::parse(R"("12")");
    EXPECT_EQ(s.asText(), "12");
    EXPECT_THROW(s.asInteger(), JsonError);
    EXPECT_THROW(Json::parse("12").asText(), JsonError);
    EXPECT_THROW(Json::parse("{}").asArray(), JsonError);
    EXPECT_THROW(Json::parse("[]").asObject(), JsonError);
    EXPECT_TRUE(Json::parse("true").asBool());
    EXPECT_TRUE(Json::parse("null").isNull());
    try {
        Json::parse("[]").asObject();
    } catch (const JsonError& e) {
        EXPECT_STREQ(e.what(), "JSON error: expected object, found array");
    }
}

TEST(JsonTest, BuiltValuesWriteAsRead) {
    Json obj = Json::object();
    obj.add("n", Json::number(mpz_class("-98765432109876543210")));
    obj.add("s", Json::string("caf\xc3\xa9"));
    Json arr = Json::array();
    arr.push(Json::boolean(false));
    arr.push(Json());
    obj.add("l", std::move(arr));
    obj.add("n", Json::number("1.50"));
    std::string text = obj.write();
    EXPECT_EQ(text, "{\"n\":-98765432109876543210,\"s\":\"caf\xc3\xa9\",\"l\":[false,null],\"n\":1.50}");
    EXPECT_EQ(Json::parse(text), obj);
    EXPECT_THROW(Json::number("1."), JsonError);
    EXPECT_THROW(Json::number("+1"), JsonError);
    EXPECT_THROW(obj.push(Json()), JsonError);
}
