// connect_session against the receiver double on loopback: admission in every pairing mode, the
// key pin, the handshake's refusals and protocol errors, and its time limits.
#include "core/link/connect.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <atomic>
#include <fstream>
#include <iterator>

#include "core/link/testing/link_runtime.hpp"
#include "tools/test-receiver/test_receiver.hpp"

namespace tovimar {
namespace {

using test_receiver::BadFrame;
using test_receiver::Options;
using test_receiver::PairMode;
using test_receiver::SilentAt;
using test_receiver::TestReceiver;
using namespace std::chrono_literals;

// Turns a connect result into the text a user would see, so expectations compare plain strings; a
// success gives "(connected)", so a test that expected a refusal prints what actually happened.
std::string error_text(const LinkResult<Session>& result) {
    return result ? std::string("(connected)") : link_error_message(result.error());
}

// Reads the whole file byte for byte in binary mode, so two reads of an unchanged store compare
// equal; a file that cannot be opened yields the empty text.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Starts from the receiver double's default Options and applies one change, so each test spells
// out only how its receiver differs from the default one.
Options with(const std::function<void(Options&)>& change) {
    Options options;
    change(options);
    return options;
}

class ConnectTest : public ::testing::Test {
  protected:
    // One runtime and known-receiver store per test: a pin left by an earlier connect in the same
    // test is checked by later connects that expect the same id.
    testing::LinkRuntime link;
};

TEST_F(ConnectTest, OpenReceiverAdmitsAndIsPinnedUnderTheExpectedId) {
    TestReceiver receiver;
    auto session = link.connect(receiver.endpoint());
    ASSERT_TRUE(session) << error_text(session);
    EXPECT_EQ(session->receiver_id(), "test-receiver");
    EXPECT_EQ(session->receiver_name(), "Test Receiver");
    EXPECT_EQ(session->codec(), "h264");
    EXPECT_FALSE(session->audio_accepted());
    // The pin is checked both in the runtime's store and in a store freshly loaded from the
    // folder, so it must already be on disk when connect returns, before the session is closed.
    EXPECT_EQ(pinned_fingerprint(link.known(), "test-receiver"), receiver.fingerprint());
    EXPECT_EQ(pinned_fingerprint(load_known_receivers(link.folder()), "test-receiver"),
              receiver.fingerprint());

    const auto seen = receiver.observations();
    ASSERT_TRUE(seen.hello && seen.offer);
    // Both sides are dumped from nlohmann::json objects, whose keys come out sorted, so this
    // compares member by member whatever order the sender wrote them in; the id is the sender's
    // own fingerprint passed through hex_prefix with 8.
    EXPECT_EQ(seen.hello->dump(),
              nlohmann::json({{"app", "Tovimar Desktop 0.0.0"},
                              {"id", hex_prefix(link.identity().fingerprint, 8)},
                              {"name", "Test PC"},
                              {"os", "windows"},
                              {"t", "hello"},
                              {"v", 1}})
                  .dump());
    // A raw string compared with the received offer's dump: the literal has to list its members in
    // the sorted key order that dump produces.
    EXPECT_EQ(seen.offer->dump(), R"({"bitrate":2000000,"codec":"h264","fps":30,"height":240,)"
                                  R"("source":"screen","t":"offer","width":320})");
    // The receiver saw the sender's own fingerprint on the connection, so the connection presents
    // the same identity that the hello names.
    EXPECT_EQ(seen.sender_fingerprint, link.identity().fingerprint);
    EXPECT_TRUE(link.close(std::move(*session)));
}

TEST_F(ConnectTest, PasswordGoesInTheHelloOnlyWhenConfigured) {
    TestReceiver receiver(with([](Options& o) { o.password = "s3cret"; }));
    link.config.password = "s3cret";
    auto session = link.connect(receiver.endpoint());
    ASSERT_TRUE(session) << error_text(session);
    // With a password configured on both ends, the hello carries it as the member "password".
    EXPECT_EQ(receiver.observations().hello->value("password", ""), "s3cret");
    link.close(std::move(*session));

    // A wrong password is refused with the reason "wrong_password", even right after a successful
    // attempt from the same sender.
    link.config.password = "wrong";
    EXPECT_EQ(error_text(link.connect(receiver.endpoint())),
              "the receiver refused: wrong_password");
    // No password at all draws the same refusal, and the last hello seen has no password member,
    // so an unset password is left out rather than sent empty.
    link.config.password.reset();
    EXPECT_EQ(error_text(link.connect(receiver.endpoint())),
              "the receiver refused: wrong_password");
    EXPECT_FALSE(receiver.observations().hello->contains("password"));
}

TEST_F(ConnectTest, AskModeAdmitsOrRefuses) {
    TestReceiver approving(with([](Options& o) { o.pair = PairMode::Ask; }));
    auto session = link.connect(approving.endpoint());
    ASSERT_TRUE(session) << error_text(session);
    link.close(std::move(*session));

    TestReceiver refusing(with([](Options& o) {
        o.pair = PairMode::Ask;
        o.approve = false;
    }));
    // The expected id differs from "test-receiver", under which the approving receiver was just
    // pinned, so this attempt is judged by the approval alone; with approve false the receiver
    // answers "approval_needed".
    EXPECT_EQ(error_text(link.connect(refusing.endpoint(), {}, "other-id")),
              "the receiver refused: approval_needed");
}

TEST_F(ConnectTest, PinModeCodeAgreesAtBothEndsAndTheCallbackRunsOffTheRuntime) {
    TestReceiver receiver(with([](Options& o) { o.pair = PairMode::Pin; }));
    std::vector<std::string> asked;
    std::thread::id callback_thread;
    // Records each code shown and the thread it was asked on, then answers with that same code, as
    // a person reading it off the receiver would.
    auto session = link.connect(receiver.endpoint(), [&](const std::string& code) {
        asked.push_back(code);
        callback_thread = std::this_thread::get_id();
        return std::optional<std::string>(code);
    });
    ASSERT_TRUE(session) << error_text(session);
    ASSERT_EQ(asked.size(), 1u);
    // The code given to the callback is the one the receiver displayed and the one it derives from
    // the sender's fingerprint, so both ends agree on it; the receiver then got back exactly the
    // codes that were asked.
    EXPECT_EQ(asked[0], receiver.observations().shown_code);
    EXPECT_EQ(asked[0], receiver.code_for(link.identity().fingerprint));
    EXPECT_EQ(receiver.observations().pair_codes, asked);
    // The callback must not run on a runtime worker, since it may block for as long as a person
    // takes to type.
    EXPECT_FALSE(link.is_runtime_thread(callback_thread));
    link.close(std::move(*session));
}

TEST_F(ConnectTest, BlockingPairingCallbackLeavesTheRuntimeFree) {
    testing::LinkRuntime single(1);  // one worker: a callback run on it would starve the runtime
    TestReceiver receiver(with([](Options& o) { o.pair = PairMode::Pin; }));
    bool runtime_answered = false;
    auto session = single.connect(receiver.endpoint(), [&](const std::string& code) {
        std::promise<void> ran;
        // The job posted here can run only if a worker is free: were the callback running on the
        // single worker, the future would not be ready within 10 s and runtime_answered would stay
        // false.
        asio::post(single.io(), [&] { ran.set_value(); });
        runtime_answered = ran.get_future().wait_for(10s) == std::future_status::ready;
        return std::optional<std::string>(code);
    });
    ASSERT_TRUE(session) << error_text(session);
    EXPECT_TRUE(runtime_answered);
    single.close(std::move(*session));
}

TEST_F(ConnectTest, PairingRoundsWrongCodesAndNoCode) {
    TestReceiver twice(with([](Options& o) {
        o.pair = PairMode::Pin;
        o.pair_rounds = 2;
    }));
    int calls = 0;
    // With pair_rounds set to 2 the receiver asks for a code twice; each answer is the code
    // itself, so both rounds succeed and two codes reach the receiver.
    auto session = link.connect(twice.endpoint(), [&](const std::string& code) {
        ++calls;
        return std::optional<std::string>(code);
    });
    ASSERT_TRUE(session) << error_text(session);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(twice.observations().pair_codes.size(), 2u);
    link.close(std::move(*session));

    TestReceiver pin(with([](Options& o) { o.pair = PairMode::Pin; }));
    // A wrong answer ends in PairingFailed with the receiver's reason, and nothing is pinned under
    // the expected id.
    auto wrong = link.connect(
        pin.endpoint(), [](const std::string&) { return std::optional<std::string>("000000x"); },
        "pin-receiver");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), LinkError(LinkError::PairingFailed{"wrong_code"}));
    EXPECT_FALSE(pinned_fingerprint(link.known(), "pin-receiver"));

