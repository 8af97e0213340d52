// The double as a program: it says where it listens, answers from its script and records.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/test-web-service/certificates.hpp"
#include "tools/test-web-service/web_service.hpp"

extern char** environ;

namespace tovimar::test_web_service {
namespace {

std::filesystem::path temp_folder() {
    std::string pattern = std::filesystem::temp_directory_path() / "tovimar-web-XXXXXX";
    return ::mkdtemp(pattern.data());
}

// Runs the program with the arguments; returns its process id and the read end of its output.
std::pair<pid_t, int> start(const std::vector<std::string>& arguments) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::vector<char*> argv{const_cast<char*>(TOVIMAR_TEST_WEB_SERVICE_PROGRAM)};
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    return {pid, pipe_fds[0]};
}

std::string read_line(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') {
        line += c;
    }
    return line;
}

TEST(TestWebServiceProgram, SaysWhereItListensAndStopsOnTerm) {
    const auto folder = temp_folder();
    {
        std::ofstream script(folder / "script.json");
        script << R"([{"listener": "fallback", "method": "GET", "path": "/x", "status": 418}])";
    }
    auto [pid, output] =
        start({"--folder", folder.string(), "--script", (folder / "script.json").string()});
    const auto ready = nlohmann::json::parse(read_line(output), nullptr, false);
    ASSERT_TRUE(ready.is_object());
    EXPECT_TRUE(ready["primary"].get<std::string>().starts_with("https://127.0.0.1:"));
    EXPECT_EQ(ready["environment"]["CURL_CA_BUNDLE"], (folder / "ca.pem").string());
    EXPECT_TRUE(ready["environment"]["TOVIMAR_CODE_API"].get<std::string>().ends_with(kApiPath));
    EXPECT_TRUE(std::filesystem::exists(folder / "ca.pem"));
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(output);
    std::filesystem::remove_all(folder);
}

TEST(TestWebServiceProgram, RefusesABadScript) {
    const auto folder = temp_folder();
    {
        std::ofstream script(folder / "script.json");
        script << R"({"not": "an array"})";
    }
    auto [pid, output] =
        start({"--folder", folder.string(), "--script", (folder / "script.json").string()});
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
    ::close(output);
    std::filesystem::remove_all(folder);
}

TEST(TestWebServiceCertificates, AreFreshEachRun) {
    const auto first = make_server_certificates();
    const auto second = make_server_certificates();
    EXPECT_NE(first.ca_pem, second.ca_pem);
    EXPECT_TRUE(first.key_pem.starts_with("-----BEGIN PRIVATE KEY-----"));
}

}  // namespace
}  // namespace tovimar::test_web_service
