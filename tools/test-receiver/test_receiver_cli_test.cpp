// The command-line receiver double: a sender streams to it, it prints what arrived and saves the
// video as a playable .h264 file.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <mutex>

#include "core/link/testing/h264_sample.hpp"
#include "core/link/testing/link_runtime.hpp"

// Starts the test receiver program as a child process, waits for it to print its listening port,
// streams six encoded pictures to it over a link session, then checks its printed lines and the
// size of the file it saved. ReceiverProcess owns the child and a reader thread that appends the
// child's standard output to a string under a mutex. wait_for polls that string until a line
// holding the wanted text is complete. The port line must be awaited first, because the test
// cannot connect before it knows the port.
extern char** environ;

namespace tovimar {
namespace {

using namespace std::chrono_literals;

// Runs the program with its standard output on a pipe that a thread of ours collects.
class ReceiverProcess {
  public:
    explicit ReceiverProcess(std::vector<std::string> args) {
        int pipe_ends[2];
        if (pipe(pipe_ends) != 0) {
            throw std::runtime_error("no pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // In the child, the pipe's write end replaces standard output and the read end is closed,
        // so the child holds no copy of the end the reader thread reads from.
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
        // The program path becomes argv[0]; argv points into the strings of args, which stay alive
        // until posix_spawn has returned.
        args.insert(args.begin(), TOVIMAR_TEST_RECEIVER_PROGRAM);
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        const int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes its copy of the write end at once, so read returns 0 only when the
        // child's copy is gone too; the reader thread's end and the destructor's join rely on
        // that.
        close(pipe_ends[1]);
        if (failed) {
            close(pipe_ends[0]);
            throw std::runtime_error("the program did not start");
        }
        // The reader thread owns the read end and closes it when the child's output ends or a read
        // fails.
        reader_ = std::thread([this, fd = pipe_ends[0]] {
            char buffer[4096];
            ssize_t n;
            while ((n = read(fd, buffer, sizeof buffer)) > 0) {
                std::lock_guard lock(mutex_);
                output_.append(buffer, static_cast<std::size_t>(n));
            }
            close(fd);
        });
    }
    // SIGTERM, then waitpid reaps the child; only after the child exits does the pipe reach end of
    // file, so the join must come last or it could block.
    ~ReceiverProcess() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        reader_.join();
    }

    // Waits until the output holds the text; returns what follows it on its line ("" when the
    // text never came, "\n" when nothing follows it).
    std::string wait_for(const std::string& text, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(mutex_);
                const auto found = output_.find(text);
                const auto end = found == std::string::npos ? found : output_.find('\n', found);
                if (end != std::string::npos) {
                    const auto rest =
                        output_.substr(found + text.size(), end - found - text.size());
                    return rest.empty() ? "\n" : rest;
                }
            }
            std::this_thread::sleep_for(20ms);
        }
        return "";
    }

  private:
    pid_t pid_ = 0;
    std::thread reader_;
    std::mutex mutex_;
    std::string output_;
};

TEST(TestReceiverProgram, PrintsWhatArrivedAndSavesTheVideo) {
    // An empty result means no encoder is available here, which skips the test rather than failing
    // it.
    const auto pictures = testing::flat_h264(320, 240, 6, 80, 128, 128);
    if (pictures.empty()) {
        GTEST_SKIP() << "libavcodec has no libx264 encoder here";
    }
    testing::LinkRuntime link;
    const auto video_file = link.folder() / "received.h264";
    // The program is given port 0 and a key folder and a video path inside the runtime's folder;
    // the real port is read from its output.
    ReceiverProcess program({"--port", "0", "--name", "CLI Receiver", "--key-folder",
                             (link.folder() / "receiver-key").string(), "--save",
                             video_file.string()});
    // What follows the prefix on its line is the port number, which stoi turns into the port used
    // below.
    const std::string port = program.wait_for("listening on 127.0.0.1:", 20s);
    ASSERT_FALSE(port.empty());

    auto session = link.connect(
        {asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(std::stoi(port))}, {},
        std::nullopt);
    ASSERT_TRUE(session) << link_error_message(session.error());
    EXPECT_EQ(session->receiver_name(), "CLI Receiver");
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        ASSERT_EQ(session->send_video_packet(i, pictures[i].key, pictures[i].data),
                  SendOutcome::Sent);
        // bytes is the sum of all picture data sent; the saved file must be exactly that size, so
        // the program must store the pictures as they arrived.
        bytes += pictures[i].data.size();
    }
    link.close(std::move(*session));

    // Each check only tests that the text appeared on some complete line; "" means it did not
    // appear within ten seconds.
    EXPECT_NE(program.wait_for("hello Test PC", 10s), "");
    EXPECT_NE(program.wait_for("bye done", 10s), "");
    EXPECT_NE(program.wait_for("pictures 6 320x240", 10s), "");
    std::ifstream saved(video_file, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(saved)),
                              std::istreambuf_iterator<char>());
    EXPECT_EQ(content.size(), bytes);
}

}  // namespace
}  // namespace tovimar
