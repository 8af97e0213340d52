// The two lists the user picks a cast source from, and the process behind a window.
//
// `list_monitors` gives one label per monitor ("0: 1920x1080 @ 60 Hz") in the same order the
// capture uses to resolve a monitor index; `list_windows` gives the titles of the windows worth
// casting, trimmed, sorted by their UTF-8 bytes and without duplicates. `find_window_process` names
// the process whose sound goes with a window source. All three ask the platform capture layer (see
// picture_capture.hpp); the rules that turn a raw window enumeration into the list are plain
// functions here, so they can be checked on a made-up enumeration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/capture/capture_source.hpp"
#include "core/common/result.hpp"

namespace tovimar {

// One window as the platform enumerates it, with what the list's filter needs to know.
struct WindowEntry {
    std::string title;             // raw title in UTF-8 as read, untrimmed
    bool title_valid = true;       // false when the title's bytes are not valid text
    bool visible = true;           // shown on screen
    bool own_process = false;      // belongs to this program
    bool geometry_known = true;    // its size could be read (the size itself does not matter)
    bool child = false;            // a child or owned window, not a window of its own
    bool tool = false;             // a tool, menu, dock or similar helper window
    std::uint32_t process_id = 0;  // 0 when unknown
    std::uint64_t handle = 0;      // the platform's window id
};

// The title without Unicode white space at either end.
std::string trim_title(std::string_view title);

// True when a trimmed title may be listed: not empty, not ending in ".exe" (any case), not one of
// the desktop's own shell windows.
bool title_passes_filter(std::string_view trimmed_title);

// The list of `list_windows` from an enumeration: the windows that pass every test, their trimmed
// titles, sorted by UTF-8 bytes, adjacent duplicates removed.
std::vector<std::string> select_window_titles(const std::vector<WindowEntry>& windows);

// The window a window source means: the first window in enumeration order that can be captured
// (shown, with a known size, neither a child nor a tool window) and whose untrimmed title contains
// `title_part` (case-sensitive; an empty part matches the first such window). Windows whose title
// is not valid text are passed over. The capture and the sound both resolve a source through this
// one rule, so the picture and the sound always come from the same window.
std::optional<WindowEntry> first_window_containing(const std::vector<WindowEntry>& windows,
                                                   std::string_view title_part);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// The labels of the display monitors, in enumeration order.
Result<std::vector<std::string>, CaptureError> list_monitors();

// The titles of the top-level windows that can be cast.
Result<std::vector<std::string>, CaptureError> list_windows();

// True when the system asks the person what to share (see `CapturePlatform::system_picker`); both
// lists are then empty.
bool system_picker();

// The process id of the window that a window source with this title part captures; nothing when
// no window matches or its process is unknown.
std::optional<std::uint32_t> find_window_process(std::string_view title_part);

}  // namespace tovimar
