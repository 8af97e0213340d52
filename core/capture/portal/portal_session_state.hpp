// Which ScreenCast session of a capture is current, and whether the portal has ended it.
//
// A capture may need a second session (the first one's selection was refused), and the portal
// may end a session on its own (the person stopped sharing, a start that failed): word of that
// end concerns only the session it names. A new session starts open, so a retry after a session
// the portal closed is not taken for the shared item going away.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

namespace tovimar {

class PortalSessionState {
  public:
    // `handle` is now the current session, open.
    void begin(std::string handle) {
        handle_ = std::move(handle);
        closed_.store(false);
    }
    // No session any more.
    void end() {
        handle_.clear();
        closed_.store(false);
    }
    // The portal said that the session `handle` ended.
    void closed_by_portal(std::string_view handle) {
        if (!handle_.empty() && handle == handle_) {
            closed_.store(true);
        }
    }
    bool closed() const { return closed_.load(); }
    const std::string& handle() const { return handle_; }

  private:
    std::string handle_;
    std::atomic<bool> closed_{false};
};

}  // namespace tovimar
