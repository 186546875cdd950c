// What keeps secrets off the console, the diagnostic logs and the failure
// pages: parameter lists, queries and addresses with their passwords shown as
// "********", the served request's passwords masked in any text, and the cut
// of a logged value to 4 KiB. Used by every module that shows a request's
// values. Safe from any thread; a RequestSecretsScope serves the thread that
// made it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Myr/Uri.hpp"
#include "Myr/UtilTypes.hpp"

namespace Myr {

// The parameter list with the value of every parameter named "password"
// replaced by "********": the form every logged or shown list takes.
FormPairs maskSecretParams(const FormPairs& params);
std::optional<FormPairs> maskSecretParams(const std::optional<FormPairs>& params);

// A query text (with or without its "?") with the value of every piece whose
// form-decoded name is "password" written as "********"; the other bytes stay.
std::string maskSecretQuery(const std::string& query);

// The most bytes that the "password" values of one request (its query and
// its form, decoded) may hold together: what a request's masks may cost is
// bounded by it. The server refuses a request that holds more.
inline constexpr std::size_t kPasswordBytesLimit = 4096;
// The bytes of the decoded "password" values of a query (with or without its
// "?") and a form together.
std::size_t passwordBytes(const std::string& query, const std::optional<FormPairs>& form);

// Finds the forms of a request's passwords in a text and writes each run of
// their bytes as one mask. Built once per request (see RequestSecretsScope).
class SecretFinder;

// While it lives, this thread serves the request of that address and form,
// and the failure texts made for it (a script's failure, the failed job's
// page) are shown through mask or maskServedRequestSecrets. The finder of the
// request's passwords is built at the first mask and serves every later one,
// so a request that fails nothing pays nothing. The address and form must
// outlive the scope; scopes nest.
class RequestSecretsScope {
public:
    RequestSecretsScope(const Uri& uri, const std::optional<FormPairs>& form);
    // Both are kept by reference: a temporary would be gone before the masks.
    RequestSecretsScope(Uri&&, const std::optional<FormPairs>&) = delete;
    RequestSecretsScope(const Uri&, std::optional<FormPairs>&&) = delete;
    RequestSecretsScope(Uri&&, std::optional<FormPairs>&&) = delete;
    ~RequestSecretsScope();
    RequestSecretsScope(const RequestSecretsScope&) = delete;
    RequestSecretsScope& operator=(const RequestSecretsScope&) = delete;

    // The text with every byte of every "password" value of the request (its
    // query and its form) that it holds masked, in whatever form the text
    // carries the value: decoded, as the query wrote it, printed, as a Lua
    // literal or form-encoded. Each run of such bytes (forms that overlap or
    // touch) becomes one "********"; a mask already in the text counts as a
    // form, so a text masked again keeps its masks. A form shorter than 4
    // bytes counts only where it stands alone (no letter, digit or byte from
    // 0x80 up just before or after it).
    std::string mask(std::string text) const;

private:
    const Uri& uri_;
    const std::optional<FormPairs>& form_;
    mutable std::unique_ptr<const SecretFinder> finder_;
    const RequestSecretsScope* outer_;
};
// The text with the passwords of the request that this thread serves masked
// (the innermost RequestSecretsScope); unchanged outside every scope.
std::string maskServedRequestSecrets(std::string text);

// The address as every log and console line shows it: the printed URI (a
// user-part password as ":...@") with its query masked as above.
std::string maskedAddress(const Uri& uri);
// An address text as it was read, which need not parse (a rejected request
// line's target, a location the game sent), shown the same way: from its
// first "?" on masked by maskSecretQuery; a user part's password (what
// follows the first ":" of the user part, up to its last "@") as "...". The
// user part is that of an authority: after a "//" that starts the text or
// follows a ":", up to the last "@" before the next "/", whatever "?", "#"
// or spaces stand in it. The other bytes stay. A text that does not parse
// may be masked more than it needs.
std::string maskAddressText(std::string_view text);

// The most bytes of one value (a parameter, an address, a page text) that the
// console and the diagnostic logs show; the turn records keep values whole.
inline constexpr std::size_t kLoggedValueLimit = 4096;
// The text whole up to the limit, else its first 4 KiB and " ... (N bytes)",
// N being the whole text's length.
std::string cutForLog(std::string_view text);
// A value that a console line quotes (a failure's text, a reply, a head, a
// page, a script's value): the served request's passwords masked, then cut.
// Every such line goes through it, always in this order.
std::string maskedForLog(std::string text);
// An address text as it was read (see maskAddressText), masked by the served
// request's passwords and cut as maskedForLog does.
std::string maskedAddressForLog(std::string_view text);
// maskedAddress, masked by the served request's passwords and cut.
std::string maskedAddressForLog(const Uri& uri);
// maskedAddress, cut.
std::string loggedAddress(const Uri& uri);
// A parameter list printed as every log and console line shows it: each
// "password" value masked, each name and value cut, and the printed list cut
// as a whole ("Nothing" or "Just " and the list for an optional one).
std::string loggedParamsText(const FormPairs& params);
std::string loggedParamsText(const std::optional<FormPairs>& params);

// While a scope lives, loggedParamsText of a list kept in it (that very
// object, on this thread) gives the text printed when it was kept: a request
// prints its lists once, however many lines show them. A kept list must stay
// unchanged and outlive the scope.
class LoggedParamsScope {
public:
    LoggedParamsScope();
    ~LoggedParamsScope();
    LoggedParamsScope(const LoggedParamsScope&) = delete;
    LoggedParamsScope& operator=(const LoggedParamsScope&) = delete;

    // Prints the list, or takes the text kept for it or for an equal list, and
    // keeps the text for it until the scope ends.
    const std::string& keep(const FormPairs& params);
    const std::string& keep(const std::optional<FormPairs>& params);

private:
    std::size_t depth_;
};

}  // namespace Myr