    // A callback that gives no code ends the attempt with CodeRequired.
    auto none = link.connect(
        pin.endpoint(), [](const std::string&) { return std::optional<std::string>(); },
        "pin-receiver");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), LinkError(LinkError::CodeRequired{}));
    // Passing no callback at all ({}) ends the same way as a callback that gives no code.
    EXPECT_EQ(error_text(link.connect(pin.endpoint(), {}, "pin-receiver")),
              "the receiver needs a pairing code");
}

// A pairing callback that stands for a person who has not typed the code yet: it waits until the
// test lets it go (at most 10 s, so that a wait that does not end fails the test instead of hanging
// it), and says whether it has returned. It owns what it uses, since the
// handshake may stop waiting for it.
struct UnansweredQuestion {
    // The test sets this to let the callback go; the callback waits on the shared future below,
    // which keeps the shared state alive on its own.
    std::shared_ptr<std::promise<void>> release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    // Set by the callback as it returns; the callback holds this shared_ptr, so it can still set
    // it after the UnansweredQuestion is gone.
    std::shared_ptr<std::promise<void>> returned_promise = std::make_shared<std::promise<void>>();
    std::shared_future<void> returned = returned_promise->get_future().share();

    // Captures everything by value, so the returned callback stays usable after the attempt and
    // this object end; it calls when_asked, waits for the release or 10 s, marks itself returned,
    // then answers with no code.
    AskCode callback(std::function<void()> when_asked) const {
        return [when_asked, released = released,
                returned = returned_promise](const std::string&) -> std::optional<std::string> {
            when_asked();
            released.wait_for(10s);
            returned->set_value();
            return std::nullopt;
        };
    }
    // Polls without blocking: true only once a callback made here has finished.
    bool has_returned() const { return returned.wait_for(0s) == std::future_status::ready; }
};

