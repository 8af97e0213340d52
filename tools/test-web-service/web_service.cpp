/*
 * Runs an HTTPS test double on three loopback ports, one per Listener, with a fresh certificate
 * whose authority is written to ca.pem in the folder. Each listener has an accept thread that
 * polls a stop flag and starts one thread per connection. That thread does the TLS handshake,
 * reads one request, records it and writes one answer before closing. Answers come from scripted
 * routes keyed by listener, method and path, with queued once-answers used before a lasting one;
 * unscripted requests get built-in defaults. One mutex guards routes, recorded requests and open
 * sockets, and its condition variable wakes both request waiters and delayed answers.
 */
#include "tools/test-web-service/web_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "tools/test-web-service/certificates.hpp"

namespace tovimar::test_web_service {

namespace {

// Limits on what a request may hold; a request beyond them is dropped.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// A Content-Length above 16 MiB drops the request before any of its body is read.
constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;
// A client that sends nothing for this long is dropped, so that stopping never hangs.
constexpr int kReadTimeoutSeconds = 20;
// How often the accept threads look at the stop flag.
constexpr int kAcceptPollMilliseconds = 50;

// Any status not listed gets the word "Answer", so a script may use any status number.
const char* reason_of(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 413:
            return "Payload Too Large";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Answer";
    }
}

std::string lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Strips spaces and tabs from both ends; a value made only of blanks becomes empty.
std::string trim(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) {
        return {};
    }
    const auto end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

const char* listener_name(Listener listener) {
    switch (listener) {
        case Listener::Primary:
            return "primary";
        case Listener::Fallback:
            return "fallback";
        case Listener::CodeHost:
            return "code";
    }
    return "?";
}

// Orders routes by listener, then method, then the exact path text, query included.
struct RouteKey {
    Listener listener;
    std::string method;
    std::string path;
    bool operator<(const RouteKey& other) const {
        return std::tie(listener, method, path) <
               std::tie(other.listener, other.method, other.path);
    }
};

// Queued once-answers are used in order, each for one request, before lasting is used; a route may
// hold both.
struct Route {
    std::deque<Answer> once;
    std::optional<Answer> lasting;
};

}  // namespace

Answer reply(int status, std::string body) {
    Answer answer;
    answer.status = status;
    answer.body = std::move(body);
    return answer;
}

Answer redirect_to(const std::string& location) {
    Answer answer;
    answer.status = 302;
    answer.headers.emplace_back("Location", location);
    return answer;
}

// Header names compare case-insensitively, and the first match wins when a name repeats.
std::optional<std::string> Request::header(const std::string& name) const {
    const std::string wanted = lower(name);
    for (const auto& [key, value] : headers) {
        if (lower(key) == wanted) {
            return value;
        }
    }
    return std::nullopt;
}

// Lowercase hex with two digits per digest byte, so a SHA-256 result is 64 characters.
std::string sha256_hex(const std::string& bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        text += kDigits[digest[i] >> 4];
        text += kDigits[digest[i] & 15];
    }
    return text;
}

struct WebService::Server {
    std::filesystem::path folder;
    SSL_CTX* tls = nullptr;
    // listen_fds and ports are indexed by the Listener's integer value, as address and accept_loop
    // cast it.
    std::array<int, 3> listen_fds{-1, -1, -1};
    std::array<std::uint16_t, 3> ports{};
    // Read without the mutex by the accept loops, wait and answer.
    std::atomic<bool> stopping{false};
    std::vector<std::thread> accept_threads;

    mutable std::mutex mutex;  // guards everything below
    mutable std::condition_variable changed;
    std::map<RouteKey, Route> routes;
    std::vector<Request> recorded;
    std::filesystem::path record_file;
    // Sockets of connections being served, so the destructor can shut them down and end reads
    // blocked on them.
    std::set<int> open_fds;
    std::vector<std::thread> connection_threads;
    // Counter behind the ids that the default POST /api/reports answer hands out.
    int next_report = 1;

