// What a helper program inherits from the sender: its two pipes and our standard error, no other
// descriptor (a receiver's socket left open in it would keep the connection from closing), no
// blocked signal and no ignored one of those that end it.
#include "core/encode/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tovimar {
namespace {

// Runs the program to its end and returns what it wrote to its standard output.
std::string output_of(const std::string& program, const std::vector<std::string>& arguments) {
    auto child = ChildProcess::start(program, arguments);
    EXPECT_TRUE(child) << (child ? "" : child.error());
    if (!child) {
        return {};
    }
    child->close_input();
    std::string text;
    std::array<std::uint8_t, 4096> buffer;
    while (const std::size_t got = child->read_output(buffer)) {
        text.append(reinterpret_cast<const char*>(buffer.data()), got);
    }
    child->end();
    return text;
}

// The value of one "Name:\tvalue" line of /proc/<pid>/status text.
std::string status_field(const std::string& status, const std::string& name) {
    const auto at = status.find(name + ":\t");
    if (at == std::string::npos) {
        return {};
    }
    const auto start = at + name.size() + 2;
    return status.substr(start, status.find('\n', start) - start);
}

TEST(ChildProcess, ASocketOpenInTheSenderDoesNotReachTheProgram) {
    // A socket as Asio opens it: without close-on-exec; at a number that the program's own
    // descriptors do not take.
    const int opened = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(opened, 0);
    const int socket_fd = fcntl(opened, F_DUPFD, 100);
    close(opened);
    ASSERT_GE(socket_fd, 100);
    const std::string listing = output_of("ls", {"-l", "/proc/self/fd"});
    close(socket_fd);

    EXPECT_EQ(listing.find("socket:"), std::string::npos) << listing;
    EXPECT_EQ(listing.find(" " + std::to_string(socket_fd) + " -> "), std::string::npos) << listing;
    EXPECT_NE(listing.find(" 0 -> pipe:"), std::string::npos) << listing;
    EXPECT_NE(listing.find(" 1 -> pipe:"), std::string::npos) << listing;
}

TEST(ChildProcess, TheProgramStartsWithNoSignalBlockedOrIgnored) {
    // The sender's command-line tool blocks SIGINT and SIGTERM to wait for them, and ignores
    // SIGPIPE; none of that may pass on to the program.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigset_t before;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous_int {};
    sigaction(SIGINT, &ignore, &previous_int);

    const std::string status = output_of("cat", {"/proc/self/status"});

    sigaction(SIGINT, &previous_int, nullptr);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);

    EXPECT_EQ(status_field(status, "SigBlk"), "0000000000000000") << status;
    const unsigned long long ignored = std::stoull(status_field(status, "SigIgn"), nullptr, 16);
    for (const int ends_it : {SIGINT, SIGTERM, SIGPIPE}) {
        EXPECT_EQ(ignored & (1ULL << (ends_it - 1)), 0u) << "signal " << ends_it;
    }
}

}  // namespace
}  // namespace tovimar
