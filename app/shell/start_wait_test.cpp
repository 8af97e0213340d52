#include "app/shell/start_wait.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <optional>

#include "app/shell/single_instance.hpp"
#include "app/shell/update_turn.hpp"

namespace tovimar::app::shell {
namespace {

TEST(StartWait, EachWaitSaysWhatItWaitsForInBothLanguages) {
    struct Case {
        StartWait wait;
        TrayLanguage language;
        std::string_view title;
        std::string_view message;
    };
    const Case cases[] = {
        {StartWait::update, TrayLanguage::English, "Starting Tovimar Desktop",
         "Tovimar Desktop is finishing an update…"},
        {StartWait::update, TrayLanguage::Chinese, "正在启动棠帆桌面端", "棠帆桌面端正在完成更新…"},
        {StartWait::closing, TrayLanguage::English, "Starting Tovimar Desktop",
         "Tovimar Desktop is still closing…"},
        {StartWait::closing, TrayLanguage::Chinese, "正在启动棠帆桌面端", "棠帆桌面端还在关闭…"},
    };
    for (const Case& c : cases) {
        const StartWaitText text = start_wait_text(c.wait, c.language);
        EXPECT_EQ(text.title, c.title);
        EXPECT_EQ(text.message, c.message);
        EXPECT_FALSE(text.detail.empty());
        // The window's title never passes for the program's own window.
        EXPECT_NE(text.title, "Tovimar Desktop");
    }
}

TEST(StartWait, AGiveUpIsToldInTheLanguageWithItsReason) {
    struct Case {
        std::string_view reason;
        TrayLanguage language;
        std::string_view message;
        std::string_view shown;
    };
    const Case cases[] = {
        {kInstanceStillClosingText, TrayLanguage::English, "Tovimar Desktop could not start",
         "Tovimar Desktop is still closing and has not ended in time."},
        {kInstanceStillClosingText, TrayLanguage::Chinese, "棠帆桌面端无法启动",
         "棠帆桌面端还在关闭，没能及时结束。"},
        {kInstanceSilentText, TrayLanguage::English, "Tovimar Desktop could not start",
         "Tovimar Desktop is already running but does not answer."},
        {kInstanceSilentText, TrayLanguage::Chinese, "棠帆桌面端无法启动",
         "棠帆桌面端已在运行，但没有响应。"},
        {kUpdateNotEndedText, TrayLanguage::English, "Tovimar Desktop could not start",
         "An update is being installed and did not end within 180 s."},
        {kUpdateNotEndedText, TrayLanguage::Chinese, "棠帆桌面端无法启动",
         "正在安装的更新在 180 秒内没有结束。"},
        // Another reason (the system's own words) is shown as it is.
        {"cannot lock /run/user/1000/tovimar-desktop.lock: Input/output error",
         TrayLanguage::Chinese, "棠帆桌面端无法启动",
         "cannot lock /run/user/1000/tovimar-desktop.lock: Input/output error"},
    };
    for (const Case& c : cases) {
        const StartFailureText text = start_failure_text(c.reason, c.language);
        EXPECT_EQ(text.message, c.message) << c.reason;
        EXPECT_EQ(text.reason, c.shown) << c.reason;
        EXPECT_EQ(text.button, c.language == TrayLanguage::Chinese ? "好的" : "OK");
    }
}

TEST(StartWait, TheLanguageIsTheSettingsOne) {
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
    const char* saved_all = getenv("LC_ALL");
    const char* saved_messages = getenv("LC_MESSAGES");
    const std::string all = saved_all ? saved_all : "";
    const std::string messages = saved_messages ? saved_messages : "";
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    for (const Case& c : cases) {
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
