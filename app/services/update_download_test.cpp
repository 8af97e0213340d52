// The update download against the web service double: the SHA-256 sources, the download's
// fall-back and its bounds.
#include "app/services/update_download.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/services/services_test_support.hpp"

namespace tovimar::app::services {
namespace {

using test_web_service::Answer;
using test_web_service::Listener;
using test_web_service::reply;
using test_web_service::sha256_hex;

// These are the version and the English archive name that download_update builds. kReleasePath is
// where the double answers for the tag desktop-v0.1.9.
constexpr const char* kVersion = "0.1.9";
const std::string kName = "Tovimar-Desktop-0.1.9-linux-x64-en-US.tar.gz";
const std::string kReleasePath = "/repos/nurvik/tovimar-desktop/releases/tags/desktop-v0.1.9";

// Both language suffixes work, and a pre-release version passes into the name unchanged.
TEST(InstallerName, NamesTheArchiveByVersionAndLanguage) {
    EXPECT_EQ(installer_name("0.1.9", true), "Tovimar-Desktop-0.1.9-linux-x64-zh-CN.tar.gz");
    EXPECT_EQ(installer_name("1.10.0-beta.2", false),
              "Tovimar-Desktop-1.10.0-beta.2-linux-x64-en-US.tar.gz");
}

class UpdateDownloadTest : public ::testing::Test {
  protected:
    testing::ServiceDouble web;
    testing::TempFolder folder;
    // 100003 bytes, larger than the 50000-byte limit of the size test and longer than the 10-byte
    // prefix served elsewhere.
    const std::string bytes = std::string(100000, 'u').append("end");

    std::filesystem::path update_folder() const { return folder.path() / "update"; }
    Result<std::filesystem::path, std::string> download(DownloadLimits limits = {}) {
        // Downloads the English archive with the given limits and no stop signal.
        return download_update(web.where(), kVersion, false, update_folder(), limits);
    }
    void release(const nlohmann::json& assets) {
        web.service().script(Listener::CodeHost, "GET", kReleasePath,
                             reply(200, nlohmann::json{{"assets", assets}}.dump()));
    }
    // Both sites get the same body, so a manifest failure reads the same whichever site was asked
    // last.
    void manifests(const std::string& body) {
        web.service().script(Listener::Primary, "GET", "/desktop/latest.json", reply(200, body));
        web.service().script(Listener::Fallback, "GET", "/desktop/latest.json", reply(200, body));
    }
    // This must equal the address download_update builds from code_download, or the release's
    // asset is refused.
    std::string download_address() const {
        return web.where().code_download + "/desktop-v0.1.9/" + kName;
    }
};

TEST_F(UpdateDownloadTest, APublishedArchiveIsDownloadedAndChecked) {
    web.service().publish_installer(kVersion, kName, bytes);
    // The stray file must be gone afterwards, which shows that the folder is emptied before the
    // download.
    testing::write_file(update_folder() / "left-over", "x");
    auto path = download();
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, update_folder() / kName);
    EXPECT_EQ(testing::read_file(*path), bytes);
    EXPECT_EQ(testing::names_in(update_folder()), std::vector<std::string>{kName});
    // The release answered first; the file came from the maker's primary host.
    const auto requests = web.service().requests();
    // Only two requests reach the double: the release answered, so no manifest was asked, and the
    // primary copy matched, so the code host's copy was never fetched.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, kReleasePath);
    EXPECT_EQ(requests[0].header("Accept"), "application/vnd.github+json");
    EXPECT_EQ(requests[1].listener, Listener::Primary);
    EXPECT_EQ(requests[1].path, "/desktop/0.1.9/" + kName);
}

TEST_F(UpdateDownloadTest, EachHashSourceRefusesWhatItCannotVouchFor) {
    const std::string digest = sha256_hex(bytes);
    const std::string upper = [&] {
        std::string text = digest;
        for (char& c : text) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return text;
    }();
    struct Case {
        const char* name;
        nlohmann::json assets;
        std::string manifest;
        std::string error;  // empty: the download goes ahead
    };
    // Upper-case hex after a lower-case prefix, which the release source accepts.
    const nlohmann::json good_asset = {{"name", kName},
                                       {"browser_download_url", download_address()},
                                       {"digest", "sha256:" + upper}};
    // The right name and digest with a foreign address, so the release refuses this asset.
    const nlohmann::json elsewhere = {{"name", kName},
                                      {"browser_download_url", "https://evil.example/x"},
                                      {"digest", "sha256:" + digest}};
    const std::string wrong_version =
        nlohmann::json{{"version", "0.2.0"}, {"files", {{kName, digest}}}}.dump();
    // A number where a digest string belongs.
    const std::string no_hash =
        nlohmann::json{{"version", kVersion}, {"files", {{kName, 7}}}}.dump();
    // When the release refuses, both manifests are asked, and the expected error is the
    // fallback's.
    const std::vector<Case> cases = {
        {"upper-case digits after sha256: count", nlohmann::json::array({good_asset}), "not json",
         ""},
        {"SHA256: in capitals does not count",
         {{{"name", kName},
           {"browser_download_url", download_address()},
           {"digest", "SHA256:" + digest}}},
         no_hash,
         "the website lists no SHA-256 for the file"},
        {"the first asset of the name decides",
         {elsewhere, good_asset},
         wrong_version,
         "the website holds another version"},
        {"no such asset, manifests not JSON", nlohmann::json::array(), "not json",
         "the release description is not JSON"},
        {"a manifest of this version vouches", nlohmann::json::array(),
         nlohmann::json{{"version", kVersion}, {"files", {{kName, upper}}}}.dump(), ""},
    };
    // Each case scripts all three lookups and the primary download again before running.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        release(c.assets);
        manifests(c.manifest);
        // The primary site serves the real bytes, so a case passes only if some source gave their
        // digest.
        web.service().script(Listener::Primary, "GET", "/desktop/0.1.9/" + kName,
                             reply(200, bytes));
        auto path = download();
        if (c.error.empty()) {
            EXPECT_TRUE(path) << path.error();
        } else {
            ASSERT_FALSE(path);
            EXPECT_EQ(path.error(), c.error);
        }
    }
}

