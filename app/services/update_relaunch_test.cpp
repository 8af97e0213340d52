// The real updater and the real program in a temporary home, with a person starting the program
// again while the update is under way: that start never runs the old version from the installation
// nor passes for the new version, never removes the old folder the update may go back to, and a
// copy found running leaves the installation as it was. A start that finds the installation
// missing puts back what an interrupted update left. And the archive that the project's own
// packaging makes is installed by the real updater over an older installation. Needs an X display
// (DISPLAY).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "app/services/program_run.hpp"
#include "app/services/services_test_support.hpp"
#include "app/shell/single_instance.hpp"
#include "app/shell/update_lock.hpp"

extern char** environ;

namespace tovimar::app::services {
namespace {

using testing::read_file;
using testing::write_file;

// Longer than any step takes on a loaded machine; only a fault waits this long.
constexpr auto kStepLimit = std::chrono::seconds(60);

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kStepLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool process_gone(int pid) {
    if (::kill(pid, 0) != 0) {
        return true;
    }
    // A child of another process that has ended stays a zombie until it is collected.
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto state = stat.rfind(')');
    return state == std::string::npos || stat.compare(state, 3, ") Z") == 0;
}

// A process this test started, with its output in a file; killed by its id if still running when
// the test ends.
class Child {
  public:
    Child(const std::filesystem::path& program, const std::vector<std::string>& arguments,
          const std::filesystem::path& output) {
        std::vector<std::string> words{program.string()};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = 0;
        if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
            pid_ = static_cast<int>(pid);
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    int pid() const { return pid_; }
    // The exit code once it has ended within `limit` (-1 for a signal); nothing while it runs.
    std::optional<int> exit_code(std::chrono::milliseconds limit = kStepLimit) {
        wait_until(
            [&] {
                int status = 0;
                if (!status_ && pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
                    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                }
                return status_.has_value();
            },
            limit);
        return status_;
    }

  private:
    int pid_ = -1;
    std::optional<int> status_;
};

// A tar.gz of `root`'s folder "tovimar-desktop", as a release archive holds it.
void pack(const std::filesystem::path& root, const std::filesystem::path& archive) {
    ProgramRun tar;
    tar.program = "tar";
    tar.arguments = {"--create",    "--gzip",      "--file",         archive.string(),
                     "--directory", root.string(), "tovimar-desktop"};
    auto made = run_program(tar);
    ASSERT_TRUE(made && made->exited && made->exit_code == 0);
}

// Runs a program to its end; its standard output, after a failed assertion when it fails.
std::string output_of(const std::string& program, const std::vector<std::string>& arguments) {
    ProgramRun run;
    run.program = program;
    run.arguments = arguments;
    auto outcome = run_program(run);
    EXPECT_TRUE(outcome && outcome->exited && outcome->exit_code == 0)
        << program << ": " << (outcome ? outcome->errors : outcome.error());
    return outcome ? outcome->output : "";
}

// The regular files under `root`, by their names relative to it.
std::set<std::string> files_under(const std::filesystem::path& root) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            names.insert(entry.path().lexically_relative(root).string());
        }
    }
    return names;
}

void copy_program(const std::filesystem::path& to) {
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::copy_file(TOVIMAR_DESKTOP_PROGRAM, to,
                               std::filesystem::copy_options::overwrite_existing);
}