    // Order matters: the accept threads stop first so no new connection threads are added, then
    // live sockets are shut down so blocked reads return, then delayed answers are woken. The
    // connection threads are joined outside the lock, because each of them takes the mutex on its
    // way out.
    ~Server() {
        stopping = true;
        for (auto& thread : accept_threads) {
            thread.join();
        }
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex);
            for (int fd : open_fds) {
                ::shutdown(fd, SHUT_RDWR);
            }
            threads.swap(connection_threads);
        }
        changed.notify_all();
        for (auto& thread : threads) {
            thread.join();
        }
        // Listening sockets are closed only once no thread polls them.
        for (int fd : listen_fds) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        SSL_CTX_free(tls);
    }

    void start_listener(int index) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            throw std::runtime_error("test web service: socket");
        }
        listen_fds[index] = fd;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // Loopback only; port 0 makes the kernel pick a free port, which getsockname reads back.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 64) != 0) {
            throw std::runtime_error("test web service: bind");
        }
        socklen_t size = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        ports[index] = ntohs(address.sin_port);
        // The accept thread starts only after the port is known.
        accept_threads.emplace_back([this, index] { accept_loop(index); });
    }

    void accept_loop(int index) {
        while (!stopping) {
            pollfd waiting{listen_fds[index], POLLIN, 0};
            // A timeout or an error just loops, so the stop flag is checked at least every 50 ms.
            if (::poll(&waiting, 1, kAcceptPollMilliseconds) <= 0) {
                continue;
            }
            const int fd = ::accept4(listen_fds[index], nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            // SO_RCVTIMEO makes SSL_read fail after 20 s of silence, which ends that connection's
            // thread.
            timeval timeout{kReadTimeoutSeconds, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            // The fd and its thread are registered under the mutex, so the destructor's swap and
            // shutdown pass cannot miss either.
            std::lock_guard lock(mutex);
            open_fds.insert(fd);
            connection_threads.emplace_back(
                [this, fd, index] { serve(fd, static_cast<Listener>(index)); });
        }
    }

    // Waits the answer's delay, or less when the service stops.
    void wait(std::chrono::milliseconds delay) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, delay, [this] { return stopping.load(); });
    }

    // One request per connection. The fd leaves open_fds and is closed under the mutex, so the
    // destructor never shuts down an fd number that has already been reused.
    void serve(int fd, Listener listener) {
        SSL* tls_session = SSL_new(tls);
        SSL_set_fd(tls_session, fd);
        if (SSL_accept(tls_session) == 1) {
            if (auto request = read_request(tls_session, listener)) {
                answer(tls_session, *request);
            }
        }
        SSL_free(tls_session);
        std::lock_guard lock(mutex);
        open_fds.erase(fd);
        ::close(fd);
    }

    // SSL_write takes an int length, so writes go out in pieces of at most 1 MiB (1 << 20); a
    // failed write, such as to a peer that hung up, returns false.
    static bool write_all(SSL* session, const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const int written =
                SSL_write(session, bytes.data() + done,
                          static_cast<int>(std::min<std::size_t>(bytes.size() - done, 1 << 20)));
            if (written <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(written);
        }
        return true;
    }

    std::optional<Request> read_request(SSL* session, Listener listener) {
        std::string data;
        std::array<char, 16384> buffer{};
        std::size_t header_end = std::string::npos;
        // Reads until the blank line that ends the head; bytes already read past it belong to the
        // body.
        while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
            // Checked before each read, so the head may pass 64 KiB by up to one buffer before the
            // request is dropped.
            if (data.size() > kMaxHeaderBytes) {
                return std::nullopt;
            }
            const int got = SSL_read(session, buffer.data(), static_cast<int>(buffer.size()));
            if (got <= 0) {
                return std::nullopt;
            }
            data.append(buffer.data(), static_cast<std::size_t>(got));
        }
        Request request;
        request.listener = listener;
        const std::string head = data.substr(0, header_end);
        std::size_t line_end = head.find("\r\n");
        const std::string request_line = head.substr(0, line_end);
        // For "GET /a?b=1 HTTP/1.1" the method is GET and the path is /a?b=1, query kept; a line
        // without two blanks drops the request.
        const auto first_blank = request_line.find(' ');
        const auto second_blank = request_line.find(' ', first_blank + 1);
        if (first_blank == std::string::npos || second_blank == std::string::npos) {
            return std::nullopt;
        }
        request.method = request_line.substr(0, first_blank);
        request.path = request_line.substr(first_blank + 1, second_blank - first_blank - 1);
        // Walks the header lines after the request line; lines without a colon are skipped, and
        // values are trimmed.
        while (line_end != std::string::npos && line_end < head.size()) {
            const std::size_t start = line_end + 2;
            line_end = head.find("\r\n", start);
            const std::string line = head.substr(
                start, line_end == std::string::npos ? std::string::npos : line_end - start);
            const auto colon = line.find(':');
            if (colon != std::string::npos) {
                request.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
            }
        }
        // No Content-Length means an empty body; a value stoul cannot parse drops the request.
        std::size_t length = 0;
        if (auto value = request.header("Content-Length")) {
            try {
                length = std::stoul(*value);
            } catch (...) {
                return std::nullopt;
            }
        }
        if (length > kMaxBodyBytes) {
            return std::nullopt;
        }
        // A client that sends Expect: 100-continue waits for this interim answer before it sends
        // the body.
        if (auto expect = request.header("Expect"); expect && lower(*expect) == "100-continue") {
            write_all(session, "HTTP/1.1 100 Continue\r\n\r\n");
        }
        // +4 skips the CRLFCRLF; the bytes after it may already hold part or all of the body.
        request.body = data.substr(header_end + 4);
        while (request.body.size() < length) {
            const int got = SSL_read(session, buffer.data(), static_cast<int>(buffer.size()));
            if (got <= 0) {
                return std::nullopt;
            }
            request.body.append(buffer.data(), static_cast<std::size_t>(got));
        }
        // Bytes beyond Content-Length are cut off.
        request.body.resize(std::min(request.body.size(), length));
        // A request is recorded only once it has been read in full, and before its answer is
        // chosen, so wait_for_requests can return before the answer is sent.
        record(request);
        return request;
    }

    void record(const Request& request) {
        std::lock_guard lock(mutex);
        recorded.push_back(request);
        if (!record_file.empty()) {
            nlohmann::json headers = nlohmann::json::array();
            for (const auto& [name, value] : request.headers) {
                headers.push_back({name, value});
            }
            nlohmann::json line = {{"listener", listener_name(request.listener)},
                                   {"method", request.method},
                                   {"path", request.path},
                                   {"headers", headers},
                                   {"body", request.body}};
            // The file is opened for each request in append mode, one JSON object per line;
            // invalid UTF-8 in a body is replaced instead of making dump throw.
            std::ofstream out(record_file, std::ios::app | std::ios::binary);
            out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        }
        // Wakes wait_for_requests.
        changed.notify_all();
    }

    Answer answer_for(const Request& request) {
        std::string path = request.path;
        std::lock_guard lock(mutex);
        // The exact path with its query is tried first, then the path cut at the first '?'. The
        // cut path is also what the defaults below compare.
        auto found = routes.find(RouteKey{request.listener, request.method, path});
        if (found == routes.end()) {
            path = path.substr(0, path.find('?'));
            found = routes.find(RouteKey{request.listener, request.method, path});
        }
        if (found != routes.end()) {
            if (!found->second.once.empty()) {
                Answer answer = std::move(found->second.once.front());
                found->second.once.pop_front();
                return answer;
            }
            if (found->second.lasting) {
                return *found->second.lasting;
            }
        }
        // The defaults apply only on the primary and fallback listeners; the code host answers 404
        // to anything not scripted.
        const bool maker = request.listener != Listener::CodeHost;
        Answer answer;
        if (maker && request.method == "POST" && path == "/api/reports") {
            char id[16];
            // next_report 1 gives TK-000001; the modulo keeps the number to six digits, so the id
            // fits in id[16].
            std::snprintf(id, sizeof id, "TK-%06d", next_report++ % 1000000);
            answer.status = 201;
            answer.headers.emplace_back("Content-Type", "application/json");
            answer.body = nlohmann::json{{"id", id}}.dump();
        } else if (maker && request.method == "POST" &&
                   (path == "/api/stats" || path == "/api/stats/delete")) {
            answer.status = 200;
            answer.headers.emplace_back("Content-Type", "application/json");
            answer.body = "{}";
        } else {
            answer.status = 404;
            answer.body = "not found";
        }
        return answer;
    }

    void answer(SSL* session, const Request& request) {
        const Answer answer = answer_for(request);
        // The delay runs outside the mutex and stopping cuts it short; a stop during or before it
        // sends nothing.
        if (answer.delay.count() > 0) {
            wait(answer.delay);
        }
        if (answer.drop || stopping) {
            return;
        }
        std::string head =
            "HTTP/1.1 " + std::to_string(answer.status) + " " + reason_of(answer.status) + "\r\n";
        for (const auto& [name, value] : answer.headers) {
            head += name + ": " + value + "\r\n";
        }
        // chunked takes precedence over Content-Length; no_length leaves the length out, so the
        // body ends with the connection.
        if (answer.chunked) {
            head += "Transfer-Encoding: chunked\r\n";
        } else if (!answer.no_length) {
            head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
        }
        // Each answer closes the connection, in line with serve handling one request per
        // connection.
        head += "Connection: close\r\n\r\n";
        if (!write_all(session, head)) {
            return;
        }
        if (answer.close_mid_body) {
            // Sends the first half, for example 5 bytes of a 10-byte body.
            write_all(session, answer.body.substr(0, answer.body.size() / 2));
            return;  // no TLS closing message: the connection just ends
        }
        if (answer.chunked) {
            constexpr std::size_t kChunk = 4096;
            // A 5000-byte body goes out as a chunk of size 1000 hex (4096 bytes), then one of 388
            // hex (904 bytes), then the zero chunk.
            for (std::size_t at = 0; at < answer.body.size(); at += kChunk) {
                const std::string piece = answer.body.substr(at, kChunk);
                char size[32];
                std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
                if (!write_all(session, size + piece + "\r\n")) {
                    return;
                }
            }
            write_all(session, "0\r\n\r\n");
        } else {
            write_all(session, answer.body);
        }
        // Sends the TLS closing message so the client sees a clean end.
        SSL_shutdown(session);
    }
};

