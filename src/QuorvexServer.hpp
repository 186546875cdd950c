// The proxy server: the response builders that make every answer sent to the
// browser (pages, pass-through answers, the redirect after a login). Pure
// functions; safe from any thread.
#pragma once

#include <string>

#include "Myr/HttpLowlevel.hpp"
#include "Myr/Uri.hpp"
#include "Myr/UtilTypes.hpp"

// Each takes the body, the address answered (unused) and the headers; every
// given header keeps its name exactly as written. Status 200 (302 for the
// redirect) with an empty reason.
// htmlResponse and redirectResponse add "Content-Type" "text/html;
// charset=UTF-8" and "Cache-Control" "no-cache" after the given headers.
Myr::Response htmlResponse(const std::string& body, const Myr::Uri& uri, const Myr::HeaderList& headers);
Myr::Response plainResponse(const std::string& body, const Myr::Uri& uri, const Myr::HeaderList& headers);
Myr::Response redirectResponse(const std::string& body, const Myr::Uri& uri, const Myr::HeaderList& headers);