// A home with the real program installed for one user, its settings quiet (no update check, no
// uploads), no session or system bus (so no discovery leaves the machine) and a runtime folder of
// its own, so that only the programs of this test meet at the instance lock.
class RelaunchTest : public ::testing::Test {
  protected:
    testing::TempFolder home;
    testing::ScopedEnv home_env{"HOME", home.path().string()};
    testing::ScopedEnv data_home{"XDG_DATA_HOME", (home.path() / "data").string()};
    testing::ScopedEnv config_home{"XDG_CONFIG_HOME", (home.path() / "config").string()};
    testing::ScopedEnv cache_home{"XDG_CACHE_HOME", (home.path() / "cache").string()};
    testing::ScopedEnv runtime{"XDG_RUNTIME_DIR", (home.path() / "runtime").string()};
    testing::ScopedEnv session_bus{"DBUS_SESSION_BUS_ADDRESS",
                                   "unix:path=" + (home.path() / "no-session-bus").string()};
    testing::ScopedEnv system_bus{"DBUS_SYSTEM_BUS_ADDRESS",
                                  "unix:path=" + (home.path() / "no-system-bus").string()};
    std::vector<std::unique_ptr<Child>> children;

    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the program needs an X display";
        write_file(home.path() / "config" / "com.nurvik.tovimar.desktop" / "settings.json",
                   R"({"language": "en", "welcome_done": true, "migrated": true,)"
                   R"( "check_updates": false, "usage_stats": false, "error_reports": false})");
        copy_program(program());
        write_file(installation() / "share" / "applications" / "tovimar-desktop.desktop",
                   "[Desktop Entry]\nName=Tovimar Desktop\n");
    }

    void TearDown() override {
        // The copy that holds the instance may be one the updater started: ended by its id.
        for (int turn = 0; turn < 5; ++turn) {
            const auto holder = instance_holder();
            if (!holder) {
                break;
            }
            ::kill(*holder, SIGKILL);
            wait_until([&] { return process_gone(*holder); });
        }
        children.clear();
    }

    std::filesystem::path installation() const { return home.path() / "data" / "tovimar-desktop"; }
    std::filesystem::path old_folder() const {
        return home.path() / "data" / "tovimar-desktop.old";
    }
    std::filesystem::path program() const { return installation() / "bin" / "tovimar-desktop"; }
    std::filesystem::path archive() const { return home.path() / "update.tar.gz"; }
    std::filesystem::path runtime_folder() const { return home.path() / "runtime"; }

    Child& start(const std::filesystem::path& file, const std::vector<std::string>& arguments) {
        children.push_back(
            std::make_unique<Child>(file, arguments, home.path() / "programs-output.txt"));
        EXPECT_GT(children.back()->pid(), 0) << file;
        return *children.back();
    }

    Child& start_updater(const std::string& wait_for) {
        return start(TOVIMAR_UPDATER_PROGRAM,
                     {"--wait", wait_for, "--archive", archive().string(), "--installation",
                      installation().string(), "--program", program().string()});
    }

    std::string log() const {
        return read_file(home.path() / "data" / "com.nurvik.tovimar.desktop" / "logs" /
                         "tovimar-desktop.log");
    }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }

    // The process that listens on the instance socket, asked from the socket itself.
    std::optional<int> instance_holder() const {
        const auto path = runtime_folder() / "tovimar-desktop.socket";
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        std::optional<int> pid;
        ucred peer{};
        socklen_t size = sizeof peer;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0) {
            pid = static_cast<int>(peer.pid);
        }
        ::close(fd);
        return pid;
    }

    // The program file the process runs, as the system names it (" (deleted)" once removed).
    static std::string program_of(int pid) {
        std::error_code error;
        return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error)
            .string();
    }

    bool update_in_progress() const {
        auto lock = shell::take_update_lock(runtime_folder(), shell::UpdateLockUse::start, {});
        return lock && !lock->held();
    }

    // A new version whose program waits for the file `go` before it runs the real program
    // (bin/tovimar-desktop-real beside it): meanwhile the updater waits for the sign. The check
    // before the swap is answered by the real program at once.
    void pack_new_version_held_until(const std::filesystem::path& go) {
        const auto root = home.path() / "pack";
        const auto bin = root / "tovimar-desktop" / "bin";
        write_file(bin / "tovimar-desktop",
                   "#!/bin/sh\nif [ \"$1\" = --version ]; then exec \"$0-real\" \"$@\"; fi\n"
                   "touch \"" +
                       (home.path() / "new-waiting").string() + "\"\nwhile [ ! -e \"" +
                       go.string() + "\" ]; do sleep 0.05; done\nexec \"$0-real\" \"$@\"\n");
        ::chmod((bin / "tovimar-desktop").c_str(), 0755);
        copy_program(bin / "tovimar-desktop-real");
        pack(root, archive());
    }
};

TEST_F(RelaunchTest, AStartWhileTheOldVersionQuitsWaitsAndEndsInTheNewVersion) {
    const auto root = home.path() / "pack";
    copy_program(root / "tovimar-desktop" / "bin" / "tovimar-desktop");
    pack(root, archive());
    // The old program, still quitting while the person starts it again.
    Child& quitting = start("/bin/sleep", {"600"});
    Child& updater = start_updater(std::to_string(quitting.pid()));
    EXPECT_TRUE(wait_until([&] { return update_in_progress(); })) << "no start is held off";

    Child& again = start(program(), {});
    // The start waits for the update (it says so), or, unguarded, becomes the running copy.
    ASSERT_TRUE(wait_until([&] {
        return logged(
                   "start: an update is being installed; waiting for it to end (at most 180 s)") ||
               instance_holder().has_value();
    }));
    ::kill(quitting.pid(), SIGKILL);
    quitting.exit_code();  // collected, so that it is gone for the updater too

    EXPECT_EQ(updater.exit_code(), 0) << log();
    EXPECT_TRUE(logged("update: the new version runs")) << log();
    // The start handed over to the new version and ended; the copy that runs is the new version,
    // from the installation.
    EXPECT_EQ(again.exit_code(), 0) << "the start still runs: " << program_of(again.pid());
    EXPECT_TRUE(logged("start: this copy of the program was moved by an update; starting " +
                       program().string()))
        << log();
    const auto holder = instance_holder();
    ASSERT_TRUE(holder) << log();
    EXPECT_NE(*holder, again.pid());
    EXPECT_EQ(program_of(*holder), program().string());
    EXPECT_FALSE(std::filesystem::exists(old_folder()));
}

