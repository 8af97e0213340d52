// What the user chose to cast, and how a capture operation fails.
//
// `CaptureSource` crosses the boundary between the shell (which stores the user's choice), the cast
// engine (which resolves it at every capture run) and the capture backends. `CaptureError` is the
// one error type of every capture operation, pictures and sound alike; its display text is what the
// user sees ("not found: ..." or "capture failed: ..."), so its wording is fixed.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace tovimar {

// A monitor by its 0-based position in the monitor enumeration (the order of `list_monitors`).
//
// Where the system itself chooses what is shared (the Wayland portal's picker), there is no list to
// pick from: a monitor source then means "what the person shared", remembered between casts, and
// `choose_again` asks the person anew instead of reusing that choice. Layers with their own lists
// ignore `choose_again` and capture monitor `index`.
struct MonitorSource {
    std::uint32_t index = 0;
    bool choose_again = false;
    friend bool operator==(const MonitorSource&, const MonitorSource&) = default;
};

// A window by a part of its title: the first window, in enumeration order, whose title contains it.
struct WindowSource {
    std::string title_part;
    friend bool operator==(const WindowSource&, const WindowSource&) = default;
};

using CaptureSource = std::variant<MonitorSource, WindowSource>;

inline bool is_monitor(const CaptureSource& source) {
    return std::holds_alternative<MonitorSource>(source);
}

class CaptureError {
  public:
    enum class Kind {
        NotFound,  // the requested monitor or window does not exist
        Failed,    // a platform call failed; the text says which and why
    };

    static CaptureError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
    static CaptureError failed(std::string text) { return {Kind::Failed, std::move(text)}; }

    CaptureError() = default;
    CaptureError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }

    // The form the shell shows as is: "not found: {text}" or "capture failed: {text}".
    std::string display() const {
        return (kind_ == Kind::NotFound ? "not found: " : "capture failed: ") + text_;
    }

    friend bool operator==(const CaptureError&, const CaptureError&) = default;

  private:
    Kind kind_ = Kind::Failed;
    std::string text_;
};

// "{index}: {width}x{height} @ {hz} Hz". The usage statistics read width and height back out of
// this text, so its form is fixed; a value that cannot be read is 0.
inline std::string monitor_label(std::uint32_t index, std::uint32_t width, std::uint32_t height,
                                 std::uint32_t hertz) {
    return std::to_string(index) + ": " + std::to_string(width) + "x" + std::to_string(height) +
           " @ " + std::to_string(hertz) + " Hz";
}

}  // namespace tovimar
