// The updater helper run for real against hand-made archives in a temporary home: hostile archives
// and new programs that do not start or do not run leave the old installation in place and
// running, with the reason left for it; an old program that does not end leaves everything as it
// was; what is unpacked is on the disk before the exchange (as strace sees it); and the menu
// entry's copy touches only our own files and names the program by its whole path.
#include "app/services/update_swap.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <thread>

#include "app/core/desktop_commands.hpp"
#include "app/services/program_run.hpp"
#include "app/services/services_test_support.hpp"
#include "app/services/update_failure.hpp"

namespace tovimar::app::services {
namespace {

using testing::names_in;
using testing::read_file;
using testing::write_file;

// One entry of a hand-made archive.
struct Entry {
    enum Kind { File, Folder, Symlink, Hardlink };
    std::string name;
    Kind kind = File;
    std::string data;    // a file's bytes
    std::string target;  // a link's target
    int mode = 0644;
};

Entry folder(std::string name) {
    return {std::move(name), Entry::Folder, "", "", 0755};
}
Entry file(std::string name, std::string data, int mode = 0644) {
    return {std::move(name), Entry::File, std::move(data), "", mode};
}
Entry symlink(std::string name, std::string target) {
    return {std::move(name), Entry::Symlink, "", std::move(target), 0777};
}
Entry hard_link(std::string name, std::string target) {
    return {std::move(name), Entry::Hardlink, "", std::move(target), 0644};
}

void write_archive(const std::filesystem::path& file, const std::vector<Entry>& entries) {
    archive* out = archive_write_new();
    archive_write_add_filter_gzip(out);
    archive_write_set_format_pax_restricted(out);
    ASSERT_EQ(archive_write_open_filename(out, file.c_str()), ARCHIVE_OK);
    for (const Entry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_perm(entry, e.mode);
        switch (e.kind) {
            case Entry::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
                break;
            case Entry::Folder:
                archive_entry_set_filetype(entry, AE_IFDIR);
                archive_entry_set_perm(entry, 0755);
                break;
            case Entry::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.target.c_str());
                break;
            case Entry::Hardlink:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.target.c_str());
                break;
        }
        ASSERT_EQ(archive_write_header(out, entry), ARCHIVE_OK) << archive_error_string(out);
        if (e.kind == Entry::File && !e.data.empty()) {
            ASSERT_EQ(archive_write_data(out, e.data.data(), e.data.size()),
                      static_cast<la_ssize_t>(e.data.size()));
        }
        archive_entry_free(entry);
    }
    archive_write_close(out);
    archive_write_free(out);
}

// What a program of ours answers to the updater's check, before anything else it does.
const std::string kAnswersVersion =
    "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'Tovimar Desktop 9.9.9'; exit 0; fi\n";

// A program that marks its start and, when the updater started it, gives the sign.
std::string signing_program(const std::filesystem::path& marker) {
    return kAnswersVersion + "touch \"" + marker.string() +
           "\"\nif [ \"$1\" = --update-sign-fd ]; then echo started >&\"$2\"; fi\n";
}

// The folders and the program of a package whose program is `program`.
std::vector<Entry> package(const std::string& program) {
    return {
        folder("tovimar-desktop/"),
        folder("tovimar-desktop/bin/"),
        file("tovimar-desktop/bin/tovimar-desktop", program, 0755),
        file("tovimar-desktop/share/applications/tovimar-desktop.desktop",
             "[Desktop Entry]\nName=Tovimar Desktop\nExec=tovimar-desktop\n"),
    };
}

// A home with an installed old version, a folder outside it that nothing may touch, and the
// updater run for real.
class UpdaterTest : public ::testing::Test {
  protected:
    testing::TempFolder home;
    testing::ScopedEnv data_home{"XDG_DATA_HOME", (home.path() / "data").string()};
    testing::ScopedEnv config_home{"XDG_CONFIG_HOME", (home.path() / "config").string()};
    // The update lock and the instance lock of this test's own.
    testing::ScopedEnv runtime{"XDG_RUNTIME_DIR", (home.path() / "runtime").string()};
    std::string old_program;

    UpdaterTest() {
        old_program = signing_program(old_started());
        write_file(program(), old_program);
        ::chmod(program().c_str(), 0755);
        write_file(outside() / "secret", "untouched");
    }

    std::filesystem::path installation() const { return home.path() / "data" / "tovimar-desktop"; }
    std::filesystem::path program() const { return installation() / "bin" / "tovimar-desktop"; }
    std::filesystem::path outside() const { return home.path() / "outside"; }
    std::filesystem::path archive() const { return home.path() / "update.tar.gz"; }
    std::filesystem::path old_started() const { return home.path() / "old-started"; }
    std::filesystem::path new_started() const { return home.path() / "new-started"; }

