#include "Myr/Connection.hpp"

#include "Myr/Console.hpp"
#include "Myr/Mask.hpp"
#include "Myr/Network.hpp"
#include "Myr/PrintedValue.hpp"
#include "Myr/Util.hpp"

namespace Myr {
namespace {

// The handle reports failure as a value, not by throwing: its text is wrapped in a "<pre>" page
// and paired with the failure's URI, so callers handle one shape of result. The form is passed on
// as given, and nullopt is what marks a get.
std::pair<std::string, Uri> processed(const std::string& address, const std::optional<FormPairs>& form, const RefType& ref) {
    const Uri uri = mkuri(address).get();
    ProcessResult result = ref.processPage()(ref, uri, form);
    if (auto* failure = std::get_if<ProcessFailure>(&result)) return {"<pre>" + failure->text + "</pre>", failure->uri};
    auto& success = std::get<ProcessSuccess>(result);
    return {std::move(success.pageText), success.finalUri};
}

// An address a script or the game named, as console lines and failure texts
// show it: the text as given unless masking changes it, then the passwords of
// the request being served masked too (a script may build an address from its
// params) and the whole cut to the log limit.
std::string shownAddress(const std::string& address, const Uri& uri) {
    const std::string masked = maskedAddress(uri);
    return maskedForLog(masked == printUri(uri) ? address : masked);
}

// The text of a page that came from another path than the one asked for.
std::string mismatchText(const Uri& finalUri, const std::string& address, const Uri& uri) {
    return "got uri: " + maskedAddressForLog(finalUri) + " when raw-getting " + shownAddress(address, uri);
}

// The console line of a page that came from another path than the one asked
// for: both paths masked as addresses and by the served request, then cut.
std::string pathMismatchLine(const std::string& finalPath, const char* doing, const std::string& requested) {
    return "got uri: " + maskedAddressForLog(finalPath) + " when " + doing + " " + maskedAddressForLog(requested);
}

std::string rawChecked(const RetrievePageOp& retrieve, const std::string& address, const RefType& ref) {
    const Uri uri = mkuri(address).get();
    PageResult page = retrieve(ref, uri, std::nullopt);
    if (page.finalUri.path == uri.path) return std::move(page.pageText);
    const std::string line = mismatchText(page.finalUri, address, uri);
    if (page.finalUri.path == "/login.php") {
        consoleLine("not logged in, " + line);
        throw NotLoggedInException();
    }
    consoleLine(line);
    throw GetMismatchException(line);
}

}  // namespace

// The base class is initialised before the members, so printValue reads the payload before it is
// moved into payload_.
ConnectionException::ConnectionException(Variant variant, const char* name, std::string payload, bool hasPayload)
    : Failure(hasPayload ? std::string(name) + " " + printValue(payload) : std::string(name)),
      variant_(variant),
      payload_(std::move(payload)) {}

std::string ConnectionException::printedArg() const {
    if (variant_ == Variant::NotLoggedIn) return what();
    return std::string("(") + what() + ")";
}

GetMismatchException::GetMismatchException(std::string payload)
    : ConnectionException(Variant::GetMismatch, "GetMismatchException", std::move(payload), true) {}

NotLoggedInException::NotLoggedInException()
    : ConnectionException(Variant::NotLoggedIn, "NotLoggedInException", {}, false) {}

PageErrorException::PageErrorException(std::string payload)
    : ConnectionException(Variant::PageError, "PageErrorException", std::move(payload), true) {}

std::pair<std::string, Uri> getPage(const std::string& address, const RefType& ref) {
    return processed(address, std::nullopt, ref);
}

std::pair<std::string, Uri> postPage(const std::string& address, const FormPairs& form, const RefType& ref) {
    return processed(address, form, ref);
}

std::string getPageChecked(const std::string& address, const RefType& ref) {
    auto [text, finalUri] = getPage(address, ref);
    const Uri uri = mkuri(address).get();
    const std::string& requested = uri.path;
    if (finalUri.path == requested) return text;
    consoleLine(pathMismatchLine(finalUri.path, "getting", requested));
    throw GetMismatchException(mismatchText(finalUri, address, uri));
}

std::string rawGetPageChecked(const std::string& address, const RefType& ref) {
    return rawChecked(ref.rawRetrievePage(), address, ref);
}

std::string nochangeGetPageChecked(const std::string& address, const RefType& ref) {
    return rawChecked(ref.nochangeRawRetrievePage(), address, ref);
}

std::string postPageChecked(const std::string& address, const FormPairs& form, const RefType& ref) {
    auto [text, finalUri] = postPage(address, form, ref);
    const std::string requested = mkuri(address).get().path;
    if (finalUri.path == requested) return text;
    consoleLine(pathMismatchLine(finalUri.path, "posting", requested));
    throw UserError("postpage name mismatch");
}

}  // namespace Myr
