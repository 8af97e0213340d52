// The page's own address scheme: tovimar://app/index.html, /app.js, /style.css.
//
// The files come from inside the program (page_assets.hpp); each answer carries the page's content
// security policy as a header, so the page can fetch only from the addresses the policy names. The
// scheme is registered as secure (the page may fetch https addresses and keep local storage) and as
// CORS-enabled (the code host and the maker's hosts can answer its fetches).
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

namespace tovimar::app::shell {

inline constexpr std::string_view kPageScheme = "tovimar";
// Everything the page is: this scheme and host. Navigation anywhere else is refused.
inline constexpr std::string_view kPageOrigin = "tovimar://app";
inline constexpr std::string_view kPageStart = "tovimar://app/index.html";

// True for an address on the page's own origin (tovimar://app/...).
bool is_page_address(std::string_view uri);

// Serves the page's files on `context` with `content_security_policy` on every answer.
void register_page_scheme(WebKitWebContext* context, std::string content_security_policy);

}  // namespace tovimar::app::shell