WebService::WebService(const std::filesystem::path& folder) : server_(std::make_unique<Server>()) {
    // A client that hangs up in the middle of an answer (curl stopped at a size limit) must cost
    // only that connection: without this, the write to its closed socket raises SIGPIPE, which ends
    // the whole process the double runs in, tests included.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);
    // The folder exists before ca.pem is written; environment() points CURL_CA_BUNDLE at that
    // file.
    server_->folder = folder;
    std::filesystem::create_directories(folder);
    const ServerCertificates made = make_server_certificates();
    {
        std::ofstream out(folder / "ca.pem", std::ios::binary | std::ios::trunc);
        out << made.ca_pem;
    }
    server_->tls = SSL_CTX_new(TLS_server_method());
    // TLS 1.2 is the lowest version accepted.
    SSL_CTX_set_min_proto_version(server_->tls, TLS1_2_VERSION);
    std::unique_ptr<BIO, decltype(&BIO_free)> certificate_bio(
        BIO_new_mem_buf(made.certificate_pem.data(), static_cast<int>(made.certificate_pem.size())),
        BIO_free);
    // The PEM text is parsed back into objects for the context. Both are freed whether loading
    // worked or not, and X509_free and EVP_PKEY_free accept null.
    X509* certificate = PEM_read_bio_X509(certificate_bio.get(), nullptr, nullptr, nullptr);
    std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
        BIO_new_mem_buf(made.key_pem.data(), static_cast<int>(made.key_pem.size())), BIO_free);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr);
    const bool loaded = certificate != nullptr && key != nullptr &&
                        SSL_CTX_use_certificate(server_->tls, certificate) == 1 &&
                        SSL_CTX_use_PrivateKey(server_->tls, key) == 1;
    X509_free(certificate);
    EVP_PKEY_free(key);
    if (!loaded) {
        throw std::runtime_error("test web service: certificate");
    }
    // The index is the Listener's integer value, as address and accept_loop cast it.
    for (int index = 0; index < 3; ++index) {
        server_->start_listener(index);
    }
}

