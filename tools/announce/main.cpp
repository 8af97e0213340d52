// tovimar-announce: announces one test receiver on the local network until it is told to stop.
//
//   tovimar-announce --instance LABEL --port N [--id X] [--name X] [--pair X] [--pw X]
//                    [--model X] [--app X]
//
// A key not given is left out of the TXT record. Values are taken byte for byte, so control
// characters and blanks reach the network as given. Once the daemon confirms the announcement the
// program prints "announced LABEL" on its own line; SIGTERM or SIGINT withdraws it and ends the
// program with status 0. Failures print "tovimar-announce: TEXT" and end with status 1; a wrong
// command line ends with status 2.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <string_view>

#include "tools/announce/receiver_announcer.hpp"

namespace {

constexpr const char* kUsage =
    "usage: tovimar-announce --instance LABEL --port N [--id X] [--name X] [--pair X] [--pw X] "
    "[--model X] [--app X]\n";

int usage_error(const std::string& text) {
    std::cerr << "tovimar-announce: " << text << "\n" << kUsage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    tovimar::ReceiverAnnouncement receiver;
    const std::map<std::string_view, std::optional<std::string>*> txt_options = {
        {"--id", &receiver.id}, {"--name", &receiver.name},   {"--pair", &receiver.pair},
        {"--pw", &receiver.pw}, {"--model", &receiver.model}, {"--app", &receiver.app},
    };
    bool have_instance = false;
    bool have_port = false;
    for (int i = 1; i < argc; i += 2) {
        const std::string_view option = argv[i];
        if (i + 1 >= argc) {
            return usage_error("missing value after " + std::string(option));
        }
        const std::string value = argv[i + 1];
        if (option == "--instance") {
            receiver.instance_label = value;
            have_instance = true;
        } else if (option == "--port") {
            unsigned port = 0;
            const auto [end, error] =
                std::from_chars(value.data(), value.data() + value.size(), port);
            if (error != std::errc() || end != value.data() + value.size() || port == 0 ||
                port > 65535) {
                return usage_error("not a port number: " + value);
            }
            receiver.port = static_cast<std::uint16_t>(port);
            have_port = true;
        } else if (auto it = txt_options.find(option); it != txt_options.end()) {
            *it->second = value;
        } else {
            return usage_error("unknown option " + std::string(option));
        }
    }
    if (!have_instance || receiver.instance_label.empty() || !have_port) {
        return usage_error("--instance and --port are required");
    }

    // Block the stop signals before any thread starts, so that only sigwait below receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    auto announcer = tovimar::ReceiverAnnouncer::start(receiver);
    if (!announcer) {
        std::cerr << "tovimar-announce: " << announcer.error() << "\n";
        return 1;
    }
    std::cout << "announced " << receiver.instance_label << std::endl;
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    return 0;
}
