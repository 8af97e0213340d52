/*
 * Tests of the deployment addresses, read through a map instead of the process environment, of
 * origins and of the content security policy text.
 */
#include "app/deployment/deployment.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tovimar::app {
namespace {

// Shared by the tests of this file; each test assigns its own contents before it reads.
std::map<std::string, std::string> fake_environment;

// A name missing from the map answers nullptr, as an unset variable would, so the build's value is
// used. The returned pointer stays valid only until the map is changed.
const char* fake_lookup(const char* name) {
    auto found = fake_environment.find(name);
    return found == fake_environment.end() ? nullptr : found->second.c_str();
}

// The empty TOVIMAR_CODE_API is not https, so the build's value stays. The build's values are not
// shown here, so they are checked only for their scheme and their missing trailing slash.
TEST(Deployment, EnvironmentReplacesOnlyHttpsAddressesAndDropsTrailingSlashes) {
    fake_environment = {
        {"TOVIMAR_WEB_PRIMARY", "https://127.0.0.1:8443/"},
        {"TOVIMAR_WEB_FALLBACK", "http://plain.example"},  // not https: the build's value stays
        {"TOVIMAR_CODE_API", ""},
    };
    const Deployment values = read_deployment(fake_lookup);
    EXPECT_EQ(values.web_primary, "https://127.0.0.1:8443");
    EXPECT_TRUE(values.web_fallback.starts_with("https://"));
    EXPECT_NE(values.web_fallback, "http://plain.example");
    EXPECT_TRUE(values.code_api.starts_with("https://"));
    EXPECT_FALSE(values.code_repository.ends_with("/"));
}

TEST(Deployment, OriginIsSchemeAndAuthority) {
    EXPECT_EQ(origin_of("https://api.code.example/repos/a/b"), "https://api.code.example");
    EXPECT_EQ(origin_of("https://127.0.0.1:9000"), "https://127.0.0.1:9000");
    EXPECT_EQ(origin_of("https://host.example?x=1"), "https://host.example");
}

// Only `code_api` is cut to its origin here; the web addresses are already bare origins.
TEST(Deployment, PolicyAllowsFetchesToTheThreeOriginsOnly) {
    const Deployment values{.web_primary = "https://w1.example",
                            .web_fallback = "https://w2.example",
                            .code_api = "https://api.c.example/repos/n/t",
                            .code_download = "https://c.example/n/t/releases/download",
                            .code_repository = "https://c.example/n/t"};
    EXPECT_EQ(
        content_security_policy(values),
        "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src https://api.c.example "
        "https://w1.example https://w2.example");
}

}  // namespace
}  // namespace tovimar::app