WebService::~WebService() = default;

// Ports are fixed once the constructor has returned, so they are read without the mutex.
std::string WebService::address(Listener listener) const {
    return "https://127.0.0.1:" + std::to_string(server_->ports[static_cast<int>(listener)]);
}

std::string WebService::code_api() const {
    return address(Listener::CodeHost) + kApiPath;
}

std::string WebService::code_download() const {
    return address(Listener::CodeHost) + kDownloadPath;
}

std::string WebService::code_repository() const {
    return address(Listener::CodeHost) + kRepositoryPath;
}

std::map<std::string, std::string> WebService::environment() const {
    return {{"TOVIMAR_WEB_PRIMARY", address(Listener::Primary)},
            {"TOVIMAR_WEB_FALLBACK", address(Listener::Fallback)},
            {"TOVIMAR_CODE_API", code_api()},
            {"TOVIMAR_CODE_DOWNLOAD", code_download()},
            {"TOVIMAR_CODE_REPOSITORY", code_repository()},
            {"CURL_CA_BUNDLE", ca_file().string()}};
}

std::filesystem::path WebService::ca_file() const {
    return server_->folder / "ca.pem";
}

// Replaces any earlier lasting answer for the same key; queued once-answers still come before it.
void WebService::script(Listener listener, const std::string& method, const std::string& path,
                        Answer answer) {
    std::lock_guard lock(server_->mutex);
    server_->routes[RouteKey{listener, method, path}].lasting = std::move(answer);
}

