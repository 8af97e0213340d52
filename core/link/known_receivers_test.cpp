/*
 * Runs the store end to end on real files in a temporary folder. The tests cover the exact text a
 * save writes, legacy entries surviving a round trip, damaged files rejected without being
 * rewritten, fingerprint checks, name keeping and cleaning, list order, and forget's rewrite even
 * for an unknown id. A before_rename hook that returns false stands in for a crash between write
 * and rename. Two stress tests run locked updates from threads and forked processes, and whole
 * saves from threads, at the same time; they check that no update is lost and that a reader never
 * sees a partial file.
 */
#include "core/link/known_receivers.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "core/link/testing/temp_folder.hpp"

namespace tovimar {
namespace {

// kFp1 decodes to 32 bytes of 0xaa. kFp2 has a lower-case half and an upper-case half, so one test
// checks that both cases decode and that the text is written back as read.
const std::string kFp1(64, 'a');
const std::string kFp2 = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

std::string read_text(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

Fingerprint filled(std::uint8_t byte) {
    // Every byte is the same, which makes the expected hex easy to build.
    Fingerprint fingerprint;
    fingerprint.fill(byte);
    return fingerprint;
}

class KnownReceiversTest : public ::testing::Test {
  protected:
    // The same name as kKnownReceiversFileName, so tests can read and write the store's file
    // directly.
    std::filesystem::path file() const { return folder.path() / "receivers.json"; }
    testing::TempFolder folder;
};

TEST_F(KnownReceiversTest, NoFileIsAnEmptyStoreAndRememberingCreatesIt) {
    // Two folder levels that do not exist yet, to show that the first save creates them.
    const auto where = folder.path() / "new" / "folder";
    auto store = load_known_receivers(where);
    EXPECT_TRUE(list_known_receivers(store).empty());
    EXPECT_FALSE(pinned_fingerprint(store, "tv"));

    ASSERT_TRUE(remember_receiver(store, "tv", filled(0xab), "Living room"));
    const std::string text = read_text(where / "receivers.json");
    // seen is read back from the copy, because remember took it from the clock.
    const std::string seen = std::to_string(std::get<Known>(store.receivers.at("tv")).seen);
    std::string hex;
    for (int i = 0; i < 32; ++i) {
        hex += "ab";
    }
    // The exact layout: members in fp, name, seen order, two spaces per level, no trailing
    // newline.
    EXPECT_EQ(text, "{\n  \"tv\": {\n    \"fp\": \"" + hex +
                        "\",\n    \"name\": \"Living room\",\n    \"seen\": " + seen + "\n  }\n}");
    EXPECT_GT(std::get<Known>(store.receivers.at("tv")).seen, 1'700'000'000u);
    EXPECT_EQ(pinned_fingerprint(load_known_receivers(where), "tv"), filled(0xab));
}

TEST_F(KnownReceiversTest, LegacyAndKnownEntriesAreBothPinnedAndLegacyIsWrittenBack) {
    // Members are out of order and include an unknown "extra" member. Loading accepts this; saving
    // drops "extra" and writes fp, name, seen.
    write_text(file(), "{\"old\": \"" + kFp2 +
                           "\", \"new\": {\"seen\": 7, \"name\": \"Den\", "
                           "\"fp\": \"" +
                           kFp1 + "\", \"extra\": [1]}}");
    auto store = load_known_receivers(folder.path());
    Fingerprint expected_old{};
    // The digit pairs 00, 11, ..., ff give bytes i*0x11 for i from 0 to 15. The second half
    // repeats them with upper-case digits, which decode the same.
    for (int i = 0; i < 16; ++i) {
        expected_old[i] = expected_old[i + 16] = static_cast<std::uint8_t>(i * 0x11);
    }
    EXPECT_EQ(pinned_fingerprint(store, "old"), expected_old);
    EXPECT_EQ(pinned_fingerprint(store, "new"), filled(0xaa));
    // "new" with seen 7 lists before the legacy "old", which lists as seen 0.
    EXPECT_EQ(list_known_receivers(store),
              (std::vector<PairedReceiver>{{"new", "Den", 7}, {"old", "", 0}}));

    // "old" is written back as the bare upper-case string it was read as.
    ASSERT_TRUE(save_known_receivers(store));
    EXPECT_EQ(read_text(file()), "{\n  \"new\": {\n    \"fp\": \"" + kFp1 +
                                     "\",\n    \"name\": \"Den\",\n    \"seen\": 7\n  },\n"
                                     "  \"old\": \"" +
                                     kFp2 + "\"\n}");
}

TEST_F(KnownReceiversTest, AnyBadEntryEmptiesTheWholeStoreWithoutTouchingTheFile) {
    const std::string good = "\"good\": \"" + kFp1 + "\"";
    const std::string known = "\"fp\": \"" + kFp1 + "\", \"name\": \"n\"";
    // Each text also holds a good entry, so an empty result shows that one bad entry discards
    // everything.
    for (const std::string& text : {
             "{" + good + ", \"bad\": 42}",                                         // a number
             "{" + good + ", \"bad\": {" + known + "}}",                            // no seen
             "{" + good + ", \"bad\": {" + known + ", \"seen\": -1}}",              // negative
             "{" + good + ", \"bad\": {" + known + ", \"seen\": 1.5}}",             // fraction
             "{" + good + ", \"bad\": {" + known + ", \"seen\": 1, \"seen\": 2}}",  // twice
             "{" + good + ", \"bad\": {" + known + ", \"seen\": \"1\"}}",           // text
             "[" + good + "]",                                                      // not an object
             "{" + good + ",}",                                                     // not JSON
             std::string("{\"bad\": \"\xff\xfe\"}"),                                // not UTF-8
         }) {
        write_text(file(), text);
        auto store = load_known_receivers(folder.path());
        EXPECT_TRUE(store.receivers.empty()) << text;
        // Loading leaves a damaged file byte for byte unchanged.
        EXPECT_EQ(read_text(file()), text);
    }
}

TEST_F(KnownReceiversTest, MalformedFingerprintsAreNotPinned) {
    const std::string letter_g = std::string(63, 'a') + "g";
    // "g" is not a hex digit; é makes 64 bytes but only 63 characters; "short" has 63 digits.
    const std::string non_ascii = std::string(62, 'a') + "\xc3\xa9";  // 64 bytes, one letter é
    write_text(file(), "{\"short\": {\"fp\": \"" + std::string(63, 'a') +
                           "\", \"name\": \"\", \"seen\": 1}, \"g\": \"" + letter_g +
                           "\", \"e\": \"" + non_ascii + "\"}");
    auto store = load_known_receivers(folder.path());
    // All three load, because parsing does not check fingerprints; only pinning refuses them.
    EXPECT_EQ(store.receivers.size(), 3u);
    for (const char* id : {"short", "g", "e"}) {
        EXPECT_FALSE(pinned_fingerprint(store, id)) << id;
    }
}

TEST_F(KnownReceiversTest, RememberKeepsTheOldNameAndReplacesTheKey) {
    auto store = load_known_receivers(folder.path());
    ASSERT_TRUE(remember_receiver(store, "tv", filled(1), "Kitchen"));
    // An empty name keeps "Kitchen" while the key is replaced.
    ASSERT_TRUE(remember_receiver(store, "tv", filled(2), ""));
    store = load_known_receivers(folder.path());
    EXPECT_EQ(pinned_fingerprint(store, "tv"), filled(2));
    EXPECT_EQ(list_known_receivers(store).at(0).name, "Kitchen");

    write_text(file(), "{\"legacy\": \"" + kFp1 + "\"}");
    store = load_known_receivers(folder.path());
    // A legacy entry has no stored name, so an empty name gives an empty one.
    ASSERT_TRUE(remember_receiver(store, "legacy", filled(3), ""));
    const auto reloaded = load_known_receivers(folder.path());
    EXPECT_EQ(std::get<Known>(reloaded.receivers.at("legacy")).name, "");
    // The caller's copy already holds the change, without loading it again.
    EXPECT_EQ(pinned_fingerprint(store, "legacy"), filled(3));
}

TEST_F(KnownReceiversTest, NamesStoredRawAreReadCleaned) {
    // As an older build stored them: a right-to-left override, a control character, a long name.
    write_text(file(), "{\"a\": {\"fp\": \"" + kFp1 + "\", \"name\": \"\\u202eVT\\u0007\", " +
                           "\"seen\": 2}, \"b\": {\"fp\": \"" + kFp1 + "\", \"name\": \"" +
                           std::string(5000, 'n') + "\", \"seen\": 1}}");
    auto store = load_known_receivers(folder.path());
    const auto listed = list_known_receivers(store);
    ASSERT_EQ(listed.size(), 2u);
    // "a" has seen 2, so it lists before "b" with seen 1.
    EXPECT_EQ(listed[0].name, "VT");
    EXPECT_EQ(listed[1].name, std::string(64, 'n'));
    // Forgetting an unknown id still rewrites the file, so the cleaned names replace the raw ones
    // on disk.
    ASSERT_TRUE(forget_known_receiver(store, "nobody"));
    EXPECT_EQ(read_text(file()).find(std::string(65, 'n')), std::string::npos);
}

TEST_F(KnownReceiversTest, ListIsNewestFirstThenByNameBytesThenById) {
    KnownReceivers store{file(), {}};
    // "a" and "b" tie on seen 9, and "Beta" sorts first by byte. "b" and "z" tie on seen and name,
    // so the id decides. The legacy "y" comes last.
    store.receivers = {{"c", Known{kFp1, "Zed", 5}},
                       {"b", Known{kFp1, "alpha", 9}},
                       {"a", Known{kFp1, "Beta", 9}},
                       {"z", Known{kFp1, "alpha", 9}},
                       {"y", LegacyEntry{kFp1}}};
    EXPECT_EQ(list_known_receivers(store), (std::vector<PairedReceiver>{{"a", "Beta", 9},
                                                                        {"b", "alpha", 9},
                                                                        {"z", "alpha", 9},
                                                                        {"c", "Zed", 5},
                                                                        {"y", "", 0}}));
}

TEST_F(KnownReceiversTest, ForgetRewritesTheFileEvenForAnUnknownId) {
    auto store = load_known_receivers(folder.path());
    ASSERT_TRUE(forget_known_receiver(store, "nobody"));
    // Even with no file, forget creates one holding "{}".
    EXPECT_EQ(read_text(file()), "{}");

    ASSERT_TRUE(remember_receiver(store, "tv", filled(1), "TV"));
    const std::string before = read_text(file());
    ASSERT_TRUE(forget_known_receiver(store, "nobody"));
    // Forgetting an unknown id rewrites identical text.
    EXPECT_EQ(read_text(file()), before);
    ASSERT_TRUE(forget_known_receiver(store, "tv"));
    EXPECT_EQ(read_text(file()), "{}");
}

TEST_F(KnownReceiversTest, CrashBetweenWriteAndRenameLeavesTheOldFileWhole) {
    auto store = load_known_receivers(folder.path());
    ASSERT_TRUE(remember_receiver(store, "tv", filled(1), "TV"));
    const std::string before = read_text(file());

    store.receivers.erase("tv");
    // Stop after the new content is complete but before it replaces the file, as a crash would.
    std::filesystem::path leftover;
    // The hook returns false, so the save stops before the rename and still reports success.
    ASSERT_TRUE(save_known_receivers(store, [&](const std::filesystem::path& temporary) {
        leftover = temporary;
        return false;
    }));
    EXPECT_EQ(read_text(file()), before);
    EXPECT_EQ(pinned_fingerprint(load_known_receivers(folder.path()), "tv"), filled(1));
    // The temporary file is written beside the store.
    EXPECT_EQ(leftover.parent_path(), folder.path());
    // The leftover holds the complete new content, so only the rename was skipped.
    EXPECT_EQ(read_text(leftover), "{}");

    // The next save writes a temporary file of its own and replaces the file.
    std::filesystem::path next;
    ASSERT_TRUE(save_known_receivers(store, [&](const std::filesystem::path& temporary) {
        next = temporary;
        return true;
    }));
    // The next save picks a fresh temporary name instead of reusing the leftover.
    EXPECT_NE(next, leftover);
    EXPECT_EQ(read_text(file()), "{}");
    // After the rename the temporary name no longer exists.
    EXPECT_FALSE(std::filesystem::exists(next));
}

// Every change reads the file afresh under the lock: remembers made from copies loaded before any
// of them still all arrive, whether they come from threads or from processes.
TEST_F(KnownReceiversTest, ChangesFromThreadsAndProcessesAtOnceAllArrive) {
    constexpr int kProcesses = 3;
    constexpr int kThreads = 3;
    constexpr int kEach = 20;
    // The store is taken by value, so each worker starts from the same empty copy; only the reread
    // under the lock keeps the others' entries.
    const auto remember_all = [&](const std::string& who, KnownReceivers store) {
        bool ok = true;
        for (int i = 0; i < kEach; ++i) {
            // remember_receiver comes before && ok, so one failure does not skip the later calls.
            ok = remember_receiver(store, who + "-" + std::to_string(i),
                                   filled(static_cast<std::uint8_t>(i)), who) &&
                 ok;
        }
        return ok;
    };
    const KnownReceivers start = load_known_receivers(folder.path());
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        // The processes are forked before any thread starts.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // _exit skips exit handlers and static destructors in the child.
            _exit(remember_all("process" + std::to_string(p), start) ? 0 : 1);
        }
        children.push_back(child);
    }
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(
            [&, t] { failures += remember_all("thread" + std::to_string(t), start) ? 0 : 1; });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(failures.load(), 0);
    // 3 processes plus 3 threads, each storing 20 distinct ids, give 120 entries.
    EXPECT_EQ(load_known_receivers(folder.path()).receivers.size(),
              static_cast<std::size_t>((kProcesses + kThreads) * kEach));
}

// Whole saves at the same moment: the file is always one of the copies, whole, never a mix (a torn
// file would read as an empty store and lose every pin).
TEST_F(KnownReceiversTest, SavesAtOnceNeverTearTheFile) {
    const auto copy_with = [&](const std::string& prefix, std::size_t count) {
        KnownReceivers store{file(), {}};
        for (std::size_t i = 0; i < count; ++i) {
            // Every entry shares kFp1 and uses the prefix as its name, so the two copies have
            // disjoint ids.
            store.receivers.emplace(prefix + std::to_string(i), Known{kFp1, prefix, i});
        }
        return store;
    };
    const KnownReceivers small = copy_with("small", 5);
    const KnownReceivers large = copy_with("large", 400);
    // The file starts out equal to small, so the reader's first load already matches one copy.
    ASSERT_TRUE(save_known_receivers(small));
    std::atomic<bool> writing{true};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (writing) {
            const auto seen = load_known_receivers(folder.path()).receivers;
            // A torn file parses as empty or as a third set of entries, and either counts.
            torn += seen == small.receivers || seen == large.receivers ? 0 : 1;
        }
    });
    std::vector<std::thread> writers;
    for (const KnownReceivers* copy : {&small, &large}) {
        writers.emplace_back([copy] {
            for (int i = 0; i < 150; ++i) {
                ASSERT_TRUE(save_known_receivers(*copy));
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    writing = false;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    const auto last = load_known_receivers(folder.path()).receivers;
    EXPECT_TRUE(last == small.receivers || last == large.receivers);
}

TEST_F(KnownReceiversTest, SaveIntoAFolderThatCannotBeMadeIsANetworkError) {
    // A regular file named "file" stands where a folder would have to be made.
    write_text(folder.path() / "file", "x");
    KnownReceivers store{folder.path() / "file" / "below" / "receivers.json", {}};
    auto saved = save_known_receivers(store);
    ASSERT_FALSE(saved);
    // The I/O failure is reported as the Network error kind.
    EXPECT_TRUE(saved.error().is<LinkError::Network>());
}

}  // namespace
}  // namespace tovimar