// No release is scripted, so its lookup fails and the primary manifest supplies the digest.
TEST_F(UpdateDownloadTest, AMissingReleaseFallsToTheManifestAndTheDownloadToTheCodeHost) {
    // No release of that tag (404 makes curl fail), the maker's file is gone too.
    manifests(
        nlohmann::json{{"version", kVersion}, {"files", {{kName, sha256_hex(bytes)}}}}.dump());
    // Neither primary answer carries the full bytes: this one has 10, and the one below is cut
    // mid-body.
    web.service().script(Listener::Primary, "GET", "/desktop/0.1.9/" + kName,
                         reply(200, bytes.substr(0, 10)));
    web.service().script_once(Listener::Primary, "GET", "/desktop/0.1.9/" + kName, [&] {
        Answer broken = reply(200, bytes);
        broken.close_mid_body = true;
        return broken;
    }());
    web.service().script(Listener::CodeHost, "GET",
                         "/nurvik/tovimar-desktop/releases/download/desktop-v0.1.9/" + kName,
                         reply(200, bytes));
    auto path = download();
    ASSERT_TRUE(path) << path.error();
    // The full bytes can only have come from the code host's copy.
    EXPECT_EQ(testing::read_file(*path), bytes);
}

TEST_F(UpdateDownloadTest, AMismatchDeletesTheFile) {
    web.service().publish_installer(kVersion, kName, bytes);
    // The primary copy is replaced with other bytes while the published digest stays that of
    // bytes.
    web.service().script(Listener::Primary, "GET", "/desktop/0.1.9/" + kName, reply(200, "other"));
    auto path = download();
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), "the downloaded file does not match its SHA-256");
    // The mismatching file was deleted, and the emptied folder holds nothing else.
    EXPECT_TRUE(testing::names_in(update_folder()).empty());
}

TEST_F(UpdateDownloadTest, AnOversizeFileIsRefusedWithAndWithoutALength) {
    web.service().publish_installer(kVersion, kName, bytes);
    DownloadLimits small;
    // This limit is below the archive's 100003 bytes.
    small.installer_bytes = 50000;
    auto announced = download(small);
    ASSERT_FALSE(announced);
    // With an announced length, curl refuses by itself with exit 63; its own line supplies the
    // second curl: prefix.
    EXPECT_EQ(announced.error(), "curl: curl: (63) Maximum file size exceeded");

    Answer unannounced = reply(200, bytes);
    // Chunked transfer announces no length, so --max-filesize cannot act and run_program's output
    // limit has to stop the transfer.
    unannounced.chunked = true;
    web.service().script(Listener::Primary, "GET", "/desktop/0.1.9/" + kName, unannounced);
    web.service().script(Listener::CodeHost, "GET",
                         "/nurvik/tovimar-desktop/releases/download/desktop-v0.1.9/" + kName,
                         unannounced);
    auto unbounded = download(small);
    ASSERT_FALSE(unbounded);
    EXPECT_EQ(unbounded.error(), "curl: the file is larger than 50000 bytes");
    // Each refused partial file was removed.
    EXPECT_TRUE(testing::names_in(update_folder()).empty());
}

TEST_F(UpdateDownloadTest, AnOversizeLookupAnswerIsNotTaken) {
    // This answer is well over the 1000-byte lookup limit set below, and it is chunked so that no
    // length is announced.
    Answer huge = reply(200, "{\"assets\":[" + std::string(5000, ' ') + "]}");
    huge.chunked = true;
    web.service().script(Listener::CodeHost, "GET", kReleasePath, huge);
    DownloadLimits small;
    small.lookup_bytes = 1000;
    // The oversize answer only sets an error, and the search goes on to the manifests, which are
    // not scripted and answer 404.
    auto path = download(small);
    ASSERT_FALSE(path);
    // The fallback manifest's failure: curl's own line after "curl: ".
    EXPECT_EQ(path.error(), "curl: curl: (22) The requested URL returned error: 404");
}

TEST_F(UpdateDownloadTest, MissingCurlStopsAtOnce) {
    testing::TempFolder empty;
    // With an empty folder as PATH, there is no curl to run.
    testing::ScopedEnv path_variable("PATH", empty.path().string());
    auto path = download();
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), "curl: No such file or directory");
    // Nothing was tried after curl failed to start, so the double saw no request.
    EXPECT_TRUE(web.service().requests().empty());
}

}  // namespace
}  // namespace tovimar::app::services
