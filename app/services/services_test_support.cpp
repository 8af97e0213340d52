/*
 * Provides the test helpers: a temporary folder made by mkdtemp and removed recursively when
 * destroyed, an environment variable override undone on destruction, a web service double whose
 * certificate authority file is exported as CURL_CA_BUNDLE, and small file and port helpers.
 * ServiceDouble's members are built in declaration order (folder, then the service inside it, then
 * the variable) and destroyed in reverse, so the variable is restored before the service and
 * folder go.
 */
#include "app/services/services_test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

namespace tovimar::app::services::testing {

TempFolder::TempFolder() {
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "tovimar-services-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp");
    }
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) {
        // The old value is copied now, because setenv may invalidate the pointer getenv returned.
        old_ = old;
    }
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (old_) {
        ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ServiceDouble::ServiceDouble()
    : service_(std::make_unique<test_web_service::WebService>(folder_.path())),
      ca_(std::make_unique<ScopedEnv>("CURL_CA_BUNDLE", service_->ca_file().string())) {}

Deployment ServiceDouble::where() const {
    using test_web_service::Listener;
    return Deployment{
        .web_primary = service_->address(Listener::Primary),
        .web_fallback = service_->address(Listener::Fallback),
        .code_api = service_->code_api(),
        .code_download = service_->code_download(),
        .code_repository = service_->code_repository(),
    };
}

std::string refused_address() {
    // A port that was just free: bound, never listened on, closed.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    // The port stays 0, so bind picks a free ephemeral port; getsockname reads back which one.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    // With the error_code overload, a missing or unreadable folder gives an empty list instead of
    // throwing.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& file, const std::string& bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

bool wait_for_file(const std::filesystem::path& file) {
    // 3000 checks 10 ms apart give roughly 30 seconds in all.
    for (int i = 0; i < 3000; ++i) {
        if (std::filesystem::exists(file)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace tovimar::app::services::testing
