/*
 * Builds the texts a start shows while it waits and when it gives up, in English or Chinese, from
 * two fixed tables. start_wait_text looks up the wait's message and detail in kWaitTexts.
 * start_failure_text matches the error against kReasons and swaps in the translated sentence.
 * start_language reads the saved settings and maps their language through tray_language.
 */
#include "app/shell/start_wait.hpp"

#include <array>

#include "app/core/interface_language.hpp"
#include "app/core/settings.hpp"
#include "app/shell/single_instance.hpp"
#include "app/shell/update_turn.hpp"

namespace tovimar::app::shell {
namespace {

struct Translation {
    std::string_view english;
    std::string_view chinese;
};

// Any TrayLanguage value other than Chinese yields the English text.
std::string in(TrayLanguage language, const Translation& text) {
    return std::string(language == TrayLanguage::Chinese ? text.chinese : text.english);
}

// The start's own reasons for giving up, as its error says them and as its dialog does.
struct Reason {
    std::string_view error;
    Translation shown;
};
// Each entry is matched by exact equality with an error constant, so an error whose text differs
// in any way is shown raw, untranslated.
constexpr std::array<Reason, 4> kReasons = {{
    {kInstanceSilentText,
     {"Tovimar Desktop is already running but does not answer.",
      "棠帆桌面端已在运行，但没有响应。"}},
    {kInstanceBusyText,
     {"Tovimar Desktop is already running but stayed too busy to answer in time.",
      "棠帆桌面端已在运行，但一直太忙，没能及时响应。"}},
    {kInstanceStillClosingText,
     {"Tovimar Desktop is still closing and has not ended in time.",
      "棠帆桌面端还在关闭，没能及时结束。"}},
    {kUpdateNotEndedText,
     {"An update is being installed and did not end within 180 s.",
      "正在安装的更新在 180 秒内没有结束。"}},
}};

// What each wait says, and what comes after it.
struct WaitText {
    StartWait wait;
    Translation message;
    Translation detail;
};
constexpr std::array<WaitText, 3> kWaitTexts = {{
    {StartWait::update,
     {"Tovimar Desktop is finishing an update…", "棠帆桌面端正在完成更新…"},
     {"It starts as soon as the update is done.", "更新完成后就会启动。"}},
    {StartWait::closing,
     {"Tovimar Desktop is still closing…", "棠帆桌面端还在关闭…"},
     {"It starts again as soon as it has closed.", "关闭后就会重新启动。"}},
    {StartWait::busy,
     {"Tovimar Desktop is busy; waiting for it to answer…", "棠帆桌面端正忙，正在等待它响应…"},
     {"Its window comes up as soon as it answers.", "它响应后就会显示窗口。"}},
}};

}  // namespace

// The loop does not stop at a match. A wait missing from kWaitTexts leaves message and detail
// empty while the title is still set.
StartWaitText start_wait_text(StartWait wait, TrayLanguage language) {
    StartWaitText text;
    text.title = in(language, {"Starting Tovimar Desktop", "正在启动棠帆桌面端"});
    for (const WaitText& known : kWaitTexts) {
        if (known.wait == wait) {
            text.message = in(language, known.message);
            text.detail = in(language, known.detail);
        }
    }
    return text;
}

StartFailureText start_failure_text(std::string_view reason, TrayLanguage language) {
    StartFailureText text;
    text.message = in(language, {"Tovimar Desktop could not start", "棠帆桌面端无法启动"});
    text.title = text.message;
    text.button = in(language, {"OK", "好的"});
    // The raw reason is set first, so an error not in kReasons, such as a system lock failure,
    // comes back unchanged in either language.
    text.reason = std::string(reason);
    for (const Reason& known : kReasons) {
        if (reason == known.error) {
            text.reason = in(language, known.shown);
        }
    }
    return text;
}

// Settings are read again on each call. The test shows that a missing or unparsable settings file
// falls back to the desktop's LANG.
TrayLanguage start_language(const std::filesystem::path& app_data) {
    return tray_language(load_settings(app_data).language);
}

}  // namespace tovimar::app::shell
