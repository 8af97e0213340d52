// LinkRuntime: what a test of the link needs around connect_session: a multi-threaded Asio
// runtime, a sender identity and paired-receiver store in a folder of its own, and blocking
// helpers that drive connect_session and close_session to completion from the test's thread.
#pragma once

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "core/link/connect.hpp"
#include "core/link/testing/temp_folder.hpp"

namespace tovimar::testing {

// Shorter limits, so that tests of time-outs finish quickly, yet long enough for a loaded machine
// running sanitized builds in parallel.
inline ConnectSettings fast_settings() {
    ConnectSettings settings;
    settings.tcp_connect = std::chrono::milliseconds(5000);
    settings.tls_handshake = std::chrono::milliseconds(5000);
    settings.reply = std::chrono::milliseconds(5000);
    settings.session.ping_interval = std::chrono::milliseconds(200);
    settings.session.silence_limit = std::chrono::milliseconds(10000);
    settings.session.close_limit = std::chrono::milliseconds(1000);
    return settings;
}

inline SessionConfig sample_config() {
    SessionConfig config;
    config.name = "Test PC";
    config.source = "screen";
    config.codecs = {"h264"};
    config.width = 320;
    config.height = 240;
    config.fps = 30;
    config.bitrate = 2'000'000;
    return config;
}

class LinkRuntime {
  public:
    explicit LinkRuntime(int threads = 2) : work_(asio::make_work_guard(io_)) {
        for (int i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { io_.run(); });
        }
        auto identity = load_or_create_identity(folder_.path() / "sender");
        if (!identity) {
            throw std::runtime_error(link_error_message(identity.error()));
        }
        identity_ = std::move(identity).value();
        known_ = load_known_receivers(folder_.path());
    }
    ~LinkRuntime() {
        work_.reset();
        io_.stop();
        for (auto& thread : threads_) {
            thread.join();
        }
    }

    LinkResult<Session> connect(asio::ip::tcp::endpoint where, AskCode ask_code = {},
                                std::optional<std::string> expected_id = "test-receiver",
                                ConnectSettings settings = fast_settings()) {
        // A LinkResult has no empty value for co_spawn to hand over, so it travels by promise.
        auto outcome = std::make_shared<std::promise<LinkResult<Session>>>();
        auto result = outcome->get_future();
        asio::co_spawn(
            io_,
            [this, outcome, where, ask_code = std::move(ask_code),
             expected_id = std::move(expected_id), settings]() mutable -> asio::awaitable<void> {
                outcome->set_value(co_await connect_session(where, identity_, known_, config,
                                                            std::move(ask_code),
                                                            std::move(expected_id), settings));
            },
            asio::detached);
        return result.get();
    }

    // Closes the session; false when it did not end within the wait.
    bool close(Session session, std::chrono::milliseconds wait = std::chrono::seconds(20)) {
        auto done = asio::co_spawn(io_, close_session(std::move(session)), asio::use_future);
        return done.wait_for(wait) == std::future_status::ready;
    }

    bool is_runtime_thread(std::thread::id id) const {
        for (const auto& thread : threads_) {
            if (thread.get_id() == id) {
                return true;
            }
        }
        return false;
    }

    asio::io_context& io() { return io_; }
    const Identity& identity() const { return identity_; }
    KnownReceivers& known() { return known_; }
    const std::filesystem::path& folder() const { return folder_.path(); }

    SessionConfig config = sample_config();

  private:
    TempFolder folder_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    Identity identity_;
    KnownReceivers known_;
};

}  // namespace tovimar::testing
