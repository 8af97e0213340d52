// Where the measurement's decoded pictures come from: the receiver double for our cast, and a
// plain TCP listener for the ffmpeg pipeline. Both decode with the double's PictureDecoder, the
// same libavcodec code, so the two pipelines meet the same decoder.
//
// A `PictureSource` lets one observer wait for "a new picture was decoded" and look at it right
// there, under the source's lock, without copying it. The observer stamps the instant, so both
// pipelines pay the same hand-over from the decoding thread to the observing one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/common/result.hpp"
#include "tools/test-receiver/picture_decoder.hpp"
#include "tools/test-receiver/test_receiver.hpp"

namespace tovimar::cast_latency {

// Called with the total count of pictures decoded so far and the newest of them.
using OnNewPicture = std::function<void(std::uint64_t decoded, const test_receiver::Picture&)>;

class PictureSource {
  public:
    virtual ~PictureSource() = default;
    // Waits at most `timeout` until more than `seen` pictures have been decoded and then calls
    // `on_new` once with the newest; true when it did.
    virtual bool wait_for_picture(std::uint64_t seen, std::chrono::milliseconds timeout,
                                  const OnNewPicture& on_new) = 0;
    // Problems the source met (decode errors, a broken stream), for the run's notes.
    virtual std::vector<std::string> problems() const = 0;
};

// Our cast's receiving end: the receiver double, open for any sender, taking H.264. What it
// receives is also written to `save` (a raw H.264 stream).
class CastReceiverSource : public PictureSource {
  public:
    explicit CastReceiverSource(const std::filesystem::path& save);
    std::uint16_t port() const { return receiver_.port(); }
    const std::string& receiver_id() const { return receiver_id_; }
    bool wait_for_picture(std::uint64_t seen, std::chrono::milliseconds timeout,
                          const OnNewPicture& on_new) override;
    std::vector<std::string> problems() const override;

  private:
    std::string receiver_id_;
    test_receiver::TestReceiver receiver_;
};

// The ffmpeg pipeline's receiving end: listens on 127.0.0.1, takes one connection carrying a NUT
// stream (each packet framed with its size, so a picture is decoded as soon as its last byte is
// in, as with our link's frames) and decodes its video. The video is also written to `save` (a
// raw H.264 stream), after each picture has been handed over, as the receiver double does.
class StreamReceiverSource : public PictureSource {
  public:
    static Result<std::unique_ptr<StreamReceiverSource>, std::string> listen(
        const std::filesystem::path& save);
    ~StreamReceiverSource() override;
    std::uint16_t port() const { return port_; }
    bool wait_for_picture(std::uint64_t seen, std::chrono::milliseconds timeout,
                          const OnNewPicture& on_new) override;
    std::vector<std::string> problems() const override;

  private:
    StreamReceiverSource(int listener, std::uint16_t port, std::filesystem::path save);
    void run();
    void serve(int connection);
    void publish(std::vector<test_receiver::Picture> pictures, const std::string& error);
    int read_some(std::uint8_t* buffer, int size);

    int listener_ = -1;
    int connection_ = -1;  // reader thread only
    std::uint16_t port_ = 0;
    std::filesystem::path save_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t decoded_ = 0;                           // guarded by mutex_
    std::optional<test_receiver::Picture> last_picture_;  // guarded by mutex_
    std::vector<std::string> problems_;                   // guarded by mutex_
    std::thread thread_;
};

}  // namespace tovimar::cast_latency
