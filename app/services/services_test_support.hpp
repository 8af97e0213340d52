// What the services' tests share: a temporary folder, the web service double with curl pointed at
// it, and environment variables set for one test.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/deployment/deployment.hpp"
#include "tools/test-web-service/web_service.hpp"

namespace tovimar::app::services::testing {

// A fresh folder under the system's temporary folder, removed with the object.
class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Sets an environment variable (or unsets it with nothing) until the object goes.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// The double with CURL_CA_BUNDLE pointing at its authority.
class ServiceDouble {
  public:
    ServiceDouble();
    test_web_service::WebService& service() { return *service_; }
    // The maker's hosts and the code host's addresses of the double.
    Deployment where() const;

  private:
    TempFolder folder_;
    std::unique_ptr<test_web_service::WebService> service_;
    std::unique_ptr<ScopedEnv> ca_;
};

// An address where nothing listens (connections are refused).
std::string refused_address();

// Everything in a folder (names only), sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder);

std::string read_file(const std::filesystem::path& file);
void write_file(const std::filesystem::path& file, const std::string& bytes);

// Waits up to half a minute for a file to appear (a program's sign that it has started); false
// when it never did.
bool wait_for_file(const std::filesystem::path& file);

}  // namespace tovimar::app::services::testing
