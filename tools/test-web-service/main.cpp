// tovimar-test-web-service: the double of the maker's web service and the code host, as a program
// for tests that drive the whole application (and for trying the program by hand).
//
// It prints one JSON line on standard output once it listens: the three addresses and the
// environment a program needs to talk to it ({"primary", "fallback", "code", "environment"}).
// Every request it reads is appended as one JSON line to requests.jsonl in its folder. A script
// file (a JSON array) can set answers:
//   [{"listener": "primary"|"fallback"|"code", "method": "POST", "path": "/api/reports",
//     "status": 500, "body": "...", "headers": {"Name": "value"}, "delay_ms": 0,
//     "close_mid_body": false, "chunked": false, "no_length": false, "drop": false,
//     "once": false, "body_file": "/path"}]
// ("body_file": the answer's body is that file's bytes, for what JSON cannot carry, such as an
// update's archive).
// It runs until it gets SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/test-web-service/web_service.hpp"

namespace {

using tovimar::test_web_service::Answer;
using tovimar::test_web_service::Listener;
using tovimar::test_web_service::WebService;

void usage() {
    std::cerr << "usage: tovimar-test-web-service --folder DIR [--script FILE.json]\n";
}

bool listener_of(const std::string& name, Listener& listener) {
    if (name == "primary") {
        listener = Listener::Primary;
    } else if (name == "fallback") {
        listener = Listener::Fallback;
    } else if (name == "code") {
        listener = Listener::CodeHost;
    } else {
        return false;
    }
    return true;
}

// Applies a script file; false with a message on standard error when it cannot be used.
bool apply_script(WebService& service, const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    const nlohmann::json cases = nlohmann::json::parse(in, nullptr, false);
    if (!cases.is_array()) {
        std::cerr << "tovimar-test-web-service: the script is not a JSON array\n";
        return false;
    }
    for (const auto& entry : cases) {
        Listener listener{};
        if (!entry.is_object() || !listener_of(entry.value("listener", "primary"), listener) ||
            !entry.contains("path") || !entry["path"].is_string()) {
            std::cerr << "tovimar-test-web-service: a script case needs a listener and a path\n";
            return false;
        }
        Answer answer;
        answer.status = entry.value("status", 200);
        answer.body = entry.value("body", "");
        if (entry.contains("body_file") && entry["body_file"].is_string()) {
            std::ifstream body(entry["body_file"].get<std::string>(), std::ios::binary);
            if (!body) {
                std::cerr << "tovimar-test-web-service: cannot read a script case's body_file\n";
                return false;
            }
            answer.body.assign(std::istreambuf_iterator<char>(body), {});
        }
        answer.delay = std::chrono::milliseconds(entry.value("delay_ms", 0));
        answer.close_mid_body = entry.value("close_mid_body", false);
        answer.chunked = entry.value("chunked", false);
        answer.no_length = entry.value("no_length", false);
        answer.drop = entry.value("drop", false);
        if (entry.contains("headers") && entry["headers"].is_object()) {
            for (const auto& [name, value] : entry["headers"].items()) {
                if (value.is_string()) {
                    answer.headers.emplace_back(name, value.get<std::string>());
                }
            }
        }
        const std::string method = entry.value("method", "GET");
        const std::string path = entry["path"].get<std::string>();
        if (entry.value("once", false)) {
            service.script_once(listener, method, path, answer);
        } else {
            service.script(listener, method, path, answer);
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string folder;
    std::string script;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--folder" && i + 1 < argc) {
            folder = argv[++i];
        } else if (arg == "--script" && i + 1 < argc) {
            script = argv[++i];
        } else {
            usage();
            return 2;
        }
    }
    if (folder.empty()) {
        usage();
        return 2;
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the service's threads inherit the mask

    try {
        WebService service(folder);
        service.record_to(std::filesystem::path(folder) / "requests.jsonl");
        if (!script.empty() && !apply_script(service, script)) {
            return 2;
        }
        nlohmann::json ready = {{"primary", service.address(Listener::Primary)},
                                {"fallback", service.address(Listener::Fallback)},
                                {"code", service.address(Listener::CodeHost)},
                                {"environment", service.environment()}};
        std::cout << ready.dump() << std::endl;
        int received = 0;
        sigwait(&signals, &received);
    } catch (const std::exception& error) {
        std::cerr << "tovimar-test-web-service: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