    std::filesystem::path update_folder() const {
        return home.path() / "data" / "com.nurvik.tovimar.desktop" / "update";
    }

    // Runs the updater to its end (under `wrapper`, a command that runs the rest, when given); its
    // exit status.
    int run_updater(std::vector<std::string> extra = {}, std::vector<std::string> wrapper = {}) {
        ProgramRun run;
        run.program = TOVIMAR_UPDATER_PROGRAM;
        run.arguments = {"--wait",         "0",
                         "--archive",      archive().string(),
                         "--installation", installation().string(),
                         "--program",      program().string()};
        run.arguments.insert(run.arguments.end(), extra.begin(), extra.end());
        if (!wrapper.empty()) {
            run.arguments.insert(run.arguments.begin(), run.program);
            run.arguments.insert(run.arguments.begin(), wrapper.begin() + 1, wrapper.end());
            run.program = wrapper.front();
        }
        auto outcome = run_program(run);
        EXPECT_TRUE(outcome && outcome->exited) << (outcome ? outcome->errors : outcome.error());
        return outcome && outcome->exited ? outcome->exit_code : -1;
    }

    std::string last_log_line() const {
        const std::string log = read_file(home.path() / "data" / "com.nurvik.tovimar.desktop" /
                                          "logs" / "tovimar-desktop.log");
        const auto lines = split_lines(log);
        return lines.empty() ? "" : lines.back().substr(21);  // without the time stamp
    }

    // The old version in place, running again, and nothing beside it or outside.
    void expect_old_version_kept() {
        EXPECT_TRUE(read_file(program()) == old_program) << "the program was replaced";
        EXPECT_EQ(names_in(installation()), std::vector<std::string>{"bin"});
        EXPECT_EQ(names_in(home.path() / "data"),
                  (std::vector<std::string>{"com.nurvik.tovimar.desktop", "tovimar-desktop"}));
        EXPECT_EQ(names_in(outside()), std::vector<std::string>{"secret"});
        EXPECT_EQ(read_file(outside() / "secret"), "untouched");
        EXPECT_FALSE(std::filesystem::exists(new_started()));
    }

    static std::vector<std::string> split_lines(const std::string& text) {
        std::vector<std::string> lines;
        std::size_t start = 0;
        while (start < text.size()) {
            const auto end = text.find('\n', start);
            lines.push_back(text.substr(start, end - start));
            start = end == std::string::npos ? text.size() : end + 1;
        }
        return lines;
    }
};

