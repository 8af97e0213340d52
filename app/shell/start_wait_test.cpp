/*
 * Checks start_wait's texts and its choice of language. The first test checks that each wait's
 * texts are non-empty, differ by language and differ from the other waits'. The second checks that
 * the start's own reasons are translated while any other reason passes through unchanged. The last
 * checks that start_language follows settings.json, and LANG when the file says auto, is missing
 * or is not JSON. It writes the file into a temporary folder for each case.
 */
#include "app/shell/start_wait.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <optional>

#include "app/shell/single_instance.hpp"
#include "app/shell/update_turn.hpp"

namespace tovimar::app::shell {
namespace {

// What the texts' table does not say by itself: each wait says its own thing, the language
// chooses every text, and the window's title never passes for the program's own window.
TEST(StartWait, EachWaitSaysWhatItWaitsForInTheLanguage) {
    constexpr StartWait kWaits[] = {StartWait::update, StartWait::closing, StartWait::busy};
    for (const StartWait wait : kWaits) {
        const StartWaitText english = start_wait_text(wait, TrayLanguage::English);
        const StartWaitText chinese = start_wait_text(wait, TrayLanguage::Chinese);
        for (const StartWaitText& text : {english, chinese}) {
            EXPECT_FALSE(text.message.empty());
            EXPECT_FALSE(text.detail.empty());
            EXPECT_NE(text.title, "Tovimar Desktop");
        }
        EXPECT_NE(english.title, chinese.title);
        EXPECT_NE(english.message, chinese.message);
        EXPECT_NE(english.detail, chinese.detail);
    }
    // Every ordered pair is compared in both languages: three waits give six comparisons per
    // language, so any two waits sharing a message fail.
    for (const TrayLanguage language : {TrayLanguage::English, TrayLanguage::Chinese}) {
        for (const StartWait one : kWaits) {
            for (const StartWait other : kWaits) {
                if (one != other) {
                    EXPECT_NE(start_wait_text(one, language).message,
                              start_wait_text(other, language).message);
                }
            }
        }
    }
}

// Each reason of the start's own is told in the language (so it is found by the error's words),
// and any other reason, the system's words, is shown as it is.
TEST(StartWait, AGiveUpIsToldInTheLanguageWithItsReason) {
    // Only the reason is compared across languages here. A reason that fell through to the raw
    // error would be equal in both and fail.
    for (const std::string_view reason :
         {kInstanceSilentText, kInstanceBusyText, kInstanceStillClosingText, kUpdateNotEndedText}) {
        EXPECT_NE(start_failure_text(reason, TrayLanguage::English).reason,
                  start_failure_text(reason, TrayLanguage::Chinese).reason)
            << reason;
    }
    // An error outside kReasons must come back exactly as given in both languages, while the
    // message and button still follow the language.
    const std::string_view other =
        "cannot lock /run/user/1000/tovimar-desktop.lock: Input/output error";
    const StartFailureText english = start_failure_text(other, TrayLanguage::English);
    const StartFailureText chinese = start_failure_text(other, TrayLanguage::Chinese);
    EXPECT_EQ(english.reason, other);
    EXPECT_EQ(chinese.reason, other);
    EXPECT_NE(english.message, chinese.message);
    EXPECT_NE(english.button, chinese.button);
}

TEST(StartWait, TheLanguageIsTheSettingsOne) {
    // mkdtemp replaces the XXXXXX in place, which is why the pattern is a writable array and not a
    // string literal.
    char pattern[] = "/tmp/tovimar-start-wait-XXXXXX";
    const std::filesystem::path folder = mkdtemp(pattern);
    struct Case {
        std::optional<std::string_view> file;  // settings.json, or none
        const char* lang;                      // the desktop's LANG
        TrayLanguage expected;
    };
    const Case cases[] = {
        {R"({"language":"zh"})", "en_US.UTF-8", TrayLanguage::Chinese},
        {R"({"language":"en"})", "zh_CN.UTF-8", TrayLanguage::English},
        {R"({"language":"auto"})", "zh_TW.UTF-8", TrayLanguage::Chinese},
        {R"({"language":"auto"})", "fr_FR.UTF-8", TrayLanguage::English},
        {std::nullopt, "zh_CN.UTF-8", TrayLanguage::Chinese},
        {"not json", "de_DE.UTF-8", TrayLanguage::English},
    };
    // The values are copied into strings before unsetenv, since the pointer getenv returned may
    // not stay valid once the environment changes.
    const char* saved_all = getenv("LC_ALL");
    const char* saved_messages = getenv("LC_MESSAGES");
    const std::string all = saved_all ? saved_all : "";
    const std::string messages = saved_messages ? saved_messages : "";
    // With LC_ALL and LC_MESSAGES unset, LANG alone decides the desktop's language in each case.
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    for (const Case& c : cases) {
        // The file is removed first so each case starts from its own file, and the nullopt case
        // from no file at all.
        std::filesystem::remove(folder / "settings.json");
        if (c.file) {
            std::ofstream(folder / "settings.json") << *c.file;
        }
        setenv("LANG", c.lang, 1);
        EXPECT_EQ(start_language(folder), c.expected)
            << c.file.value_or("(no file)") << " " << c.lang;
    }
    if (saved_all) {
        setenv("LC_ALL", all.c_str(), 1);
    }
    if (saved_messages) {
        setenv("LC_MESSAGES", messages.c_str(), 1);
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tovimar::app::shell
