// post_via_curl against the web service double, through the real curl program.
#include "app/services/curl_post.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "app/services/services_test_support.hpp"

namespace tovimar::app::services {
namespace {

using test_web_service::Answer;
using test_web_service::Listener;
using testing::names_in;
using testing::ScopedEnv;
using testing::ServiceDouble;
using testing::TempFolder;

// Runs post_via_curl through the real curl program against ServiceDouble, a web service double
// whose primary and fallback listeners record every request and can be scripted per method and
// path. The fixture's post helper always sends to "/api/things" with one content type and two
// extra headers, and writes its body files under work/report. Most tests end by checking that this
// folder is empty. Several tests replace PATH, HOME or the CA bundle with ScopedEnv to control
// which curl runs and what it trusts.
class CurlPostTest : public ::testing::Test {
  protected:
    ServiceDouble web;
    TempFolder work;

    PostOutcome post(const Deployment& where, const std::string& body = "hello") {
        return post_via_curl(where, "/api/things", "text/plain; charset=utf-8",
                             {"X-First: 1", "X-Second: two"}, body, work.path() / "report");
    }
};

TEST_F(CurlPostTest, SendsTheBodyAndHeadersInOrderAndLeavesNoFile) {
    // The explicit length keeps the bytes after the embedded NUL, which a plain string literal
    // constructor would drop.
    const std::string body = std::string("line one\nline two\r\n\0binary\xff", 26);
    auto reply = post(web.where(), body);
    ASSERT_TRUE(reply) << debug_text(reply);
    // Nothing is scripted for this path, yet the 404 still arrives as a successful PostOutcome:
    // any status counts as a reply.
    EXPECT_EQ(reply->status, 404);
    const auto requests = web.service().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/api/things");
    EXPECT_EQ(requests[0].body, body);
    // Only Content-Type and X- headers are compared, because curl adds headers of its own. Their
    // order must match the order in header_lines.
    std::vector<std::string> ours;
    for (const auto& [name, value] : requests[0].headers) {
        if (name == "Content-Type" || name.starts_with("X-")) {
            ours.push_back(name + ": " + value);
        }
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"Content-Type: text/plain; charset=utf-8",
                                              "X-First: 1", "X-Second: two"}));
    EXPECT_TRUE(names_in(work.path() / "report").empty());
}

struct ReplyCase {
    const char* name;
    Answer answer;
    std::uint16_t status;
    std::string body;
};

TEST_F(CurlPostTest, AnyStatusIsAReplyWithItsBody) {
    auto answer = [](int status, std::string body) {
        Answer a;
        a.status = status;
        a.body = std::move(body);
        return a;
    };
    // Chunked and length-less answers check that curl's body is read to the end of the chunks or
    // the connection.
    Answer chunked = answer(200, std::string(10000, 'c'));
    chunked.chunked = true;
    Answer unbounded = answer(200, "no length");
    unbounded.no_length = true;
    const std::vector<ReplyCase> cases = {
        {"404 with a body", answer(404, "nope"), 404, "nope"},
        {"500", answer(500, "broken"), 500, "broken"},
        {"body ending in a line feed keeps it", answer(200, "a\n"), 200, "a\n"},
        {"empty body", answer(204, ""), 204, ""},
        {"invalid UTF-8 becomes U+FFFD",
         answer(200,
                "a\xff"
                "b"),
         200,
         "a\xEF\xBF\xBD"
         "b"},
        {"a redirect is not followed", test_web_service::redirect_to("/elsewhere"), 302, ""},
        {"chunked", chunked, 200, std::string(10000, 'c')},
        {"no length", unbounded, 200, "no length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // script_once ties each case's answer to a single request, so the cases cannot see each
        // other's answers.
        web.service().script_once(Listener::Primary, "POST", "/api/things", c.answer);
        auto reply = post(web.where());
        ASSERT_TRUE(reply) << debug_text(reply);
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->body, c.body);
    }
    // The fallback was never needed.
    for (const auto& request : web.service().requests()) {
        EXPECT_EQ(request.listener, Listener::Primary);
    }
}

TEST_F(CurlPostTest, FallsBackWhenThePrimaryRefusesAndSendsTheSameBody) {
    Deployment where = web.where();
    where.web_primary = testing::refused_address();
    web.service().script(Listener::Fallback, "POST", "/api/things", test_web_service::reply(201));
    auto reply = post(where, "the body");
    ASSERT_TRUE(reply) << debug_text(reply);
    EXPECT_EQ(reply->status, 201);
    const auto requests = web.service().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].listener, Listener::Fallback);
    EXPECT_EQ(requests[0].body, "the body");
}

