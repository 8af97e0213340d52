// FfmpegEncoder: H.264 from an external ffmpeg program, one process per encoder.
//
// Raw NV12 pictures go to the program's standard input; its standard output, an H.264 elementary
// stream with an access unit delimiter before every picture, is cut into access units on a reader
// thread. Each unit leaves one picture late (it is complete only when the next delimiter
// arrives), and takes the oldest timestamp still waiting. This is the only way to use Intel Quick
// Sync, and it always makes H.264 whatever the config asks. Key frames follow the program's own
// group of pictures; they cannot be forced.
//
// A stalled or dead program never hangs the caller: a picture that the program does not take
// within `write_timeout` (or that its owner gives up on) is an encoder error, and dropping the
// encoder always ends the process and joins its reader. After a failed write (or a move) the
// encoder answers "ffmpeg closed".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/common/result.hpp"
#include "core/encode/encoder_types.hpp"

namespace tovimar {

struct FfmpegOptions {
    // Longest time one picture may take to go into the program's input; past it the program is
    // considered stalled.
    std::chrono::milliseconds write_timeout{5000};
    // Asked while a picture waits to go in; true gives the picture up at once (the encoder is
    // then failed). Lets a cast that is ending leave a stalled program without waiting.
    std::function<bool()> give_up;
};

class FfmpegEncoder {
  public:
    // Starts the program: "TOVIMAR_FFMPEG" when present, else "ffmpeg" from PATH. The config's
    // HEVC flag is ignored.
    static Result<FfmpegEncoder, EncodeError> spawn(const EncoderConfig& config, Backend backend,
                                                    const FfmpegOptions& options = {});

    // The program's argument list (without the program itself) for a config and backend, on a
    // computer where the program may use `cores` processors (x264's thread count follows them).
    static std::vector<std::string> arguments(const EncoderConfig& config, Backend backend,
                                              unsigned cores);
    // The same for the processors this process may use (the program inherits them).
    static std::vector<std::string> arguments(const EncoderConfig& config, Backend backend);

    // Writes one packed NV12 picture and returns every access unit that is ready, in order
    // (possibly none). Never waits for output.
    Result<std::vector<EncodedPacket>, EncodeError> encode(std::span<const std::uint8_t> picture,
                                                           std::int64_t pts);

    // Waits at most `timeout` until an access unit is ready or the program's output has ended.
    // True when a unit is ready (it is returned by the next encode or take_ready).
    bool wait_for_output(std::chrono::milliseconds timeout);

    // True once the program's output has ended (it exited or closed it).
    bool output_ended() const;

    // Every access unit that is ready now, with timestamps, without writing a picture.
    std::vector<EncodedPacket> take_ready();

    // Replaces the options' give_up condition of the running encoder.
    void set_give_up(std::function<bool()> condition);

    // The process id of the running program (for tests and diagnostics).
    int process_id() const;

    FfmpegEncoder(FfmpegEncoder&&) noexcept;
    FfmpegEncoder& operator=(FfmpegEncoder&&) noexcept;
    ~FfmpegEncoder();

  private:
    struct State;
    explicit FfmpegEncoder(std::unique_ptr<State> state);

    std::unique_ptr<State> state_;
};

}  // namespace tovimar