// Appends to the queue; each queued answer serves exactly one matching request.
void WebService::script_once(Listener listener, const std::string& method, const std::string& path,
                             Answer answer) {
    std::lock_guard lock(server_->mutex);
    server_->routes[RouteKey{listener, method, path}].once.push_back(std::move(answer));
}

// Serves the installer from both the primary host and the code host, a release record whose asset
// carries the SHA-256 digest, and a latest.json manifest on primary and fallback that points at
// the release page. For version 1.2 the tag is desktop-v1.2, and the file is served at
// kDownloadPath/desktop-v1.2/name.
void WebService::publish_installer(const std::string& version, const std::string& name,
                                   const std::string& bytes) {
    const std::string digest = sha256_hex(bytes);
    const std::string tag = "desktop-v" + version;
    Answer file;
    file.headers.emplace_back("Content-Type", "application/octet-stream");
    file.body = bytes;
    script(Listener::Primary, "GET", "/desktop/" + version + "/" + name, file);
    script(Listener::CodeHost, "GET", std::string(kDownloadPath) + "/" + tag + "/" + name, file);

    Answer release;
    release.headers.emplace_back("Content-Type", "application/json");
    release.body =
        nlohmann::json{{"tag_name", tag},
                       {"assets",
                        {{{"name", name},
                          {"browser_download_url", code_download() + "/" + tag + "/" + name},
                          {"digest", "sha256:" + digest}}}}}
            .dump();
    script(Listener::CodeHost, "GET", std::string(kApiPath) + "/releases/tags/" + tag, release);

    Answer manifest;
    manifest.headers.emplace_back("Content-Type", "application/json");
    manifest.body = nlohmann::json{{"version", version},
                                   {"page", code_repository() + "/releases/tag/" + tag},
                                   {"files", {{name, digest}}}}
                        .dump();
    script(Listener::Primary, "GET", "/desktop/latest.json", manifest);
    script(Listener::Fallback, "GET", "/desktop/latest.json", manifest);
}

std::vector<Request> WebService::requests() const {
    std::lock_guard lock(server_->mutex);
    return server_->recorded;
}

// True once at least count requests are recorded since the last clear; false on timeout.
bool WebService::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(server_->mutex);
    return server_->changed.wait_for(lock, timeout,
                                     [&] { return server_->recorded.size() >= count; });
}

// Only the in-memory list is cleared; lines already written to the record file stay.
void WebService::clear_requests() {
    std::lock_guard lock(server_->mutex);
    server_->recorded.clear();
}

// Applies only to requests recorded after this call.
void WebService::record_to(const std::filesystem::path& file) {
    std::lock_guard lock(server_->mutex);
    server_->record_file = file;
}

}  // namespace tovimar::test_web_service
