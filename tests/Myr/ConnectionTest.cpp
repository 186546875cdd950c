#include "Myr/Connection.hpp"

#include <gtest/gtest.h>

#include "Myr/Mask.hpp"
#include "Myr/Util.hpp"
#include "support/TestKit.hpp"

using namespace Myr;

namespace {

// "page:" + text, or the failure's class and text.
template <typename F>
std::string outcome(F&& f) {
    try {
        return "page:" + f();
    } catch (const NotLoggedInException& e) {
        return std::string("NotLoggedIn:") + e.what();
    } catch (const GetMismatchException& e) {
        return std::string("GetMismatch:") + e.payload();
    } catch (const UserError& e) {
        return std::string("UserError:") + e.what();
    }
}

}  // namespace

TEST(Connection, PathChecks) {
    const std::string base = "http://www.myr.test";
    struct Case {
        const char* op;  // raw, nochange, get, post
        const char* asked;
        const char* finalUri;  // where the canned page says it came from
        const char* result;
        const char* line;  // console line, "" for none
    } cases[] = {
        {"raw", "/charpane.php", "http://www.myr.test/charpane.php?x=1", "page:pane", ""},
        {"raw", "/charpane.php?a=1", "/charpane.php", "page:pane", ""},
        {"raw", "/Charpane.php", "/charpane.php", "GetMismatch:got uri: http://www.myr.test/charpane.php when raw-getting /Charpane.php",
         "got uri: http://www.myr.test/charpane.php when raw-getting /Charpane.php"},
        {"raw", "/login.php", "/login.php", "page:pane", ""},
        {"raw", "/main.php", "/login.php?x", "NotLoggedIn:NotLoggedInException",
         "not logged in, got uri: http://www.myr.test/login.php?x when raw-getting /main.php"},
        {"nochange", "/main.php", "/login.php", "NotLoggedIn:NotLoggedInException",
         "not logged in, got uri: http://www.myr.test/login.php when raw-getting /main.php"},
        {"nochange", "/api.php?what=status", "http://other.test/api.php", "page:pane", ""},
        {"get", "/main.php", "/main.php", "page:pane", ""},
        {"get", "/main.php", "/other.php", "GetMismatch:got uri: http://www.myr.test/other.php when raw-getting /main.php",
         "got uri: /other.php when getting /main.php"},
        {"post", "/main.php", "/login.php", "UserError:user error (postpage name mismatch)", "got uri: /login.php when posting /main.php"},
        {"post", "/inv.php", "/inv.php?done=1", "page:pane", ""},
        // Passwords in either address are masked in the line and the failure.
        {"raw", "/Main.php?password=secret", "http://u:secret@www.myr.test/main.php?password=secret",
         "GetMismatch:got uri: http://u:...@www.myr.test/main.php?password=******** when raw-getting "
         "/Main.php?password=********",
         "got uri: http://u:...@www.myr.test/main.php?password=******** when raw-getting /Main.php?password=********"},
        {"get", "/main.php?password=secret", "/other.php?password=secret",
         "GetMismatch:got uri: http://www.myr.test/other.php?password=******** when raw-getting "
         "/main.php?password=********",
         "got uri: /other.php when getting /main.php"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + c.asked + " -> " + c.finalUri);
        FakeHandle fake(base);
        const std::string path = Uri::parseReference(c.asked)->path;
        fake.setPage(path, "pane", {}, std::string(c.finalUri));
        ConsoleCapture console;
        const RefType ref = fake.ref();
        const std::string op = c.op;
        const std::string got = outcome([&] {
            if (op == "raw") return rawGetPageChecked(c.asked, ref);
            if (op == "nochange") return nochangeGetPageChecked(c.asked, ref);
            if (op == "get") return getPageChecked(c.asked, ref);
            return postPageChecked(c.asked, {{"a", "1"}}, ref);
        });
        EXPECT_EQ(got, c.result);
        EXPECT_EQ(console.out(), std::string(c.line).empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
        ASSERT_EQ(fake.fetches().size(), 1u);
        const char* expectedOp = op == "raw" ? "rawRetrievePage" : op == "nochange" ? "nochangeRawRetrievePage" : "processPage";
        EXPECT_EQ(fake.fetches()[0].op, expectedOp);
        EXPECT_EQ(fake.fetches()[0].form.has_value(), op == "post");
    }
}

TEST(Connection, ProcessingFailuresComeBackAsPages) {
    for (const std::string text : {"Lua error <b>", ""}) {
        FakeHandle fake;
        fake.setProcessFailure("/main.php", text);
        const RefType ref = fake.ref();
        auto [page, uri] = getPage("/main.php", ref);
        EXPECT_EQ(page, "<pre>" + text + "</pre>");
        EXPECT_EQ(uri.path, "/main.php");
        EXPECT_EQ(getPageChecked("/main.php", ref), "<pre>" + text + "</pre>");
        EXPECT_EQ(postPage("/main.php", {}, ref).first, "<pre>" + text + "</pre>");
    }
}

TEST(Connection, UnreadableAddressFailsWithoutALine) {
    FakeHandle fake;
    ConsoleCapture console;
    EXPECT_THROW(rawGetPageChecked("/a b", fake.ref()), Failure);
    EXPECT_EQ(fake.fetchCount(), 0);
    EXPECT_TRUE(console.lines().empty());
}

TEST(Connection, ExceptionTextForms) {
    EXPECT_STREQ(NotLoggedInException().what(), "NotLoggedInException");
    EXPECT_EQ(NotLoggedInException().printedArg(), "NotLoggedInException");
    const GetMismatchException mismatch("got \"x\\y\"");
    EXPECT_STREQ(mismatch.what(), "GetMismatchException \"got \\\"x\\\\y\\\"\"");
    EXPECT_EQ(mismatch.printedArg(), "(GetMismatchException \"got \\\"x\\\\y\\\"\")");
    EXPECT_STREQ(PageErrorException("api returned: <html>").what(), "PageErrorException \"api returned: <html>\"");
    EXPECT_EQ(PageErrorException("p").variant(), ConnectionException::Variant::PageError);
}

// A script may build the address it fetches from the params of the request
// it serves: the mismatch line and failure show none of that request's
// passwords, masked before the address is cut, and the rest as before.
TEST(Connection, MismatchTextsHideTheServedRequestsPasswords) {
    const Uri served = *Uri::parseReference("/afterlife.php?password=QUERYSECRET");
    const std::optional<FormPairs> form = FormPairs{{"password", "FORMSECRET"}};
    // The query password starts 4 bytes before the 4 KiB cut.
    const std::string pad(4096 - std::string("/Main.php?key=").size() - 4, 'a');
    const std::string longAsked = "/Main.php?key=" + pad + "QUERYSECRET";
    const std::string longShown = cutForLog("/Main.php?key=" + pad + "********");
    // A path whose password starts 10 bytes before the 4 KiB cut.
    const std::string longPath = "/" + std::string(4096 - 1 - 10, 'p');
    struct Case {
        const char* op;
        std::string asked;
        std::string finalUri;
        std::string result;
        std::string line;
    } cases[] = {
        {"raw", "/Main.php?key=QUERYSECRET", "/main.php?from=FORMSECRET",
         "GetMismatch:got uri: http://www.myr.test/main.php?from=******** when raw-getting /Main.php?key=********",
         "got uri: http://www.myr.test/main.php?from=******** when raw-getting /Main.php?key=********"},
        {"nochange", "/main.php?key=FORMSECRET", "/login.php?back=QUERYSECRET", "NotLoggedIn:NotLoggedInException",
         "not logged in, got uri: http://www.myr.test/login.php?back=******** when raw-getting /main.php?key=********"},
        {"get", "/main.php?key=QUERYSECRET", "/other.php",
         "GetMismatch:got uri: http://www.myr.test/other.php when raw-getting /main.php?key=********",
         "got uri: /other.php when getting /main.php"},
        {"raw", longAsked, "/main.php", "GetMismatch:got uri: http://www.myr.test/main.php when raw-getting " + longShown,
         "got uri: http://www.myr.test/main.php when raw-getting " + longShown},
        // The lines of the processed fetches quote the paths alone, masked the same way.
        {"get", "/main.php", "/QUERYSECRET/x.php",
         "GetMismatch:got uri: http://www.myr.test/********/x.php when raw-getting /main.php",
         "got uri: /********/x.php when getting /main.php"},
        {"post", "/FORMSECRET.php", "/other.php", "UserError:user error (postpage name mismatch)",
         "got uri: /other.php when posting /********.php"},
        {"get", "/main.php", longPath + "FORMSECRET",
         "GetMismatch:got uri: " + cutForLog("http://www.myr.test" + longPath + "********") + " when raw-getting /main.php",
         "got uri: " + cutForLog(longPath + "********") + " when getting /main.php"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + c.asked.substr(0, 40) + " -> " + c.finalUri.substr(0, 40));
        FakeHandle fake("http://www.myr.test");
        fake.setPage(Uri::parseReference(c.asked)->path, "pane", {}, std::string(c.finalUri));
        ConsoleCapture console;
        const RefType ref = fake.ref();
        const std::string op = c.op;
        const std::string got = outcome([&] {
            const RequestSecretsScope scope(served, form);
            if (op == "raw") return rawGetPageChecked(c.asked, ref);
            if (op == "nochange") return nochangeGetPageChecked(c.asked, ref);
            if (op == "get") return getPageChecked(c.asked, ref);
            return postPageChecked(c.asked, {{"a", "1"}}, ref);
        });
        EXPECT_EQ(got, c.result);
        EXPECT_EQ(console.out(), std::vector<std::string>{c.line});
    }
}