TEST_F(ConnectTest, ReceiverThatGoesAwayWhileTheCodeIsTypedEndsTheWaitAtOnce) {
    struct Case {
        const char* what;
        std::function<void(TestReceiver&)> go_away;
        std::string error;
    };
    // Each way the receiver can end the attempt while the person is still being asked, with the
    // message the attempt must end with.
    const Case cases[] = {
        {"closes the connection", [](TestReceiver& r) { r.close_connection(); },
         "network error: the receiver closed the connection"},
        {"refuses",
         [](TestReceiver& r) {
             r.send_control({{"t", "reject"}, {"reason", "busy"}});
         },
         "the receiver refused: busy"},
        {"gives up pairing",
         [](TestReceiver& r) {
             r.send_control({{"t", "pair_result"}, {"ok", false}, {"reason", "locked"}});
         },
         "pairing failed: locked"},
        {"says it is ready, then closes the connection",
         [](TestReceiver& r) {
             r.send_control({{"t", "ready"}});
             // The close is queued behind the "ready" message, so the sender reads "ready" before
             // the connection goes.
             r.close_connection_when_sent();
         },
         "network error: the receiver closed the connection"},
        {"sends a burst of messages, then closes the connection",
         [](TestReceiver& r) {
             // 400 stats messages ahead of the close: the wait has to read past all of them and
             // still notice the close behind them.
             for (int i = 0; i < 400; ++i) {
                 r.send_stats(5, 0, 30.0);
             }
             r.close_connection_when_sent();
         },
         "network error: the receiver closed the connection"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestReceiver receiver(with([](Options& o) { o.pair = PairMode::Pin; }));
        UnansweredQuestion question;
        // The receiver's change happens from inside the callback, that is, while the sender is
        // waiting for the code.
        const auto result =
            link.connect(receiver.endpoint(), question.callback([&] { c.go_away(receiver); }));
        // connect returns with the receiver's message while the callback is still blocked, as the
        // next check shows.
        EXPECT_EQ(error_text(result), c.error);
        EXPECT_FALSE(question.has_returned()) << "the attempt waited for the code";
        // Nothing is pinned, even in the case where "ready" arrived, because the attempt ended
        // without a code.
        EXPECT_FALSE(pinned_fingerprint(link.known(), "test-receiver"));
        // Let the callback go and check that it returns within 10 s, so no blocked callback is
        // left behind when the next case starts.
        question.release->set_value();
        EXPECT_EQ(question.returned.wait_for(10s), std::future_status::ready);
    }
}

TEST_F(ConnectTest, MessagesWhileTheCodeIsTypedAreReadPastOrKeptInOrder) {
    // What the receiver sends while the person types: messages the admission wait ignores are read
    // past, the ones it acts on are kept in order and the reading goes on behind them, so that a
    // refusal or a failed pairing after them still ends the wait before the code is typed.
    using nlohmann::json;
    const json stats = {{"t", "stats"}, {"fps", 1}};
    struct Case {
        const char* what;
        std::vector<json> meanwhile;
        bool typed;  // the code is typed at once, else not before the attempt has ended
        std::string result;
        // How many times the callback is asked for a code during the attempt.
        int questions;
    };
    // First case: stats is read past and "ready" kept. Second: a successful pair_result and
    // "ready" are kept, yet the later refusal still ends the attempt. Third: a second
    // "pair_required" is kept, and the callback is still asked only once because the failure ends
    // the attempt.
    const Case cases[] = {
        {"read past and kept, then the code is typed",
         {stats, {{"t", "ready"}}},
         true,
         "(connected)",
         1},
        {"kept, read past, then refused",
         {stats,
          {{"t", "pair_result"}, {"ok", true}},
          {{"t", "ready"}},
          stats,
          {{"t", "reject"}, {"reason", "busy"}}},
         false,
         "the receiver refused: busy",
         1},
        {"a second round kept, then the pairing fails",
         {{{"t", "pair_required"}},
          stats,
          {{"t", "pair_result"}, {"ok", false}, {"reason", "locked"}}},
         false,
         "pairing failed: locked",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestReceiver receiver(with([](Options& o) { o.pair = PairMode::Pin; }));
        UnansweredQuestion question;
        // Counted inside the callback and read here once connect has returned.
        std::atomic<int> questions{0};
        const AskCode unanswered = question.callback([] {});
        // The callback may outlive the attempt: it holds its own copy of the unanswered question.
        auto result = link.connect(
            receiver.endpoint(),
            [&, unanswered](const std::string& code) -> std::optional<std::string> {
                ++questions;
                // Sent from inside the callback, so these messages arrive while the sender is
                // waiting for the code.
                for (const json& message : c.meanwhile) {
                    receiver.send_control(message);
                }
                if (c.typed) {
                    // Typed at once: answer with the code straight away.
                    return code;
                }
                // Not typed: block in the unanswered question until the test releases it.
                return unanswered(code);
            },
            c.what);
        EXPECT_EQ(error_text(result), c.result);
        EXPECT_EQ(questions.load(), c.questions);
        if (result) {
            // Only the one code typed reached the receiver, and the sender was pinned under the
            // case's id.
            EXPECT_EQ(receiver.observations().pair_codes.size(), 1u);
            EXPECT_TRUE(pinned_fingerprint(link.known(), c.what));
            link.close(std::move(*result));
        } else {
            EXPECT_FALSE(question.has_returned()) << "the attempt waited for the code";
            EXPECT_FALSE(pinned_fingerprint(link.known(), c.what));
        }
        question.release->set_value();
        // Only untyped cases ever entered the unanswered callback; waiting on it in a typed case
        // would run out the 10 s.
        if (!c.typed) {
            EXPECT_EQ(question.returned.wait_for(10s), std::future_status::ready);
        }
    }
}

TEST_F(ConnectTest, AnotherKeyUnderAPinnedIdIsRefusedAndTheStoreIsUnchanged) {
    TestReceiver receiver;
    auto first = link.connect(receiver.endpoint());
    ASSERT_TRUE(first) << error_text(first);
    link.close(std::move(*first));
    // The store as written after the first pin, kept to check that a refused attempt leaves it
    // byte-identical.
    const std::string stored = read_text(link.folder() / "receivers.json");

    // The same receiver now presents another key under the same id.
    receiver.update([](Options& o) { o.other_key = true; });
    auto changed = link.connect(receiver.endpoint());
    ASSERT_FALSE(changed);
    // The key differs from the one pinned under "test-receiver", so the attempt ends with
    // ReceiverChanged.
    EXPECT_EQ(changed.error(), LinkError(LinkError::ReceiverChanged{}));
    EXPECT_EQ(read_text(link.folder() / "receivers.json"), stored);
    EXPECT_FALSE(receiver.observations().hello.has_value() &&
                 receiver.observations().tls_handshakes > 2);

    // Without an expected id nothing is checked, and "ready" pins the new key under the hello's id.
    auto unchecked = link.connect(receiver.endpoint(), {}, std::nullopt);
    ASSERT_TRUE(unchecked) << error_text(unchecked);
    EXPECT_EQ(unchecked->receiver_id(), "test-receiver");
    EXPECT_EQ(pinned_fingerprint(link.known(), "test-receiver"), receiver.fingerprint());
    link.close(std::move(*unchecked));
}

TEST_F(ConnectTest, ReceiverIdComesFromTheCallerElseTheHello) {
    TestReceiver receiver(with([](Options& o) { o.id = "announced"; }));
    // The caller's id wins over the announced one: both the pin and the session use
    // "from-discovery".
    auto given = link.connect(receiver.endpoint(), {}, "from-discovery");
    ASSERT_TRUE(given) << error_text(given);
    EXPECT_EQ(given->receiver_id(), "from-discovery");
    EXPECT_TRUE(pinned_fingerprint(link.known(), "from-discovery"));
    EXPECT_FALSE(pinned_fingerprint(link.known(), "announced"));
    link.close(std::move(*given));

    // Clears the announced id; with no expected id either, the session's id ends up empty.
    receiver.update([](Options& o) { o.id.clear(); });
    auto anonymous = link.connect(receiver.endpoint(), {}, std::nullopt);
    ASSERT_TRUE(anonymous) << error_text(anonymous);
    EXPECT_EQ(anonymous->receiver_id(), "");
    // An empty id adds no entry: the store still holds only the pin made under "from-discovery".
    EXPECT_EQ(link.known().receivers.size(), 1u);
    link.close(std::move(*anonymous));
}

TEST_F(ConnectTest, CodecFollowsPreferenceAndTheReceiversList) {
    struct Case {
        std::optional<std::vector<std::string>> offered;
        std::vector<std::string> preference;
        const char* codec;
    };
    // Case one: both lists share h265, which comes first in the preference. Case two: a receiver
    // that lists no codecs counts as decoding h264 alone, so h264 beats the preferred h265. Case
    // three: no codec in common still gives h264.
    for (const Case& c : {
             Case{std::vector<std::string>{"h265", "h264"}, {"h265", "h264"}, "h265"},
             Case{std::nullopt, {"h265", "h264"}, "h264"},
             Case{std::vector<std::string>{"vp9"}, {"h265"}, "h264"},
         }) {
        TestReceiver receiver(with([&](Options& o) { o.video = c.offered; }));
        // The preference stays on the runtime's config across iterations, so each case sets its
        // own.
        link.config.codecs = c.preference;
        // No expected id, so each new receiver is not checked against the pin the previous
        // iteration left.
        auto session = link.connect(receiver.endpoint(), {}, std::nullopt);
        ASSERT_TRUE(session) << error_text(session);
        EXPECT_EQ(session->codec(), c.codec);
        EXPECT_EQ(receiver.observations().offer->value("codec", ""), c.codec);
        link.close(std::move(*session));
    }
}

TEST_F(ConnectTest, SoundIsAcceptedOnlyWhenOfferedAndAskedFor) {
    // The offer's audio member carries these values as set here, with codec "aac" added.
    link.config.audio_config = "1190";
    link.config.sample_rate = 48000;
    link.config.channels = 2;
    TestReceiver wants(with([](Options& o) { o.accept_audio = true; }));
    auto session = link.connect(wants.endpoint());
    ASSERT_TRUE(session) << error_text(session);
    EXPECT_TRUE(session->audio_accepted());
    EXPECT_EQ(wants.observations().offer->at("audio").dump(),
              R"({"channels":2,"codec":"aac","config":"1190","sample_rate":48000})");
    link.close(std::move(*session));

    TestReceiver declines(with([](Options& o) { o.accept_audio = false; }));
    // A separate id keeps this second receiver clear of the pin the first one left under
    // "test-receiver".
    session = link.connect(declines.endpoint(), {}, "declines");
    ASSERT_TRUE(session) << error_text(session);
    EXPECT_FALSE(session->audio_accepted());
    link.close(std::move(*session));
}

TEST_F(ConnectTest, RefusalsAndUnexpectedRepliesEndTheHandshake) {
    struct Case {
        std::function<void(Options&)> misbehave;
        std::string error;
    };
    // An empty refusal reason still ends the attempt, leaving nothing after the colon; a first
    // reply that is not an object with a string "t" shows an empty type after "got", as both the
    // array and the object without "t" do.
    const std::vector<Case> cases = {
        {[](Options& o) { o.refuse_hello = "busy"; }, "the receiver refused: busy"},
        {[](Options& o) { o.refuse_offer = ""; }, "the receiver refused: "},
        {[](Options& o) { o.refuse_offer = "unsupported"; }, "the receiver refused: unsupported"},
        {[](Options& o) {
             o.first_reply = nlohmann::json{{"t", "stats"}};
         },
         "protocol error: expected hello, got stats"},
        {[](Options& o) {
             o.first_reply = nlohmann::json{{"name", "x"}};
         },
         "protocol error: expected hello, got "},
        {[](Options& o) {
             o.first_reply = nlohmann::json::array({1, 2});
         },
         "protocol error: expected hello, got "},
        {[](Options& o) { o.bad_frame_instead_of_hello = BadFrame::Oversize; },
         "protocol error: a message of 65537 bytes"},
        {[](Options& o) { o.bad_frame_instead_of_hello = BadFrame::NotJson; },
         "protocol error: a control message that is not JSON"},
    };
    for (const auto& c : cases) {
        TestReceiver receiver(with(c.misbehave));
        // Every case connects with no expected id, so only the misbehaviour decides the outcome.
        EXPECT_EQ(error_text(link.connect(receiver.endpoint(), {}, std::nullopt)), c.error);
    }
}

TEST_F(ConnectTest, SilentReceiverRunsOutTheReplyLimitOfEachWait) {
    auto settings = testing::fast_settings();
    // A short reply limit, so each silent stage fails within 1.5 s.
    settings.reply = 1500ms;
    for (const auto& [stage, label] :
         std::vector<std::pair<SilentAt, std::string>>{{SilentAt::Hello, "hello"},
                                                       {SilentAt::Admission, "admission"},
                                                       {SilentAt::Accept, "accept"}}) {
        // Each stage gets a fresh receiver that stops answering at that point of the handshake.
        TestReceiver receiver(with([stage = stage](Options& o) { o.silent_at = stage; }));
        // The message names the wait that ran out: hello, admission or accept.
        EXPECT_EQ(error_text(link.connect(receiver.endpoint(), {}, "silent", settings)),
                  "protocol error: no answer waiting for " + label);
    }
    // The pin made at "ready" stays when a later wait fails.
    EXPECT_TRUE(pinned_fingerprint(link.known(), "silent"));
}

TEST_F(ConnectTest, ConnectionClosedDuringAWaitIsANetworkError) {
    TestReceiver receiver(with([](Options& o) { o.silent_at = SilentAt::Hello; }));
    // Closes the connection from another thread only once the hello has arrived, so connect is
    // already waiting for the receiver's hello when the connection goes.
    std::thread closer([&] {
        receiver.wait_until([](const auto& seen) { return seen.hello.has_value(); }, 10s);
        receiver.close_connection();
    });
    EXPECT_EQ(error_text(link.connect(receiver.endpoint())),
              "network error: the receiver closed the connection");
    // Join before the receiver goes out of scope, since the thread uses it by reference.
    closer.join();
}

TEST_F(ConnectTest, ReceiverNameFromTheHelloIsCleanedAndBoundedBeforeItIsShownOrStored) {
    // A right-to-left override, an escape sequence and 60,000 letters.
    const std::string raw = "\xE2\x80\xAE\x1b" + std::string(60'000, 'N');
    TestReceiver receiver(with([&](Options& o) { o.name = raw; }));
    auto session = link.connect(receiver.endpoint());
    ASSERT_TRUE(session) << error_text(session);
    // What remains after cleaning and cutting is 64 letters, without the leading override and
    // escape.
    EXPECT_EQ(session->receiver_name(), std::string(64, 'N'));
    link.close(std::move(*session));
    const std::string file = read_text(link.folder() / "receivers.json");
    // The stored file holds no run of 65 letters, so the bound also applies before storing.
    EXPECT_EQ(file.find(std::string(65, 'N')), std::string::npos) << file.size() << " bytes";
    // Nor does the file hold the override in its JSON-escaped form.
    EXPECT_EQ(file.find("\\u202e"), std::string::npos) << file.substr(0, 200);
    // Read back from disk, the listed name is the same 64 letters.
    const auto listed = list_known_receivers(load_known_receivers(link.folder()));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, std::string(64, 'N'));

    // A name with nothing left after cleaning counts as none: the stored name stays.
    receiver.update([](Options& o) { o.name = "\xE2\x81\xA6 \x07"; });
    session = link.connect(receiver.endpoint());
    ASSERT_TRUE(session) << error_text(session);
    // The session shows an empty name for this connect.
    EXPECT_EQ(session->receiver_name(), "");
    link.close(std::move(*session));
    // Reloaded from disk, the entry still has the earlier 64-letter name.
    EXPECT_EQ(list_known_receivers(load_known_receivers(link.folder())).at(0).name,
              std::string(64, 'N'));
}

TEST_F(ConnectTest, NobodyListeningIsTheOperatingSystemsRefusal) {
    std::uint16_t port = 0;
    {
        // The receiver exists only to take a loopback port and is destroyed at once, so nothing
        // listens there when connect runs.
        TestReceiver gone;
        port = gone.port();
    }
    const auto result = link.connect({asio::ip::address_v4::loopback(), port});
    ASSERT_FALSE(result);
    // The expected message is the operating system's text for connection_refused, after "network
    // error: ".
    EXPECT_EQ(error_text(result),
              "network error: " + std::make_error_code(std::errc::connection_refused).message());
}

TEST_F(ConnectTest, ListenerThatNeverTakesTheConnectionTimesOut) {
    // A listener whose accept queue is full: the kernel drops further connection requests, so
    // the TCP connection never stands.
    asio::io_context io;
    asio::ip::tcp::acceptor full(io, asio::ip::tcp::v4());
    full.bind({asio::ip::address_v4::loopback(), 0});
    // A backlog of 0 and no accept call anywhere, so the connects below fill the queue.
    full.listen(0);
    const auto where = full.local_endpoint();
    std::vector<int> queued;
    // Four non-blocking connects fill the queue; their results are not checked, since each may be
    // in progress or queued.
    for (int i = 0; i < 4; ++i) {
        queued.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        ::connect(queued.back(), where.data(), where.size());  // in progress, or queued
    }
    // Gives the kernel time to settle those connects before the attempt under test.
    std::this_thread::sleep_for(100ms);
    auto settings = testing::fast_settings();
    // A short TCP limit, so the dropped connection request fails after 500 ms.
    settings.tcp_connect = 500ms;
    EXPECT_EQ(error_text(link.connect(where, {}, "x", settings)),
              "network error: connecting timed out");
    // Closes the raw sockets opened above, which asio does not own.
    for (const int fd : queued) {
        ::close(fd);
    }
}

TEST_F(ConnectTest, TlsHandshakeThatNeverAnswersTimesOut) {
    TestReceiver receiver(with([](Options& o) { o.silent_at = SilentAt::TlsHandshake; }));
    auto settings = testing::fast_settings();
    // The receiver takes the TCP connection but never answers the handshake, so this 300 ms limit
    // ends the attempt.
    settings.tls_handshake = 300ms;
    EXPECT_EQ(error_text(link.connect(receiver.endpoint(), {}, "x", settings)),
              "network error: the TLS handshake timed out");
}

// Keeps the product's own 10 s limit, to show that the default is what runs.
TEST_F(ConnectTest, TlsHandshakeTimesOutAfterTheRealTenSeconds) {
    TestReceiver receiver(with([](Options& o) { o.silent_at = SilentAt::TlsHandshake; }));
    // A default ConnectSettings, whose TLS handshake limit is checked to be 10 s before it is
    // used.
    ConnectSettings product;
    EXPECT_EQ(product.tls_handshake, 10s);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_text(link.connect(receiver.endpoint(), {}, "x", product)),
              "network error: the TLS handshake timed out");
    // At least the full 10 s passed, so the limit really came from the default settings.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace tovimar