TEST_F(RelaunchTest, AStartDuringTheWaitForTheSignLeavesTheOldFolderAndHandsOver) {
    const auto go = home.path() / "go";
    pack_new_version_held_until(go);
    Child& updater = start_updater("0");
    ASSERT_TRUE(testing::wait_for_file(home.path() / "new-waiting"));
    ASSERT_TRUE(std::filesystem::exists(old_folder()));

    // The person starts the new version's program from the installation.
    const auto real = installation() / "bin" / "tovimar-desktop-real";
    Child& again = start(real, {});
    ASSERT_TRUE(wait_until([&] {
        return logged("start: an update is being installed") ||
               !std::filesystem::exists(old_folder()) || again.exit_code(std::chrono::seconds(0));
    }));
    EXPECT_TRUE(std::filesystem::exists(old_folder()))
        << "a start during the update removed the folder a failed update goes back to";

    write_file(go, "");
    EXPECT_EQ(updater.exit_code(), 0) << log();
    EXPECT_TRUE(logged("update: the new version runs")) << log();
    EXPECT_EQ(again.exit_code(), 0);
    const auto holder = instance_holder();
    ASSERT_TRUE(holder);
    EXPECT_NE(*holder, again.pid());
    EXPECT_EQ(program_of(*holder), real.string());
    EXPECT_FALSE(std::filesystem::exists(old_folder()));
}

TEST_F(RelaunchTest, ANewVersionThatOnlyHandsOverIsRolledBack) {
    const std::string old_program = read_file(program());
    const auto go = home.path() / "go";
    pack_new_version_held_until(go);
    Child& updater = start_updater("0");
    ASSERT_TRUE(testing::wait_for_file(home.path() / "new-waiting"));

    // A copy that knows nothing of the update lock (an older build started from elsewhere) takes
    // the instance while the new version starts, and answers its starts.
    auto copy = shell::try_become_first(runtime_folder());
    ASSERT_TRUE(copy && copy->listener) << (copy ? "" : copy.error());
    std::atomic<int> shows{0};
    std::atomic<bool> serving{true};
    std::thread answering([&] {
        while (serving) {
            pollfd ready{copy->listener->fd(), POLLIN, 0};
            if (::poll(&ready, 1, 20) == 1) {
                copy->listener->accept_requests([&] { ++shows; });
            }
        }
    });
    write_file(go, "");
    const auto outcome = updater.exit_code();
    // The old version, started again, hands over to the copy too.
    wait_until([&] { return shows >= 2 || logged("update: the new version runs"); });
    serving = false;
    answering.join();

    EXPECT_EQ(outcome, 1) << log();
    EXPECT_TRUE(
        logged("update: the new version does not run (it ended with exit code 101); the "
               "old version is back"))
        << log();
    EXPECT_FALSE(logged("update: the new version runs"));
    EXPECT_EQ(shows, 2);
    EXPECT_TRUE(read_file(program()) == old_program) << "the new version was kept";
    EXPECT_FALSE(std::filesystem::exists(old_folder()));
}

TEST_F(RelaunchTest, ACopyRunningBeforeTheSwapLeavesEverythingAsItWas) {
    const auto root = home.path() / "pack";
    write_file(root / "tovimar-desktop" / "bin" / "tovimar-desktop", "#!/bin/sh\nexit 0\n");
    ::chmod((root / "tovimar-desktop" / "bin" / "tovimar-desktop").c_str(), 0755);
    pack(root, archive());
    Child& running = start(program(), {});
    ASSERT_TRUE(wait_until([&] { return instance_holder().has_value(); }));

    Child& updater = start_updater("0");
    EXPECT_EQ(updater.exit_code(), 1) << log();
    EXPECT_TRUE(
        logged("update: the program was started again before the update could be "
               "installed; nothing was changed (the new version stays downloaded)"))
        << log();
    EXPECT_EQ(instance_holder(), running.pid());
    EXPECT_EQ(program_of(running.pid()), program().string());
    EXPECT_EQ(testing::names_in(installation()), (std::vector<std::string>{"bin", "share"}));
    EXPECT_FALSE(std::filesystem::exists(old_folder()));
}

