#include "QuorvexServer.hpp"

using Myr::Header;
using Myr::HeaderKind;
using Myr::HeaderName;
using Myr::Response;

namespace {

Response build(Myr::StatusCode code, const std::string& body, const Myr::HeaderList& given, bool page) {
    Response r{code, "", {}, body};
    for (const auto& [name, value] : given) r.headers.push_back({HeaderName::customName(name), value});
    if (page) {
        r.headers.push_back({HeaderKind::ContentType, "text/html; charset=UTF-8"});
        r.headers.push_back({HeaderKind::CacheControl, "no-cache"});
    }
    return r;
}

}  // namespace

Response htmlResponse(const std::string& body, const Myr::Uri&, const Myr::HeaderList& headers) {
    return build({2, 0, 0}, body, headers, true);
}

Response plainResponse(const std::string& body, const Myr::Uri&, const Myr::HeaderList& headers) {
    return build({2, 0, 0}, body, headers, false);
}

Response redirectResponse(const std::string& body, const Myr::Uri&, const Myr::HeaderList& headers) {
    return build({3, 0, 2}, body, headers, true);
}
