// PrivateNetwork: two network namespaces joined by one veth pair, made by a test and deleted with
// it, so that a cast can meet a real, shaped or cut link without anything reaching a real network.
//
//   namespace "tovimar-nc-PID-s": tvc-send 10.213.9.1/24   (the sender; its side is shaped or cut)
//                                     || veth
//   namespace "tovimar-nc-PID-r": tvc-recv 10.213.9.2/24   (the receiver)
//
// Code runs in a namespace on a thread of its own (setns); every thread and socket it creates
// stays there. Needs root and iproute2; ready() is false (with the reason) where that is missing.
#pragma once

#include <functional>
#include <string>

namespace tovimar::testing {

class PrivateNetwork {
  public:
    PrivateNetwork();
    ~PrivateNetwork();
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

    bool ready() const { return ready_; }
    const std::string& why_not() const { return why_not_; }

    static const char* sender_address() { return "10.213.9.1"; }
    static const char* receiver_address() { return "10.213.9.2"; }

    // Replaces the sender side's outgoing queue discipline, e.g. "netem rate 4mbit delay 40ms";
    // false when the kernel refuses it.
    bool shape_sender(const std::string& qdisc);
    // Takes the sender side's link down, or brings it up again.
    bool set_link(bool up);

    // Runs `body` on a thread inside the namespace and waits for it; false when the thread could
    // not enter it.
    bool in_sender(const std::function<void()>& body) const { return in(sender_, body); }
    bool in_receiver(const std::function<void()>& body) const { return in(receiver_, body); }

  private:
    static bool in(const std::string& name, const std::function<void()>& body);

    std::string sender_;
    std::string receiver_;
    bool created_ = false;
    bool ready_ = false;
    std::string why_not_;
};

}  // namespace tovimar::testing
