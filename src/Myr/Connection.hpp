// Page operations over a request handle by address text: getting and posting
// through the handle's processPage, and the checked forms that make sure the
// page came from the path asked for. Also the connection exceptions those
// checks (and the status interface) raise. Runs on the calling thread; keeps
// no state.
#pragma once

#include <string>
#include <utility>

#include "Myr/Failure.hpp"
#include "Myr/Uri.hpp"
#include "Myr/UtilTypes.hpp"

namespace Myr {

// what() is the variant's name, then for the two with a payload a space and
// the payload in printed form: GetMismatchException "got uri: ...".
class ConnectionException : public Failure {
public:
    enum class Variant { GetMismatch, NotLoggedIn, PageError };
    Variant variant() const { return variant_; }
    const std::string& payload() const { return payload_; }
    // The form inside a larger printed value: parenthesised when it has a payload.
    std::string printedArg() const;

protected:
    ConnectionException(Variant variant, const char* name, std::string payload, bool hasPayload);

private:
    Variant variant_;
    std::string payload_;
};

// A checked retrieval came back from another path than the one asked for.
class GetMismatchException : public ConnectionException {
public:
    explicit GetMismatchException(std::string payload);
};

// A raw checked retrieval came back from the login page.
class NotLoggedInException : public ConnectionException {
public:
    NotLoggedInException();
};

// A page came back whose content cannot be used.
class PageErrorException : public ConnectionException {
public:
    explicit PageErrorException(std::string payload);
};

// (page text, final URI). A processPage failure comes back as the page
// "<pre>" + its text + "</pre>" with its URI.
std::pair<std::string, Uri> getPage(const std::string& address, const RefType& ref);
std::pair<std::string, Uri> postPage(const std::string& address, const FormPairs& form, const RefType& ref);

// The page text when its final path equals the path of the address (compared
// exactly); otherwise a console line and the failure.
// getPage, then GetMismatchException.
std::string getPageChecked(const std::string& address, const RefType& ref);
// rawRetrievePage, then NotLoggedInException for the login page, else GetMismatchException.
std::string rawGetPageChecked(const std::string& address, const RefType& ref);
// As rawGetPageChecked through nochangeRawRetrievePage.
std::string nochangeGetPageChecked(const std::string& address, const RefType& ref);
// postPage, then the user error "postpage name mismatch".
std::string postPageChecked(const std::string& address, const FormPairs& form, const RefType& ref);

}  // namespace Myr
