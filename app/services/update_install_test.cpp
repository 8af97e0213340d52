// install_update's refusals, and a whole update from the double that replaces a per-user
// installation in a temporary home and starts the new program.
#include "app/services/update_install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "app/services/program_run.hpp"
#include "app/services/services_test_support.hpp"
#include "app/services/update_swap.hpp"

namespace tovimar::app::services {
namespace {

using test_web_service::Answer;
using test_web_service::Listener;

// The file name the published installer carries; the whole update expects the download to be
// stored in the update folder under this name.
const std::string kName = "Tovimar-Desktop-0.1.9-linux-x64-en-US.tar.gz";

// A program that answers the updater's check, marks its start and gives the updater its sign when
// asked to.
void write_program(const std::filesystem::path& file, const std::string& marker) {
    // Called with --version, the script exits before touching the marker, so the updater's check
    // of an unpacked program never counts as a start; called with --update-sign-fd N, it writes
    // "started" to descriptor N, which is the sign the updater waits for.
    testing::write_file(
        file, "#!/bin/sh\nif [ \"$1\" = --version ]; then exit 0; fi\ntouch \"" + marker +
                  "\"\nif [ \"$1\" = --update-sign-fd ]; then echo started >&\"$2\"; fi\n");
    ::chmod(file.c_str(), 0755);
}

// A per-user archive: tovimar-desktop/bin/tovimar-desktop (writing the marker when started) and
// a desktop entry.
std::string make_archive(const std::filesystem::path& work, const std::string& marker,
                         bool with_program = true) {
    const auto root = work / "pack";
    // Emptied first, so a second archive made in the same work folder holds nothing from the one
    // before.
    std::filesystem::remove_all(root);
    // Without the program, the archive holds only the desktop entry, which swap_installation
    // refuses with "the archive holds no program".
    if (with_program) {
        write_program(root / "tovimar-desktop" / "bin" / "tovimar-desktop", marker);
    }
    testing::write_file(
        root / "tovimar-desktop" / "share" / "applications" / "tovimar-desktop.desktop",
        "[Desktop Entry]\nName=Tovimar Desktop\n");
    ProgramRun tar;
    tar.program = "tar";
    // Packed from inside root, so the archive holds the single top-level folder tovimar-desktop.
    tar.arguments = {
        "--create",    "--gzip",      "--file",         (work / "archive.tar.gz").string(),
        "--directory", root.string(), "tovimar-desktop"};
    auto made = run_program(tar);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_TRUE(made && made->exited && made->exit_code == 0);
    return testing::read_file(work / "archive.tar.gz");
}

class InstallUpdateTest : public ::testing::Test {
  protected:
    testing::ServiceDouble web;
    testing::TempFolder home;
    std::vector<std::string> logged;
    std::vector<std::string> counted;
    int quits = 0;
    int launches = 0;

    // Lies under home/data, the folder the whole-update test sets as XDG_DATA_HOME, so the updater
    // sees the same per-user installation.
    std::filesystem::path installation() const { return home.path() / "data" / "tovimar-desktop"; }