TEST_F(UpdaterTest, HostileArchivesLeaveTheOldVersionRunningAndNothingWrittenOutside) {
    const std::string good = signing_program(new_started());
    const std::string outside_file = (outside() / "written").string();
    // A valid package, cut off in the middle of a file's bytes.
    std::vector<Entry> whole = package(good);
    std::string noise(300'000, '\0');
    for (std::size_t i = 0; i < noise.size(); ++i) {
        noise[i] = static_cast<char>((i * 7919) >> 3);
    }
    whole.push_back(file("tovimar-desktop/share/noise", noise));

    const struct {
        const char* name;
        std::vector<Entry> entries;
        std::string error;
        bool cut = false;
    } cases[] = {
        {"folder link",
         {symlink("tovimar-desktop", outside().string()),
          file("tovimar-desktop/bin/tovimar-desktop", good, 0755)},
         "the archive holds a link: tovimar-desktop"},
        {"program link",
         {folder("tovimar-desktop/"), folder("tovimar-desktop/bin/"),
          symlink("tovimar-desktop/bin/tovimar-desktop", "/bin/sh")},
         "the archive holds a link: tovimar-desktop/bin/tovimar-desktop"},
        {"hard link",
         {folder("tovimar-desktop/"), folder("tovimar-desktop/bin/"),
          hard_link("tovimar-desktop/bin/tovimar-desktop", (outside() / "secret").string())},
         "the archive holds a link: tovimar-desktop/bin/tovimar-desktop"},
        {"..",
         [&] {
             auto entries = package(good);
             entries.push_back(file("tovimar-desktop/../../../outside/written", "x"));
             return entries;
         }(),
         "the archive holds a name that leaves its folder: "
         "tovimar-desktop/../../../outside/written"},
        {"absolute name",
         [&] {
             auto entries = package(good);
             entries.push_back(file(outside_file, "x"));
             return entries;
         }(),
         "the archive holds an absolute name: " + outside_file},
        {"outside its folder",
         [&] {
             auto entries = package(good);
             entries.push_back(file("other/file", "x"));
             return entries;
         }(),
         "the archive holds something outside its folder tovimar-desktop: other/file"},
        {"oversize",
         [&] {
             auto entries = package(good);
             entries.push_back(file("tovimar-desktop/share/zeros", std::string(2'000'000, '\0')));
             return entries;
         }(),
         "the archive unpacks to more than 1000000 bytes"},
        {"truncated", whole, "cannot read the archive: ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(old_started());
        write_archive(archive(), c.entries);
        if (c.cut) {
            const std::string bytes = read_file(archive());
            write_file(archive(), bytes.substr(0, bytes.size() * 6 / 10));
        }
        EXPECT_EQ(run_updater({"--unpack-bytes", "1000000"}), 1);
        EXPECT_TRUE(testing::wait_for_file(old_started()));
        expect_old_version_kept();
        const std::string line = last_log_line();
        EXPECT_TRUE(line.starts_with("update: not installed: " + c.error)) << line;
        EXPECT_TRUE(line.ends_with("; the old version stays")) << line;
        // The old version, started again, finds the same reason to tell.
        const auto reason = take_update_failure(update_folder());
        EXPECT_TRUE(reason &&
                    line == "update: not installed: " + *reason + "; the old version stays")
            << line;
    }
}

TEST_F(UpdaterTest, ANewProgramThatDoesNotStartIsRefusedBeforeTheExchange) {
    // Each program notes how it was run, and from where.
    const std::string runs = (home.path() / "runs").string();
    const std::string notes = "#!/bin/sh\necho \"$0 $*\" >> \"" + runs + "\"\n";
    const struct {
        const char* name;
        std::string program;
        std::string reason;
    } cases[] = {
        // Starts and ends at once with a failure (a missing library, a broken build).
        {"exits with 3", notes + "exit 3\n", "it ended with exit code 3"},
        // Built for another machine: the system cannot execute it.
        {"cannot run",
         std::string("\x7f"
                     "ELF\x02\x01\x01",
                     7) +
             std::string(200, '\x55'),
         "it cannot be started: Exec format error"},
        // Never gets to its answer: ended at the limit.
        {"hangs", notes + "exec sleep 600\n", "it did not end within 1 s"},
        {"killed", notes + "kill -9 $$\n", "it was ended by signal 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(old_started());
        std::filesystem::remove(runs);
        write_archive(archive(), package(c.program));
        EXPECT_EQ(run_updater({"--check-seconds", "1"}), 1);
        EXPECT_TRUE(testing::wait_for_file(old_started()));
        expect_old_version_kept();
        const std::string reason = "the new version does not start: " + c.reason;
        EXPECT_EQ(last_log_line(), "update: not installed: " + reason + "; the old version stays");
        EXPECT_EQ(take_update_failure(update_folder()), reason);
        // Run once, from the folder it was unpacked in, asked only for its version: never in
        // the installation's place.
        if (c.program.starts_with(notes)) {
            EXPECT_EQ(read_file(runs),
                      (home.path() / "data/tovimar-desktop.new/tovimar-desktop/bin/tovimar-desktop")
                              .string() +
                          " --version\n");
        }
    }
}

// Whether the process has ended (gone, or a zombie that nobody has collected yet), waiting a while
// for it.
bool process_ends(int pid) {
    const auto stat = "/proc/" + std::to_string(pid) + "/stat";
    for (int look = 0; look < 1000; ++look) {
        std::error_code missing;
        if (!std::filesystem::exists(stat, missing)) {
            return true;
        }
        const std::string text = read_file(stat);
        const auto state = text.rfind(") ");
        if (state == std::string::npos || text.compare(state + 2, 1, "Z") == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The process ids a checked program noted: its guard (its parent), itself and the child it left.
std::vector<int> noted_processes(const std::filesystem::path& file) {
    std::vector<int> pids;
    std::istringstream lines(read_file(file));
    for (int pid = 0; lines >> pid;) {
        pids.push_back(pid);
    }
    return pids;
}

// Notes the processes of the check in `noted` (whole once it is there).
std::string note_processes(const std::filesystem::path& noted) {
    return "sleep 300 &\nprintf '%s\\n' $PPID $$ $! > \"" + noted.string() + ".part\"\nmv \"" +
           noted.string() + ".part\" \"" + noted.string() + "\"\n";
}

TEST_F(UpdaterTest, ACheckedProgramIsAnsweredWhenItEndsAndWhatItLeftRunningIsEnded) {
    // It answers and ends, leaving a child that holds its output open.
    const auto noted = home.path() / "noted";
    write_archive(archive(),
                  package("#!/bin/sh\nif [ \"$1\" = --version ]; then\necho 'Tovimar Desktop "
                          "9.9.9'\n" +
                          note_processes(noted) + "exit 0\nfi\n" +
                          signing_program(new_started()).substr(kAnswersVersion.size())));
    EXPECT_EQ(run_updater(), 0);
    EXPECT_TRUE(std::filesystem::exists(new_started()));
    const std::string log = read_file(home.path() / "data" / "com.nurvik.tovimar.desktop" / "logs" /
                                      "tovimar-desktop.log");
    EXPECT_NE(log.find("update: the unpacked version starts (Tovimar Desktop 9.9.9)\n"),
              std::string::npos)
        << log;
    const auto pids = noted_processes(noted);
    ASSERT_EQ(pids.size(), 3u);
    for (const int pid : pids) {
        EXPECT_TRUE(process_ends(pid)) << pid;
    }
}

TEST_F(UpdaterTest, AnUpdaterKilledDuringTheCheckLeavesNothingOfTheCheckRunning) {
    // It never answers, and leaves a child too.
    const auto noted = home.path() / "noted";
    write_archive(archive(), package("#!/bin/sh\n" + note_processes(noted) + "exec sleep 300\n"));
    auto updater = start_detached(
        TOVIMAR_UPDATER_PROGRAM,
        {"--wait", "0", "--archive", archive().string(), "--installation", installation().string(),
         "--program", program().string(), "--check-seconds", "600"});
    ASSERT_TRUE(updater) << updater.error();
    ASSERT_TRUE(testing::wait_for_file(noted));
    ASSERT_EQ(::kill(*updater, SIGKILL), 0);
    EXPECT_TRUE(process_ends(*updater));
    const auto pids = noted_processes(noted);
    ASSERT_EQ(pids.size(), 3u);
    for (const int pid : pids) {
        EXPECT_TRUE(process_ends(pid)) << pid;
    }
}

TEST_F(UpdaterTest, ANewProgramThatDoesNotRunIsRolledBackToTheOldOne) {
    // Each answers the check before the swap, and fails only once put in place.
    const struct {
        const char* name;
        std::string program;
        std::string reason;
        const char* start_seconds;  // the limit matters only to the program that hangs
    } cases[] = {
        // Starts and dies before its start-up is done.
        {"exits at once", kAnswersVersion + "exit 127\n", "it ended with exit code 127", "60"},
        // Starts and never gets far enough: ended at the limit.
        {"hangs", kAnswersVersion + "exec sleep 600\n", "it gave no sign of running within 1 s",
         "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(old_started());
        write_archive(archive(), package(c.program));
        EXPECT_EQ(run_updater({"--start-seconds", c.start_seconds}), 1);
        EXPECT_TRUE(testing::wait_for_file(old_started()));
        expect_old_version_kept();
        EXPECT_EQ(last_log_line(), "update: the new version does not run (" + c.reason +
                                       "); the old version is back");
        EXPECT_EQ(take_update_failure(update_folder()),
                  "the new version does not run (" + c.reason + ")");
    }
}

TEST_F(UpdaterTest, ANewProgramThatRunsReplacesTheOldOneForGood) {
    auto entries = package(signing_program(new_started()));
    entries.push_back(
        file("tovimar-desktop/share/icons/hicolor/48x48/apps/tovimar-desktop.png", "icon"));
    write_archive(archive(), entries);
    // What interrupted updates left: removed with the swap.
    write_file(home.path() / "data" / "tovimar-desktop.old" / "stale", "x");
    write_file(home.path() / "data" / "tovimar-desktop.new" / "tovimar-desktop" / "stale", "x");
    EXPECT_EQ(run_updater(), 0);
    EXPECT_TRUE(std::filesystem::exists(new_started()));
    EXPECT_FALSE(std::filesystem::exists(old_started()));
    EXPECT_EQ(read_file(program()), signing_program(new_started()));
    EXPECT_EQ(names_in(home.path() / "data"),
              (std::vector<std::string>{"applications", "com.nurvik.tovimar.desktop", "icons",
                                        "tovimar-desktop"}));
    EXPECT_EQ(read_file(home.path() / "data/icons/hicolor/48x48/apps/tovimar-desktop.png"), "icon");
    EXPECT_EQ(read_file(home.path() / "data/applications/tovimar-desktop.desktop"),
              "[Desktop Entry]\nName=Tovimar Desktop\nExec=\"" + program().string() + "\"\n");
    EXPECT_EQ(last_log_line(), "update: the new version runs");
    EXPECT_EQ(take_update_failure(update_folder()), std::nullopt);
}

TEST_F(UpdaterTest, AMenuEntryThatCannotBeWrittenIsLoggedAndTheNewVersionStays) {
    write_archive(archive(), package(signing_program(new_started())));
    // A file where the menu's folder goes.
    write_file(home.path() / "data" / "applications", "a file");
    EXPECT_EQ(run_updater(), 0);
    EXPECT_EQ(read_file(program()), signing_program(new_started()));
    const std::string log = read_file(home.path() / "data" / "com.nurvik.tovimar.desktop" / "logs" /
                                      "tovimar-desktop.log");
    EXPECT_NE(log.find("update: the menu entry was not updated: cannot write " +
                       (home.path() / "data/applications/tovimar-desktop.desktop").string() +
                       ": Not a directory\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(last_log_line(), "update: the new version runs");
}

// Lines of an strace log that name the call and the path (as -y shows a descriptor's path).
std::vector<std::size_t> lines_with(const std::vector<std::string>& lines, const std::string& call,
                                    const std::string& path) {
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(call + "(") != std::string::npos &&
            lines[i].find(path) != std::string::npos) {
            found.push_back(i);
        }
    }
    return found;
}

TEST_F(UpdaterTest, EverythingUnpackedIsOnTheDiskBeforeTheExchangeAndEachMoveAfterIt) {
    auto entries = package(signing_program(new_started()));
    entries.push_back(
        file("tovimar-desktop/share/icons/hicolor/48x48/apps/tovimar-desktop.png", "icon"));
    write_archive(archive(), entries);
    // LeakSanitizer cannot work in a traced process.
    testing::ScopedEnv no_leak_check("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1");
    const auto trace = home.path() / "trace.txt";
    EXPECT_EQ(run_updater({}, {"strace", "-f", "-y", "-qq", "-o", trace.string(), "-e",
                               "trace=fsync,fdatasync,syncfs,rename,renameat,renameat2,unlink,"
                               "unlinkat,rmdir"}),
              0);
    EXPECT_EQ(last_log_line(), "update: the new version runs");
    const auto lines = split_lines(read_file(trace));
    const auto data = home.path() / "data";
    const auto staged = data / "tovimar-desktop.new";

    const auto exchanges = lines_with(lines, "renameat2", "RENAME_EXCHANGE");
    ASSERT_EQ(exchanges.size(), 1u) << read_file(trace);
    const std::size_t exchange = exchanges.front();
    // Each file and folder of the new version, and the folder it was unpacked in, flushed where it
    // was unpacked before the exchange.
    std::vector<std::filesystem::path> unpacked{staged, staged / "tovimar-desktop"};
    for (const auto& entry : std::filesystem::recursive_directory_iterator(installation())) {
        unpacked.push_back(staged / "tovimar-desktop" /
                           entry.path().lexically_relative(installation()));
    }
    EXPECT_EQ(unpacked.size(), 12u);
    for (const auto& path : unpacked) {
        const auto flushed = lines_with(lines, "fsync", "<" + path.string() + ">");
        EXPECT_TRUE(!flushed.empty() && flushed.front() < exchange) << path << " not flushed first";
    }
    // The parent folder flushed after the exchange, and after the old folder's removal.
    const auto parent_flushes = lines_with(lines, "fsync", "<" + data.string() + ">");
    const auto removal =
        lines_with(lines, "rmdir", "\"" + old_installation(installation()).string() + "\"");
    ASSERT_EQ(removal.size(), 1u) << read_file(trace);
    EXPECT_TRUE(std::any_of(parent_flushes.begin(), parent_flushes.end(),
                            [&](std::size_t at) { return at > exchange && at < removal.front(); }));
    EXPECT_TRUE(!parent_flushes.empty() && parent_flushes.back() > removal.front());
}

TEST_F(UpdaterTest, AnOldProgramThatDoesNotEndLeavesEverythingAsItWas) {
    write_archive(archive(), package(signing_program(new_started())));
    auto stubborn = start_detached("sleep", {"600"});
    ASSERT_TRUE(stubborn) << stubborn.error();
    ProgramRun run;
    run.program = TOVIMAR_UPDATER_PROGRAM;
    run.arguments = {
        "--wait",    std::to_string(*stubborn), "--wait-seconds", "1",
        "--archive", archive().string(),        "--installation", installation().string(),
        "--program", program().string()};
    auto outcome = run_program(run);
    ::kill(*stubborn, SIGKILL);
    ASSERT_TRUE(outcome && outcome->exited);
    EXPECT_EQ(outcome->exit_code, 1);
    EXPECT_EQ(last_log_line(),
              "update: the running version did not end within 1 s; nothing was changed (the new "
              "version stays downloaded)");
    expect_old_version_kept();
    EXPECT_FALSE(std::filesystem::exists(old_started()));  // it still runs: nothing is started
}

TEST(InstallDesktopEntry, CopiesOnlyOurOwnFilesAndFollowsNoLink) {
    testing::TempFolder root;
    const auto installation = root.path() / "tovimar-desktop";
    const auto data = root.path() / "data";
    const auto icons = std::filesystem::path("icons") / "hicolor";
    write_file(installation / "share/applications/tovimar-desktop.desktop", "[Desktop Entry]\n");
    write_file(installation / "share/applications/other.desktop", "ours? no");
    write_file(installation / "share" / icons / "48x48/apps/tovimar-desktop.png", "our icon");
    write_file(installation / "share" / icons / "48x48/apps/other-app.png", "replaced");
    write_file(root.path() / "private", "private bytes");
    std::filesystem::create_directories(installation / "share" / icons / "64x64/apps");
    std::filesystem::create_symlink(
        root.path() / "private", installation / "share" / icons / "64x64/apps/tovimar-desktop.png");
    // The user's own files: another application's icon, and a link where ours goes.
    write_file(data / icons / "48x48/apps/other-app.png", "theirs");
    write_file(root.path() / "elsewhere", "elsewhere");
    std::filesystem::create_directories(data / "applications");
    std::filesystem::create_symlink(root.path() / "elsewhere",
                                    data / "applications" / "tovimar-desktop.desktop");

    EXPECT_TRUE(install_desktop_entry(installation, data));

    EXPECT_EQ(read_file(data / "applications/tovimar-desktop.desktop"), "[Desktop Entry]\n");
    EXPECT_FALSE(std::filesystem::is_symlink(data / "applications/tovimar-desktop.desktop"));
    EXPECT_EQ(read_file(root.path() / "elsewhere"), "elsewhere");
    EXPECT_EQ(names_in(data / "applications"), std::vector<std::string>{"tovimar-desktop.desktop"});
    EXPECT_EQ(read_file(data / icons / "48x48/apps/tovimar-desktop.png"), "our icon");
    EXPECT_EQ(read_file(data / icons / "48x48/apps/other-app.png"), "theirs");
    EXPECT_EQ(names_in(data / icons), std::vector<std::string>{"48x48"});
}

// Runs a program to its end; its outcome (a failed run fails the test).
ProgramOutcome run_to_end(const std::string& program, std::vector<std::string> arguments) {
    ProgramRun run;
    run.program = program;
    run.arguments = std::move(arguments);
    auto outcome = run_program(run);
    EXPECT_TRUE(outcome && outcome->exited) << program << ": " << (outcome ? "" : outcome.error());
    return outcome ? *outcome : ProgramOutcome{};
}

TEST(MenuEntry, NamesTheProgramByItsWholePathAndStartsWithTheSystemsPathAlone) {
    // A person's first installation, in homes whose names hold what an Exec line must quote: the
    // updater's own --menu-entry, as the README has it. The start-at-login entry quotes the program
    // the same way, and passes an argument.
    const char* homes[] = {
        "Ann Lee",         "ann \"q\" 'x'", "a$b`c$(id)",  "back\\slash\\\\n",
        "Überträger 投屏", "ann%50",        "a=b%%c %u d",
    };
    for (const char* name : homes) {
        SCOPED_TRACE(name);
        testing::TempFolder root;
        const auto home = root.path() / name;
        const auto installation = home / ".local" / "share" / "tovimar-desktop";
        const auto program = installation / "bin" / "tovimar-desktop";
        const auto started = root.path() / "started";
        // Notes its path and each argument after a blank.
        write_file(program,
                   "#!/bin/sh\n{ printf %s \"$0\"; for a; do printf ' %s' \"$a\"; done; "
                   "echo; } > \"" +
                       started.string() + "\"\n");
        ::chmod(program.c_str(), 0755);
        write_file(installation / "share/applications/tovimar-desktop.desktop",
                   read_file(TOVIMAR_DESKTOP_ENTRY));
        testing::ScopedEnv home_env("HOME", home.string());
        testing::ScopedEnv data_home("XDG_DATA_HOME", std::nullopt);
        const auto made =
            run_to_end(TOVIMAR_UPDATER_PROGRAM, {"--menu-entry", installation.string()});
        ASSERT_EQ(made.exit_code, 0) << made.errors;

        const auto written = home / ".local/share/applications/tovimar-desktop.desktop";
        const std::string text = read_file(written);
        if (std::string_view(name) == "Ann Lee") {
            EXPECT_NE(text.find("\nExec=\"" + program.string() + "\"\n"), std::string::npos)
                << text;
        }
        EXPECT_EQ(text.find("Exec=tovimar-desktop"), std::string::npos) << text;
        // The rest of the entry is ours as it was.
        EXPECT_NE(text.find("\nIcon=tovimar-desktop\n"), std::string::npos) << text;
        const auto autostart = root.path() / "autostart.desktop";
        write_file(autostart, autostart_entry_text(program));

        // Valid by the desktop entry rules, and started as a menu and a session do (GLib), from a
        // session whose PATH holds only the system's folders.
        testing::ScopedEnv path("PATH", "/usr/local/bin:/usr/bin:/bin");
        const struct {
            std::filesystem::path entry;
            std::string arguments;
        } entries[] = {{written, ""}, {autostart, " --minimized"}};
        for (const auto& entry : entries) {
            SCOPED_TRACE(entry.entry.filename().string());
            const auto valid = run_to_end("desktop-file-validate", {entry.entry.string()});
            EXPECT_EQ(valid.exit_code, 0) << valid.output << valid.errors;
            std::filesystem::remove(started);
            const auto launched = run_to_end("gio", {"launch", entry.entry.string()});
            EXPECT_EQ(launched.exit_code, 0) << launched.errors;
            ASSERT_TRUE(testing::wait_for_file(started));
            EXPECT_EQ(read_file(started), program.string() + entry.arguments + "\n");
        }
    }
}

TEST(MenuEntry, AFirstInstallationThatWritesNothingSaysWhy) {
    testing::TempFolder root;
    const auto home = root.path() / "ann";
    const auto installation = home / ".local" / "share" / "tovimar-desktop";
    write_file(installation / "share/applications/tovimar-desktop.desktop",
               read_file(TOVIMAR_DESKTOP_ENTRY));
    const auto entry = home / ".local/share/applications/tovimar-desktop.desktop";
    const struct {
        const char* name;
        std::optional<std::string> home;
        std::optional<std::string> data_home;
        std::filesystem::path installation;
        std::string error;
    } cases[] = {
        {"no such installation", home.string(), std::nullopt, root.path() / "missing",
         "there is no desktop entry at " +
             (root.path() / "missing/share/applications/tovimar-desktop.desktop").string()},
        {"relative HOME", "ann", std::nullopt, installation,
         "there is no data folder: neither XDG_DATA_HOME nor HOME is an absolute path"},
        {"no HOME, relative XDG_DATA_HOME", std::nullopt, "data", installation,
         "there is no data folder: neither XDG_DATA_HOME nor HOME is an absolute path"},
        // A file where the menu's folder goes.
        {"cannot write", home.string(), (root.path() / "blocked").string(), installation,
         "cannot write " + (root.path() / "blocked/applications/tovimar-desktop.desktop").string() +
             ": Not a directory"},
    };
    write_file(root.path() / "blocked" / "applications", "a file");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ScopedEnv home_env("HOME", c.home);
        testing::ScopedEnv data_home("XDG_DATA_HOME", c.data_home);
        const auto made =
            run_to_end(TOVIMAR_UPDATER_PROGRAM, {"--menu-entry", c.installation.string()});
        EXPECT_EQ(made.exit_code, 1);
        EXPECT_EQ(made.errors,
                  "tovimar-updater: the menu entry was not installed: " + c.error + "\n");
        EXPECT_FALSE(std::filesystem::exists(entry));
    }
    // Only an absolute installation folder.
    const auto made =
        run_to_end(TOVIMAR_UPDATER_PROGRAM, {"--menu-entry", "relative/tovimar-desktop"});
    EXPECT_EQ(made.exit_code, 2);
}

TEST(UpdateLeftovers, AreRemovedByALaterGoodStartOfTheInstalledProgram) {
    testing::TempFolder root;
    const auto installation = root.path() / "tovimar-desktop";
    write_file(root.path() / "tovimar-desktop.old" / "bin" / "tovimar-desktop", "old");
    write_file(root.path() / "tovimar-desktop.new" / "tovimar-desktop" / "share" / "big", "new");
    EXPECT_TRUE(remove_update_leftovers("/usr/bin/tovimar-desktop", installation).empty());
    EXPECT_EQ(names_in(root.path()),
              (std::vector<std::string>{"tovimar-desktop.new", "tovimar-desktop.old"}));
    EXPECT_EQ(remove_update_leftovers(installation / "bin" / "tovimar-desktop", installation),
              (std::vector<std::filesystem::path>{root.path() / "tovimar-desktop.old",
                                                  root.path() / "tovimar-desktop.new"}));
    EXPECT_TRUE(names_in(root.path()).empty());
    EXPECT_TRUE(
        remove_update_leftovers(installation / "bin" / "tovimar-desktop", installation).empty());
}

// Runs `moving` in a child process that is killed right after the first move of the folders, as a
// kill -9 of the updater there would end it; true when it was killed there.
bool killed_after_first_move(const std::function<void(const FolderMoves&)>& moving,
                             bool exchange_refused) {
    const pid_t child = ::fork();
    if (child == 0) {
        FolderMoves moves;
        moves.exchange_refused = exchange_refused;
        moves.after_first_move = [] { ::raise(SIGKILL); };
        moving(moves);
        ::_exit(0);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFSIGNALED(status) &&
           WTERMSIG(status) == SIGKILL;
}

TEST(InterruptedUpdate, LeavesAWholeInstallationOrOneTheNextStartPutsBack) {
    const struct {
        const char* name;
        bool roll_back;
        bool exchange_refused;
        std::string right_after;  // the program in the installation once killed; "" for none
        std::string after_start;  // the same after the next start put things right
    } cases[] = {
        {"swap", false, false, "new", "new"},
        {"roll-back", true, false, "old", "old"},
        // A file system that cannot exchange two folders: two renames, nothing in place between.
        {"swap, one rename after the other", false, true, "", "old"},
        {"roll-back, one rename after the other", true, true, "", "old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempFolder root;
        const auto installation = root.path() / "tovimar-desktop";
        const auto program = installation / "bin" / "tovimar-desktop";
        write_file(program, "old");
        ::chmod(program.c_str(), 0755);
        testing::TempFolder download;
        const auto archive = download.path() / "update.tar.gz";
        write_archive(archive, package("new"));
        if (c.roll_back) {
            ASSERT_TRUE(swap_installation(archive, installation));
        }
        ASSERT_TRUE(killed_after_first_move(
            [&](const FolderMoves& moves) {
                if (c.roll_back) {
                    (void)roll_back_installation(installation, moves);
                } else {
                    (void)swap_installation(archive, installation, {}, moves);
                }
            },
            c.exchange_refused));
        EXPECT_EQ(std::filesystem::exists(program) ? read_file(program) : "", c.right_after);

        // The next start: no installation is put back where there is one; then what the update
        // left beside it goes.
        const auto restored = restore_interrupted_installation(installation);
        EXPECT_EQ(restored.has_value(), c.right_after.empty());
        remove_update_leftovers(program, installation);
        EXPECT_EQ(std::filesystem::exists(program) ? read_file(program) : "", c.after_start);
        EXPECT_EQ(names_in(root.path()), std::vector<std::string>{"tovimar-desktop"});
    }
}

TEST(RestoreInterruptedInstallation, PutsBackOnlyAWholeFolderAndOnlyWhereNoneIs) {
    const struct {
        const char* name;
        std::vector<std::string> programs;  // files made under the home, mode 0755
        std::string restored;               // the folder put back, "" for none
    } cases[] = {
        {"installation in place",
         {"tovimar-desktop/bin/tovimar-desktop", "tovimar-desktop.old/bin/tovimar-desktop"},
         ""},
        {"old folder",
         {"tovimar-desktop.old/bin/tovimar-desktop",
          "tovimar-desktop.new/tovimar-desktop/bin/tovimar-desktop"},
         "tovimar-desktop.old"},
        {"old folder without its program",
         {"tovimar-desktop.old/share/x", "tovimar-desktop.new/tovimar-desktop/bin/tovimar-desktop"},
         "tovimar-desktop.new/tovimar-desktop"},
        {"unpacking not finished", {"tovimar-desktop.new/tovimar-desktop/share/x"}, ""},
        {"nothing", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempFolder root;
        for (const auto& name : c.programs) {
            write_file(root.path() / name, "program");
            ::chmod((root.path() / name).c_str(), 0755);
        }
        const auto installation = root.path() / "tovimar-desktop";
        const auto restored = restore_interrupted_installation(installation);
        EXPECT_EQ(restored ? restored->lexically_relative(root.path()).string() : "", c.restored);
        if (!c.restored.empty()) {
            EXPECT_TRUE(std::filesystem::exists(installation / "bin" / "tovimar-desktop"));
        }
    }
    // A link in place of the old folder is never followed into the installation's place.
    testing::TempFolder root;
    write_file(root.path() / "elsewhere" / "bin" / "tovimar-desktop", "program");
    ::chmod((root.path() / "elsewhere" / "bin" / "tovimar-desktop").c_str(), 0755);
    std::filesystem::create_directory_symlink(root.path() / "elsewhere",
                                              root.path() / "tovimar-desktop.old");
    EXPECT_EQ(restore_interrupted_installation(root.path() / "tovimar-desktop"), std::nullopt);
}

TEST(ProgramMovedByUpdate, IsTheInstalledProgramOnlyForAFileTheUpdateMovedAway) {
    const std::filesystem::path installation = "/home/u/.local/share/tovimar-desktop";
    const std::filesystem::path installed = installation / "bin" / "tovimar-desktop";
    const struct {
        std::string running;
        bool moved;
    } cases[] = {
        {installed.string(), false},
        {"/usr/bin/tovimar-desktop", false},
        {"/usr/bin/tovimar-desktop (deleted)", false},
        {"/home/u/.local/share/tovimar-desktop-other/bin/tovimar-desktop", false},
        // Started just before the swap: renamed with the old folder, later removed with it.
        {"/home/u/.local/share/tovimar-desktop.old/bin/tovimar-desktop", true},
        {"/home/u/.local/share/tovimar-desktop.old/bin/tovimar-desktop (deleted)", true},
        // A new version that was rolled back.
        {"/home/u/.local/share/tovimar-desktop.new/tovimar-desktop/bin/tovimar-desktop (deleted)",
         true},
        // Replaced in place some other way.
        {installed.string() + " (deleted)", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(program_moved_by_update(c.running, installation),
                  c.moved ? std::optional(installed) : std::nullopt)
            << c.running;
    }
}

}  // namespace
}  // namespace tovimar::app::services
