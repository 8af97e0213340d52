/*
 * Builds the program's address set once from the build's values, each of which the environment may
 * replace. It also derives origins and the page's content security policy from that set.
 * `read_deployment` takes the lookup as a function pointer, so tests can pass a map instead of the
 * real environment.
 */
#include "app/deployment/deployment.hpp"

#include <cstdlib>

#include "app/deployment/deployment_values.hpp"

namespace tovimar::app {

namespace {

// An override counts only when it is an https address; a trailing slash is dropped so that callers
// can always append a path that starts with "/".
std::string pick(const char* (*lookup)(const char*), const char* name, const char* built) {
    std::string value = built;
    if (const char* given = lookup(name); given != nullptr) {
        std::string_view text = given;
        if (text.starts_with("https://") && text.size() > 8) {
            value = text;
        }
    }
    while (value.size() > 8 && value.back() == '/') {
        value.pop_back();
    }
    return value;
}

const char* from_environment(const char* name) {
    return std::getenv(name);
}

}  // namespace

Deployment read_deployment(const char* (*lookup)(const char* name)) {
    return Deployment{
        .web_primary = pick(lookup, "TOVIMAR_WEB_PRIMARY", build_values::web_primary),
        .web_fallback = pick(lookup, "TOVIMAR_WEB_FALLBACK", build_values::web_fallback),
        .code_api = pick(lookup, "TOVIMAR_CODE_API", build_values::code_api),
        .code_download = pick(lookup, "TOVIMAR_CODE_DOWNLOAD", build_values::code_download),
        .code_repository = pick(lookup, "TOVIMAR_CODE_REPOSITORY", build_values::code_repository),
    };
}

const Deployment& deployment() {
    // A function-local static is initialised once, even with concurrent first callers, so
    // environment changes made after the first call are not seen.
    static const Deployment values = read_deployment(from_environment);
    return values;
}

std::string_view app_version() {
    return build_values::version;
}

std::string origin_of(std::string_view address) {
    const auto scheme_end = address.find("://");
    if (scheme_end == std::string_view::npos) {
        return std::string(address);
    }
    const auto authority_end = address.find_first_of("/?#", scheme_end + 3);
    return std::string(address.substr(0, authority_end));
}

std::string content_security_policy(const Deployment& where) {
    return "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src " +
           origin_of(where.code_api) + " " + origin_of(where.web_primary) + " " +
           origin_of(where.web_fallback);
}

}  // namespace tovimar::app