    // By default no cast runs, the program lies inside the installation, and launching only
    // counts, so no test starts the updater unless it replaces launch.
    InstallUpdateInputs inputs(const std::string& version = "0.1.9") {
        InstallUpdateInputs in;
        in.where = web.where();
        in.version = version;
        in.cast_running = [] { return false; };
        in.program = installation() / "bin" / "tovimar-desktop";
        in.installation = installation();
        in.update_folder = home.path() / "local" / "update";
        in.log = [this](const std::string& line) { logged.push_back(line); };
        in.count_usage = [this](const std::string& word) { counted.push_back(word); };
        in.quit = [this] { ++quits; };
        in.launch = [this](const std::filesystem::path&, const std::filesystem::path&,
                           const std::filesystem::path&) {
            ++launches;
            return Result<void, std::string>();
        };
        return in;
    }
};

TEST_F(InstallUpdateTest, RefusesWhileCastingOutsideAPerUserInstallationAndForBadVersions) {
    auto casting = inputs();
    casting.cast_running = [] { return true; };
    EXPECT_EQ(install_update(casting).error(), "busy");

    auto elsewhere = inputs();
    elsewhere.program = "/usr/bin/tovimar-desktop";
    EXPECT_EQ(install_update(elsewhere).error(), "manual");
    // The folder name starts with the installation's text but differs as a path component, so this
    // still answers "manual".
    elsewhere.program = home.path() / "data" / "tovimar-desktop-other" / "bin" / "x";
    EXPECT_EQ(install_update(elsewhere).error(), "manual");
    auto no_home = inputs();
    no_home.installation.reset();
    EXPECT_EQ(install_update(no_home).error(), "manual");

    // The newline makes the version invalid, and the single logged line shows the injected text
    // never becomes a log line of its own.
    EXPECT_EQ(install_update(inputs("1.2-rc-1\nupdate: injected")).error(), "not a version");
    EXPECT_EQ(logged, std::vector<std::string>{"update: failed: not a version"});
    // No request reached the service, so every refusal happens before any download.
    EXPECT_TRUE(web.service().requests().empty());
    EXPECT_EQ(launches, 0);
}

TEST_F(InstallUpdateTest, ASecondUpdateDuringTheFirstIsBusy) {
    web.service().publish_installer("0.1.9", kName, "archive bytes");
    Answer slow = test_web_service::reply(404);
    // The tag request is answered 1500 ms late, which keeps the first update running while the
    // second is asked; the first still ends in "installing" despite the 404.
    slow.delay = std::chrono::milliseconds(1500);
    web.service().script(Listener::CodeHost, "GET",
                         "/repos/nurvik/tovimar-desktop/releases/tags/desktop-v0.1.9", slow);
    std::optional<Result<std::string, std::string>> first;
    std::thread running([&] { first = install_update(inputs()); });
    // Once the first request arrives, the first update has passed its checks and holds the update,
    // so the second call is bound to meet it.
    ASSERT_TRUE(web.service().wait_for_requests(1, std::chrono::seconds(30)));
    const auto second = install_update(inputs());
    running.join();
    EXPECT_EQ(second.error(), "busy");
    ASSERT_TRUE(first && first->has_value()) << first->error();
    EXPECT_EQ(first->value(), "installing");
    EXPECT_EQ(launches, 1);
}

TEST_F(InstallUpdateTest, ACastStartedDuringTheDownloadStopsTheLaunch) {
    web.service().publish_installer("0.1.9", kName, "archive bytes");
    auto in = inputs();
    int asked = 0;
    // The first call returns false (asked becomes 1), so the check before the download passes;
    // from the second call on it returns true, so the check after the download answers "busy".
    in.cast_running = [&asked] { return ++asked > 1; };
    EXPECT_EQ(install_update(in).error(), "busy");
    EXPECT_EQ(launches, 0);
    // Without a launch, the application is never asked to quit.
    EXPECT_EQ(quits, 0);
}

TEST_F(InstallUpdateTest, AWholeUpdateReplacesTheInstallationAndStartsTheNewProgram) {
    // The installed version: the old program and our helper beside it.
    write_program(installation() / "bin" / "tovimar-desktop",
                  (home.path() / "old-started").string());
    // launch_installer starts tovimar-updater from beside the program, so the real updater is
    // copied into the old installation.
    std::filesystem::copy_file(TOVIMAR_UPDATER_PROGRAM, installation() / "bin" / "tovimar-updater");
    const std::string archive = make_archive(home.path(), (home.path() / "new-started").string());
    web.service().publish_installer("0.1.9", kName, archive);
    testing::ScopedEnv data_home("XDG_DATA_HOME", (home.path() / "data").string());
    testing::ScopedEnv runtime("XDG_RUNTIME_DIR", (home.path() / "runtime").string());

    auto in = inputs();
    in.launch = [](const std::filesystem::path& file, const std::filesystem::path& program,
                   const std::filesystem::path& folder) {
        // Waiting for process 0 means no wait, so the updater goes ahead without waiting for this
        // test process, which does not end.
        return launch_installer(file, program, folder, 0);  // no process to wait for here
    };
    auto result = install_update(in);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, "installing");
    EXPECT_EQ(counted, std::vector<std::string>{"update.installed"});
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(logged.front(), "update: fetching 0.1.9");
    EXPECT_EQ(logged.back(),
              "update: " + (home.path() / "local" / "update" / kName).string() + " checked");