TEST_F(RelaunchTest, AStartFindingNoInstallationPutsBackTheOldFolder) {
    // An update ended between its two moves on a file system that cannot exchange folders: the
    // old version aside, the new one unpacked, nothing in the installation's place. The person
    // starts the program that is left.
    std::filesystem::rename(installation(), old_folder());
    const auto unpacked = home.path() / "data" / "tovimar-desktop.new" / "tovimar-desktop";
    copy_program(unpacked / "bin" / "tovimar-desktop");
    Child& started = start(old_folder() / "bin" / "tovimar-desktop", {});

    ASSERT_TRUE(wait_until([&] { return instance_holder().has_value(); })) << log();
    EXPECT_TRUE(logged("start: an interrupted update left no installation; " +
                       old_folder().string() + " was put back in its place"))
        << log();
    EXPECT_EQ(instance_holder(), started.pid());
    EXPECT_EQ(program_of(started.pid()), program().string());
    // Once it runs, what the update left beside the installation goes, and the log says so.
    EXPECT_TRUE(wait_until([&] {
        return testing::names_in(home.path() / "data") ==
               std::vector<std::string>{"com.nurvik.tovimar.desktop", "tovimar-desktop"};
    })) << testing::names_in(home.path() / "data").size();
    EXPECT_TRUE(wait_until([&] {
        return logged("start: removed " + (home.path() / "data" / "tovimar-desktop.new").string() +
                      ", left by an interrupted update");
    })) << log();
}

TEST_F(RelaunchTest, TheProgramsVersionSwitchTouchesNothing) {
    // What the updater asks an unpacked program before the swap: no display, no instance, no log,
    // no settings.
    testing::ScopedEnv no_display("DISPLAY", std::nullopt);
    testing::ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
    const auto before = files_under(home.path());
    const std::string answer = output_of(program().string(), {"--version"});
    EXPECT_TRUE(answer.starts_with("Tovimar Desktop ") && answer.ends_with("\n") &&
                answer.find('\n') == answer.size() - 1)
        << answer;
    EXPECT_EQ(files_under(home.path()), before);
    EXPECT_FALSE(instance_holder().has_value());
}

TEST_F(RelaunchTest, TheProjectsOwnPackageInstallsOverAnOlderInstallation) {
    // The archive exactly as `cmake --build --target package` makes it, from this build.
    const auto packages = home.path() / "packages";
    output_of(TOVIMAR_CPACK_PROGRAM,
              {"--config", std::string(TOVIMAR_BUILD_FOLDER) + "/CPackConfig.cmake", "-B",
               packages.string()});
    std::filesystem::path made;
    for (const auto& entry : std::filesystem::directory_iterator(packages)) {
        if (entry.path().filename().string().ends_with(".tar.gz")) {
            made = entry.path();
        }
    }
    ASSERT_FALSE(made.empty()) << "CPack made no archive";
    std::filesystem::rename(made, archive());
    std::set<std::string> packed;
    std::istringstream listing(
        output_of("tar", {"--list", "--gzip", "--file", archive().string()}));
    for (std::string name; std::getline(listing, name);) {
        EXPECT_TRUE(name == "tovimar-desktop/" || name.starts_with("tovimar-desktop/"))
            << "outside the one folder: " << name;
        if (!name.ends_with("/")) {
            packed.insert(name.substr(std::string("tovimar-desktop/").size()));
        }
    }
    EXPECT_TRUE(packed.contains("bin/tovimar-desktop"));
    EXPECT_TRUE(packed.contains("bin/tovimar-updater"));

    // The older installation holds a file the new version no longer has.
    write_file(installation() / "share" / "from-the-old-version", "old");
    Child& quitting = start("/bin/sleep", {"600"});
    Child& updater = start_updater(std::to_string(quitting.pid()));
    EXPECT_TRUE(wait_until([&] { return update_in_progress(); }));
    ::kill(quitting.pid(), SIGKILL);
    quitting.exit_code();

    EXPECT_EQ(updater.exit_code(), 0) << log();
    EXPECT_TRUE(logged("update: the new version runs")) << log();
    const auto holder = instance_holder();
    ASSERT_TRUE(holder) << log();
    EXPECT_EQ(program_of(*holder), program().string());
    EXPECT_EQ(files_under(installation()), packed);
    EXPECT_EQ(testing::names_in(home.path() / "data"),
              (std::vector<std::string>{"applications", "com.nurvik.tovimar.desktop", "icons",
                                        "tovimar-desktop"}));

    // A build's own install puts the same one folder in place.
    const auto prefix = home.path() / "prefix";
    output_of(TOVIMAR_CMAKE_PROGRAM,
              {"--install", TOVIMAR_BUILD_FOLDER, "--prefix", prefix.string()});
    EXPECT_EQ(testing::names_in(prefix), std::vector<std::string>{"tovimar-desktop"});
    EXPECT_EQ(files_under(prefix / "tovimar-desktop"), packed);
}

}  // namespace
}  // namespace tovimar::app::services
