// MemoryReadStream: an asio AsyncReadStream over bytes held in memory, for tests and fuzzing of
// code that reads from a receiver.
//
// It hands out its bytes in reads of at most `max_read` bytes each (so callers meet short reads,
// as on a real socket), then completes every further read with `end` (asio::error::eof by default;
// a TLS stream would report asio::ssl::error::stream_truncated, a broken connection
// asio::error::connection_reset). Completions are posted to the executor, never run inline.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>

namespace tovimar::testing {

class MemoryReadStream {
  public:
    using executor_type = asio::any_io_executor;

    MemoryReadStream(executor_type executor, std::vector<std::uint8_t> bytes,
                     std::error_code end = asio::error::eof,
                     std::size_t max_read = std::numeric_limits<std::size_t>::max())
        : executor_(std::move(executor)),
          bytes_(std::move(bytes)),
          end_(end),
          max_read_(std::max<std::size_t>(max_read, 1)) {}

    executor_type get_executor() { return executor_; }

    // How many bytes the reader has taken so far.
    std::size_t consumed() const { return position_; }

    template <class MutableBufferSequence, class ReadToken>
    auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
        return asio::async_initiate<ReadToken, void(std::error_code, std::size_t)>(
            [this](auto handler, const MutableBufferSequence& target) {
                std::error_code error;
                std::size_t count = 0;
                if (asio::buffer_size(target) == 0) {
                    // An empty read succeeds at once, as on a socket.
                } else if (position_ == bytes_.size()) {
                    error = end_;
                } else {
                    const std::size_t available = std::min(bytes_.size() - position_, max_read_);
                    count = asio::buffer_copy(target,
                                              asio::buffer(bytes_.data() + position_, available));
                    position_ += count;
                }
                auto handler_executor = asio::get_associated_executor(handler, executor_);
                asio::post(handler_executor,
                           [handler = std::move(handler), error, count]() mutable {
                               std::move(handler)(error, count);
                           });
            },
            token, buffers);
    }

  private:
    executor_type executor_;
    std::vector<std::uint8_t> bytes_;
    std::error_code end_;
    std::size_t max_read_;
    std::size_t position_ = 0;
};

}  // namespace tovimar::testing