    ASSERT_TRUE(testing::wait_for_file(home.path() / "new-started"));
    // The updater is done once it has logged the outcome.
    const auto log =
        home.path() / "data" / "com.nurvik.tovimar.desktop" / "logs" / "tovimar-desktop.log";
    // Polls every 10 ms, at most 3000 times (about 30 s), until the updater logs its outcome.
    for (int i = 0; i < 3000 && testing::read_file(log).find("update: the new version runs") ==
                                    std::string::npos;
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(testing::read_file(log).find("update: the new version runs"), std::string::npos);
    // The old program was only asked for --version and never started again, so its marker stays
    // absent.
    EXPECT_FALSE(std::filesystem::exists(home.path() / "old-started"));
    // Only the desktop entries folder, the log folder and the installation remain; no .old or .new
    // folder is left beside it.
    EXPECT_EQ(testing::names_in(home.path() / "data"),
              (std::vector<std::string>{"applications", "com.nurvik.tovimar.desktop",
                                        "tovimar-desktop"}));
    EXPECT_TRUE(
        std::filesystem::exists(home.path() / "data" / "applications" / "tovimar-desktop.desktop"));
}

TEST(SwapInstallation, AnArchiveWithoutAProgramLeavesTheOldInstallation) {
    testing::TempFolder home;
    const auto installation = home.path() / "tovimar-desktop";
    write_program(installation / "bin" / "tovimar-desktop", "x");
    make_archive(home.path(), "y", false);
    auto swapped = swap_installation(home.path() / "archive.tar.gz", installation);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error(), "the archive holds no program");
    EXPECT_TRUE(std::filesystem::exists(installation / "bin" / "tovimar-desktop"));
    // A refused archive leaves no unpacked folder behind.
    EXPECT_FALSE(std::filesystem::exists(home.path() / "tovimar-desktop.new"));

    auto broken = swap_installation(home.path() / "missing.tar.gz", installation);
    ASSERT_FALSE(broken);
    // A missing archive fails when it is read, with the error text after this prefix.
    EXPECT_TRUE(broken.error().starts_with("cannot read the archive: ")) << broken.error();
}

TEST(PerUserInstallation, IsTheDataFolderOfTheUser) {
    EXPECT_EQ(per_user_installation("/d", "/h"), std::filesystem::path("/d/tovimar-desktop"));
    // An empty XDG_DATA_HOME falls back to HOME/.local/share.
    EXPECT_EQ(per_user_installation("", "/h"),
              std::filesystem::path("/h/.local/share/tovimar-desktop"));
    // A relative XDG_DATA_HOME with no HOME gives no installation at all.
    EXPECT_EQ(per_user_installation("relative", ""), std::nullopt);
    EXPECT_TRUE(lies_inside("/d/tovimar-desktop/bin/x", "/d/tovimar-desktop"));
    // A trailing separator on the folder does not change the answer.
    EXPECT_TRUE(lies_inside("/d/tovimar-desktop/bin/x", "/d/tovimar-desktop/"));
    EXPECT_FALSE(lies_inside("/d/tovimar-desktop2/bin/x", "/d/tovimar-desktop"));
    // The ".." leads out of the folder, so the path is not inside even though its first components
    // match.
    EXPECT_FALSE(lies_inside("/d/tovimar-desktop/../x", "/d/tovimar-desktop"));
    // The folder itself does not count as lying inside itself.
    EXPECT_FALSE(lies_inside("/d/tovimar-desktop", "/d/tovimar-desktop"));
}

}  // namespace
}  // namespace tovimar::app::services
