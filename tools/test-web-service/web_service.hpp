// WebService: a double of the maker's web service and of the code host, for tests of the
// program's uploads, statistics and update download.
//
// It is a real HTTPS server on 127.0.0.1 with three listeners: the maker's primary host, its
// fallback host and the code host (release API and release downloads). Each run makes its own
// certificate authority and a server certificate for IP 127.0.0.1 with OpenSSL and writes the
// authority to ca.pem in its folder, so that curl trusts it through CURL_CA_BUNDLE and nothing
// else does. It answers from scripted cases (status, headers, body, a delay, a close in the middle
// of the body, a redirect, a chunked answer or one without a length) and records every request it
// reads (listener, method, path, headers in order, body).
//
// Without a script it answers like the maker's service: POST /api/reports gives 201 with a fresh
// report id, POST /api/stats and /api/stats/delete give 200; everything else is 404.
//
// Threads: one accept thread per listener and one thread per connection; every public function may
// be called from any thread. One request per connection ("Connection: close").
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovimar::test_web_service {

enum class Listener { Primary, Fallback, CodeHost };

using Headers = std::vector<std::pair<std::string, std::string>>;

// One scripted answer.
struct Answer {
    int status = 200;
    Headers headers;  // besides the length and "Connection: close", which the service adds
    std::string body;
    std::chrono::milliseconds delay{0};  // waited before the answer is sent
    bool close_mid_body = false;         // announces the whole length, sends half, closes
    bool chunked = false;                // chunked transfer coding instead of a length
    bool no_length = false;              // neither a length nor chunks: the close ends the body
    bool drop = false;                   // closes the connection without answering at all
};

// An answer with this status and body.
Answer reply(int status, std::string body = {});

// A redirect to another address (status 302 with a Location header).
Answer redirect_to(const std::string& location);

struct Request {
    Listener listener = Listener::Primary;
    std::string method;
    std::string path;  // as sent, query included
    Headers headers;   // in the order they arrived
    std::string body;

    // The first header of that name (case-insensitive), or nothing.
    std::optional<std::string> header(const std::string& name) const;
};

// The code host's paths for the project that the double serves (under its CodeHost address).
inline constexpr const char* kRepositoryPath = "/nurvik/tovimar-desktop";
inline constexpr const char* kApiPath = "/repos/nurvik/tovimar-desktop";
inline constexpr const char* kDownloadPath = "/nurvik/tovimar-desktop/releases/download";

class WebService {
  public:
    // Makes the certificates in the folder (created when missing) and starts the three listeners.
    explicit WebService(const std::filesystem::path& folder);
    ~WebService();
    WebService(const WebService&) = delete;
    WebService& operator=(const WebService&) = delete;

    // "https://127.0.0.1:PORT" of a listener.
    std::string address(Listener listener) const;
    // The code host's base addresses for the project (API, downloads, repository page).
    std::string code_api() const;
    std::string code_download() const;
    std::string code_repository() const;
    // The environment a program under test needs to talk only to this double: TOVIMAR_WEB_PRIMARY,
    // TOVIMAR_WEB_FALLBACK, TOVIMAR_CODE_API, TOVIMAR_CODE_DOWNLOAD, TOVIMAR_CODE_REPOSITORY and
    // CURL_CA_BUNDLE.
    std::map<std::string, std::string> environment() const;
    // The certificate authority's certificate (PEM).
    std::filesystem::path ca_file() const;

    // Every request to this method and path on this listener gets the answer from now on.
    void script(Listener listener, const std::string& method, const std::string& path,
                Answer answer);
    // The next request there gets this answer once; queued answers go before the lasting one.
    void script_once(Listener listener, const std::string& method, const std::string& path,
                     Answer answer);
    // Publishes an installer: the code host's release (tag "desktop-v" + version) lists it with its
    // digest and download address, both hosts' /desktop/latest.json list its SHA-256, and the file
    // is served by the primary host and the code host's download address.
    void publish_installer(const std::string& version, const std::string& name,
                           const std::string& bytes);

    std::vector<Request> requests() const;
    // Waits until at least count requests were recorded, at most timeout.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
    void clear_requests();

    // Each recorded request is also appended to this file as one JSON line (the program uses it).
    void record_to(const std::filesystem::path& file);

  private:
    struct Server;
    std::unique_ptr<Server> server_;
};

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(const std::string& bytes);

}  // namespace tovimar::test_web_service
