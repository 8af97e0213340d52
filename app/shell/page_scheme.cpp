/*
 * Serves the page's files over the custom scheme. register_page_scheme keeps the policy in a heap
 * SchemeState, which the registration owns, and WebKit hands it to serve on each request. serve
 * accepts only addresses on the page's origin and looks the path up among the embedded assets.
 * answer wraps the bytes in a memory stream and adds the policy and fixed headers. A path that is
 * not found, or an address off the origin, gets a 404 with a short plain-text body.
 */
#include "app/shell/page_scheme.hpp"

#include <libsoup/soup.h>

#include "app/shell/page_assets.hpp"

namespace tovimar::app::shell {
namespace {

struct SchemeState {
    std::string content_security_policy;
};

// The bytes are moved into a heap string that the stream reads in place, without a copy. The
// string therefore has to outlive this call, so it is freed by the data attached to the stream and
// not by the stream's no-op free function.
void answer(WebKitURISchemeRequest* request, const SchemeState& state, int status,
            const std::string& content_type, std::string bytes) {
    auto* copy = new std::string(std::move(bytes));
    GInputStream* stream = g_memory_input_stream_new_from_data(
        copy->data(), static_cast<gssize>(copy->size()),
        [](gpointer) {});  // the string is released with the stream below
    g_object_set_data_full(G_OBJECT(stream), "tovimar-bytes", copy,
                           [](gpointer data) { delete static_cast<std::string*>(data); });
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(copy->size()));
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                state.content_security_policy.c_str());
    // The headers given here replace the response's own, the media type included.
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
    const auto& state = *static_cast<SchemeState*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<PageAsset> asset;
    if (uri != nullptr && path != nullptr && is_page_address(uri)) {
        asset = find_page_asset(path);
    }
    if (!asset) {
        answer(request, state, 404, "text/plain; charset=utf-8", "not found");
        return;
    }
    answer(request, state, 200, asset->content_type, std::move(asset->bytes));
}

}  // namespace

bool is_page_address(std::string_view uri) {
    return uri.starts_with(kPageOrigin) &&
           (uri.size() == kPageOrigin.size() || uri[kPageOrigin.size()] == '/');
}

void register_page_scheme(WebKitWebContext* context, std::string content_security_policy) {
    // WebKit passes this to serve on every request and deletes it through the destroy function
    // given with it.
    auto* state = new SchemeState{std::move(content_security_policy)};
    const std::string scheme(kPageScheme);
    webkit_web_context_register_uri_scheme(
        context, scheme.c_str(), serve, state,
        [](gpointer data) { delete static_cast<SchemeState*>(data); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace tovimar::app::shell
