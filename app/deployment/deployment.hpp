// The addresses this program talks to and its own version: one place that every caller reads.
//
// The curl calls (reports, statistics, the update download), open_release's allow-list, the page's
// update check and the page's content security policy all take their addresses from `deployment()`,
// so that they can never disagree. Each address is a full https base address without a trailing
// slash. The build sets them; each can be replaced at run time by an environment variable of the
// same name (TOVIMAR_WEB_PRIMARY, TOVIMAR_WEB_FALLBACK, TOVIMAR_CODE_API, TOVIMAR_CODE_DOWNLOAD,
// TOVIMAR_CODE_REPOSITORY), which is how tests point the program at their own web service double.
#pragma once

#include <string>
#include <string_view>

namespace tovimar::app {

inline constexpr std::string_view product_name = "Tovimar Desktop";
inline constexpr std::string_view app_identifier = "com.nurvik.tovimar.desktop";

struct Deployment {
    std::string web_primary;
    std::string web_fallback;
    std::string code_api;
    std::string code_download;
    std::string code_repository;
};

// The build's values with the environment's replacements, read once on the first call.
const Deployment& deployment();

// The same, read now from the given environment lookup (tests).
Deployment read_deployment(const char* (*lookup)(const char* name));

// The program's version text ("0.1.8").
std::string_view app_version();

// "https://host[:port]" of an address: its scheme and authority, without path, query or fragment.
std::string origin_of(std::string_view address);

// The page's content security policy: scripts, styles, images and fonts from the page's own origin
// only, inline styles allowed, and fetches only to the code host's API and the maker's two hosts.
std::string content_security_policy(const Deployment& where);

}  // namespace tovimar::app
