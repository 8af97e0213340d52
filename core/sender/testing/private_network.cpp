/*
 * Builds two network namespaces named after the process id and joins them with a veth pair, using
 * ip commands run through the shell. Each failure leaves ready_ false and the reason in why_not_.
 * The destructor deletes both namespaces once the first one exists. shape_sender and set_link act
 * on the sender end, and in() runs code on a thread that has entered a namespace.
 */
#include "core/sender/testing/private_network.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace tovimar::testing {
namespace {

// Runs an iproute2 command line made only of our own fixed words and names.
bool run(const std::string& command) {
    // std::system returns 0 only when the shell ran and the command exited with 0; all output is
    // discarded.
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

PrivateNetwork::PrivateNetwork() {
    if (geteuid() != 0) {
        why_not_ = "creating network namespaces needs root";
        return;
    }
    if (!run("ip -V")) {
        why_not_ = "iproute2 (ip) is not installed";
        return;
    }
    // The pid in the names keeps concurrent test processes from using the same namespaces.
    const std::string id = std::to_string(getpid());
    sender_ = "tovimar-nc-" + id + "-s";
    receiver_ = "tovimar-nc-" + id + "-r";
    if (!run("ip netns add " + sender_)) {
        why_not_ = "ip netns add failed (no permission to create network namespaces?)";
        return;
    }
    // Set after the first namespace exists, so the destructor removes it even when a later step
    // fails.
    created_ = true;
    if (!run("ip netns add " + receiver_)) {
        why_not_ = "ip netns add failed for the second namespace";
        return;
    }
    const std::string s = "ip -n " + sender_ + " ";
    const std::string r = "ip -n " + receiver_ + " ";
    // The && chain stops at the first step that fails. The veth pair is created in the sender
    // namespace, and its peer is placed in the receiver namespace.
    ready_ = run(s + "link set lo up") && run(r + "link set lo up") &&
             run(s + "link add tvc-send type veth peer name tvc-recv netns " + receiver_) &&
             run(s + "addr add " + sender_address() + "/24 dev tvc-send") &&
             run(r + "addr add " + receiver_address() + "/24 dev tvc-recv") &&
             run(s + "link set tvc-send up") && run(r + "link set tvc-recv up");
    if (!ready_) {
        why_not_ = "the veth pair between the namespaces could not be set up";
    }
}

PrivateNetwork::~PrivateNetwork() {
    if (created_) {
        run("ip netns del " + sender_);
        run("ip netns del " + receiver_);
    }
}

bool PrivateNetwork::shape_sender(const std::string& qdisc) {
    // tc runs inside the sender namespace; replace installs a root qdisc or swaps the current one.
    return run("ip netns exec " + sender_ + " tc qdisc replace dev tvc-send root " + qdisc);
}

bool PrivateNetwork::set_link(bool up) {
    return run("ip -n " + sender_ + " link set tvc-send " + (up ? "up" : "down"));
}

bool PrivateNetwork::in(const std::string& name, const std::function<void()>& body) {
    bool entered = false;
    // setns changes only the calling thread's namespace, so a fresh thread enters it and the
    // caller's thread stays where it is.
    std::thread worker([&] {
        const int handle = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (handle < 0) {
            return;
        }
        entered = setns(handle, CLONE_NEWNET) == 0;
        close(handle);
        if (entered) {
            body();
        }
    });
    // The join comes before entered is read, and it keeps the captured references valid while the
    // thread runs.
    worker.join();
    return entered;
}

}  // namespace tovimar::testing