TEST_F(CurlPostTest, BothFailingGivesTheFallbacksCurlLine) {
    Deployment where = web.where();
    where.web_primary = testing::refused_address();
    Answer dropped;
    dropped.drop = true;
    // The fallback closes without answering, so curl ends with its code 52 and that line becomes
    // the reason.
    web.service().script(Listener::Fallback, "POST", "/api/things", dropped);
    auto reply = post(where);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, SubmitError::Kind::Network);
    // The fallback closed without answering; the primary's line would name a refused connection.
    EXPECT_EQ(reply.error().text, "curl: (52) Empty reply from server");
    EXPECT_TRUE(names_in(work.path() / "report").empty());
}

TEST_F(CurlPostTest, MissingCurlFailsToStartBothTimes) {
    TempFolder empty;
    // With PATH pointing at an empty folder, curl cannot start for either address and no request
    // reaches the double.
    ScopedEnv path("PATH", empty.path().string());
    auto reply = post(web.where());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text, "curl: No such file or directory");
    EXPECT_TRUE(web.service().requests().empty());
    EXPECT_TRUE(names_in(work.path() / "report").empty());
}

TEST_F(CurlPostTest, AnOversizeAnswerIsUnreadableAndTheFallbackIsNotTried) {
    // The answer is ten bytes over the limit and chunked, so no length is announced in advance.
    // The run ends as over the limit, and the fallback is not tried.
    Answer huge = test_web_service::reply(200, std::string(kMaxPostAnswerBytes + 10, 'x'));
    huge.chunked = true;
    web.service().script(Listener::Primary, "POST", "/api/things", huge);
    auto reply = post(web.where());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text, "unreadable answer");
    for (const auto& request : web.service().requests()) {
        EXPECT_EQ(request.listener, Listener::Primary);
    }
}

TEST_F(CurlPostTest, AStatusLineThatIsNoNumberIsUnreadable) {
    // A curl that answers without a status line (as a broken or replaced curl could).
    TempFolder bin;
    testing::write_file(bin.path() / "curl", "#!/bin/sh\nprintf 'body\\nnot-a-number'\n");
    ::chmod((bin.path() / "curl").c_str(), 0755);
    ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
    auto reply = post(web.where());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text, "unreadable answer");
}

TEST_F(CurlPostTest, TheUsersCurlrcIsNotRead) {
    // An "insecure" line would make curl accept any certificate; without the double's authority
    // the request must fail.
    TempFolder home;
    testing::write_file(home.path() / ".curlrc", "insecure\n");
    ScopedEnv user_home("HOME", home.path().string());
    // Without CURL_CA_BUNDLE, curl does not trust the double's certificate. Code 60 is curl's
    // failure to verify the peer certificate, which only happens because the curlrc's "insecure"
    // line was ignored.
    ScopedEnv no_ca("CURL_CA_BUNDLE", std::nullopt);
    auto reply = post(web.where());
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().text.starts_with("curl: (60)")) << reply.error().text;
}

TEST_F(CurlPostTest, OverlappingCallsEachSendTheirOwnBody) {
    Answer slow = test_web_service::reply(200);
    // The 300 ms delay keeps all six calls in flight together, each with its own body file. Six
    // distinct bodies prove that no call sent another's file.
    slow.delay = std::chrono::milliseconds(300);
    web.service().script(Listener::Primary, "POST", "/api/things", slow);
    std::vector<std::thread> threads;
    std::vector<int> statuses(6, -1);
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&, i] {
            auto reply = post(web.where(), "body " + std::to_string(i));
            statuses[i] = reply ? reply->status : -1;
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::set<std::string> bodies;
    for (const auto& request : web.service().requests()) {
        bodies.insert(request.body);
    }
    EXPECT_EQ(bodies,
              (std::set<std::string>{"body 0", "body 1", "body 2", "body 3", "body 4", "body 5"}));
    EXPECT_EQ(statuses, std::vector<int>(6, 200));
    EXPECT_TRUE(names_in(work.path() / "report").empty());
}

TEST(CurlPostDebugText, ShowsOutcomesTheWayTheLogWritesThem) {
    // Quotes and the line feed in the body are escaped inside the quoted form.
    EXPECT_EQ(debug_text(PostOutcome(HttpReply{500, "a \"b\"\n"})),
              "Ok((500, \"a \\\"b\\\"\\n\"))");
    EXPECT_EQ(debug_text(PostOutcome(unexpected(SubmitError::network("curl: x\\y\t\x01")))),
              "Err(Network(\"curl: x\\\\y\\t\\u{1}\"))");
    EXPECT_EQ(debug_text(SubmitError::status_of(429)), "Status(429)");
    EXPECT_EQ(exit_status_text(true, 7, 0), "exit code: 7");
}

}  // namespace
}  // namespace tovimar::app::services
