/*
 * Runs the usage-statistics upload. A pass first retries owed server deletions. Then, under the
 * usage file's lock, it drops days older than the keep window and picks the finished days, and it
 * sends them one request each with the lock released. Before every request it rechecks under the
 * lock that statistics are on and the id is unchanged, and after each accepted request it removes
 * that day only if the id still matches. Helpers turn monitor labels, language settings and the
 * session into the facts of each body, and UsageUploader repeats a given pass on its own thread
 * until its stop is requested.
 */
#include "app/services/usage_upload.hpp"

#include <algorithm>
#include <cstdlib>

#include "app/services/diagnostics.hpp"
#include "app/services/text.hpp"
#include "app/services/usage_store.hpp"
#include "core/common/signal_stack.hpp"

namespace tovimar::app::services {

namespace {

// Days more than this many days old are dropped unsent.
constexpr unsigned long long kKeptDays = 7;

// Only a present outcome with a status in the 2xx range counts as accepted; a network error or any
// other status, such as 500 or 503, does not.
bool accepted(const PostOutcome& outcome) {
    return outcome && outcome->status >= 200 && outcome->status <= 299;
}

// The empty text is rejected, so a piece such as the empty one after "12x" never counts as a
// number.
bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Still on, with the same id, right before a day is sent.
bool still_sending_for(const UsagePassInputs& inputs, const std::string& id) {
    // The setting is checked before the usage lock is taken, so when statistics are off the file
    // is not read at all.
    if (!inputs.statistics_on()) {
        return false;
    }
    // Reads the id under the usage lock, so a switch that replaced or removed the id since the
    // pass began makes this false.
    const auto lock = lock_usage(inputs.data_folder);
    return usage_id_of(load_usage(inputs.data_folder)) == id;
}

}  // namespace

std::vector<std::pair<std::string, nlohmann::json>> sendable_usage_days(const nlohmann::json& days,
                                                                        const std::string& today) {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    if (!days.is_object()) {
        return out;
    }
    for (const auto& [day, counts] : days.items()) {
        // Keys are compared with today's text as strings, so today itself is left out; empty or
        // non-object day values are skipped here but stay in the file.
        if (day < today && counts.is_object() && !counts.empty()) {
            out.emplace_back(day, counts);
        }
    }
    // Sorting by key fixes the send order oldest first, whatever order items() yields.
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

// Scans whitespace-separated words and returns the second digit run of the first word made only of
// non-empty digit runs joined by lowercase 'x': in "a 12x 1920x1080x3" the word "12x" is skipped
// for its empty piece and "1920x1080x3" yields 1080.
std::optional<std::uint32_t> label_height(const std::string& label) {
    std::size_t at = 0;
    while (at < label.size()) {
        const auto start = label.find_first_not_of(" \t\r\n\f\v", at);
        if (start == std::string::npos) {
            break;
        }
        auto end = label.find_first_of(" \t\r\n\f\v", start);
        if (end == std::string::npos) {
            end = label.size();
        }
        const std::string word = label.substr(start, end - start);
        at = end;
        if (word.find('x') == std::string::npos) {
            continue;
        }
        std::vector<std::string> pieces;
        std::size_t piece_start = 0;
        while (true) {
            const auto x = word.find('x', piece_start);
            // When x is npos the length passed is npos, which substr reads as "to the end", so the
            // last piece is taken whole.
            pieces.push_back(
                word.substr(piece_start, x == std::string::npos ? x : x - piece_start));
            if (x == std::string::npos) {
                break;
            }
            piece_start = x + 1;
        }
        if (!std::all_of(pieces.begin(), pieces.end(), all_digits)) {
            continue;
        }
        unsigned long long height = 0;
        // pieces[1] exists because the word holds at least one 'x', which gives two or more
        // pieces.
        for (char c : pieces[1]) {
            height = height * 10 + static_cast<unsigned long long>(c - '0');
            // Overflow past 32 bits gives no height for the whole label rather than trying later
            // words, as with "1x99999999999".
            if (height > 0xFFFFFFFFull) {
                return std::nullopt;
            }
        }
        return static_cast<std::uint32_t>(height);
    }
    return std::nullopt;
}

std::string screen_bucket(const std::optional<std::vector<std::string>>& labels) {
    if (!labels) {
        return "unknown";
    }
    std::optional<std::uint32_t> tallest;
    for (const auto& label : *labels) {
        // Keeps the greatest height over all labels; labels without a height are ignored.
        if (auto height = label_height(label); height && (!tallest || *height > *tallest)) {
            tallest = height;
        }
    }
    if (!tallest) {
        return "unknown";
    }
    // The thresholds sit below the named heights: 720 gives "720p", 1080 gives "1080p", 1440 gives
    // "1440p", 2160 gives "2160p", and 600 gives "smaller".
    if (*tallest < 700) {
        return "smaller";
    }
    if (*tallest < 1000) {
        return "720p";
    }
    if (*tallest < 1300) {
        return "1080p";
    }
    if (*tallest < 2000) {
        return "1440p";
    }
    return "2160p";
}

std::string usage_language(const std::string& setting, bool interface_is_chinese) {
    // Only the exact texts "zh" and "en" override; any other setting, such as "auto", follows the
    // interface language.
    if (setting == "zh" || setting == "en") {
        return setting;
    }
    return interface_is_chinese ? "zh" : "en";
}

std::string session_type() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    // An unset or empty variable falls back to "x11"; any other value passes through utf8_lossy.
    return type != nullptr && *type != '\0' ? utf8_lossy(type) : "x11";
}

std::string usage_upload_body(const std::string& id, const std::string& day,
                              const nlohmann::json& counts, const UsageFacts& facts) {
    nlohmann::json encoders = nlohmann::json::array();
    // Only these three encoder names are reported; any other entry, such as "qsv", is left out of
    // the body.
    for (const auto& name : facts.encoders) {
        if (name == "nvenc" || name == "amf" || name == "x264") {
            encoders.push_back(name);
        }
    }
    const nlohmann::json body = {
        {"app", std::string(app_version())},
        {"arch", build_architecture()},
        {"counts", counts},
        {"day", day},
        {"encoders", encoders},
        {"id", id},
        {"lang", facts.lang},
        {"os", "linux"},
        {"osVersion", facts.os_version},
        {"platform", "desktop"},
        {"screen", facts.screen},
        {"session", facts.session},
        {"settings",
         {{"encoder", facts.encoder_setting},
          {"errorReports", facts.error_reports},
          {"language", facts.language_setting},
          {"updates", facts.check_updates}}},
    };
    // Compact output with no indentation, and non-ASCII text is kept as it is. Invalid UTF-8 is
    // replaced rather than throwing. Keys come out sorted because nlohmann::json keeps object
    // members in key order.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool delete_usage_on_server(const Deployment& where, const std::filesystem::path& data_folder,
                            const std::string& id, const std::filesystem::path& work_folder,
                            const LogLine& log, const StopSignal* stop) {
    const auto outcome = post_via_curl(where, "/api/stats/delete", "application/json", {},
                                       nlohmann::json{{"id", id}}.dump(), work_folder, stop);
    // On acceptance the id leaves the pending-deletion list; on failure it stays, so the next
    // upload_usage pass retries it.
    if (accepted(outcome)) {
        usage_deletion_done(data_folder, id);
        if (log) {
            log("usage statistics deleted on the website");
        }
        return true;
    }
    if (log) {
        log("deleting usage statistics failed: " + debug_text(outcome));
    }
    return false;
}

void upload_usage(const UsagePassInputs& inputs) {
    // The stop is optional; without one, a pass is never cut short.
    const auto stopped = [&] { return inputs.stop != nullptr && inputs.stop->requested(); };
    // Deletions run before the statistics check, so they are retried even while statistics are
    // off.
    for (const auto& id : pending_usage_deletions(inputs.data_folder)) {
        if (stopped()) {
            return;
        }
        delete_usage_on_server(inputs.where, inputs.data_folder, id, inputs.work_folder, inputs.log,
                               inputs.stop);
    }
    if (stopped() || !inputs.statistics_on()) {
        return;
    }
    const std::string today = utc_date_text(inputs.today);
    // The clamp keeps the unsigned subtraction from wrapping. With today at day 10 the cutoff is
    // day 3, and a key equal to the cutoff is kept because it is not less than it.
    const std::string cutoff =
        utc_date_text(inputs.today >= kKeptDays ? inputs.today - kKeptDays : 0);
    std::string id;
    std::vector<std::pair<std::string, nlohmann::json>> days;
    {
        const auto lock = lock_usage(inputs.data_folder);
        nlohmann::json usage = load_usage(inputs.data_folder);
        const auto found = usage_id_of(usage);
        // Without an id there is nothing to send under, and the file is left as it is.
        if (!found) {
            return;
        }
        id = *found;
        nlohmann::json kept = usage.contains("days") && usage["days"].is_object()
                                  ? usage["days"]
                                  : nlohmann::json::object();
        bool removed = false;
        for (auto it = kept.begin(); it != kept.end();) {
            if (it.key() < cutoff) {
                it = kept.erase(it);
                removed = true;
            } else {
                ++it;
            }
        }
        // The file is rewritten only when an old day was removed, so a pass with nothing to drop
        // leaves its bytes untouched.
        if (removed) {
            usage["days"] = kept;
            save_usage(inputs.data_folder, usage);
        }
        days = sendable_usage_days(kept, today);
    }
    if (days.empty() || stopped()) {
        return;
    }
    // Facts are computed once per pass, and only when at least one day is due.
    const UsageFacts facts = inputs.facts();
    for (const auto& [day, counts] : days) {
        // Checked before each day, so turning statistics off or replacing the id ends the pass
        // before its next request.
        if (stopped() || !still_sending_for(inputs, id)) {
            return;
        }
        const auto outcome = post_via_curl(inputs.where, "/api/stats", "application/json", {},
                                           usage_upload_body(id, day, counts, facts),
                                           inputs.work_folder, inputs.stop);
        // A refused day ends the pass; it and all later days stay in the file for the next pass.
        if (!accepted(outcome)) {
            if (inputs.log) {
                inputs.log("usage statistics for " + day + " not sent: " + debug_text(outcome));
            }
            return;
        }
        {
            const auto lock = lock_usage(inputs.data_folder);
            nlohmann::json usage = load_usage(inputs.data_folder);
            // The id may have changed during the request, so the day is erased only from a file
            // that still carries the id it was sent under.
            if (usage_id_of(usage) == id && usage.contains("days") && usage["days"].is_object()) {
                usage["days"].erase(day);
                save_usage(inputs.data_folder, usage);
            }
        }
        if (inputs.log) {
            inputs.log("usage statistics for " + day + " sent");
        }
    }
}

UsageUploader::UsageUploader(std::function<void(const StopSignal&)> pass,
                             std::chrono::milliseconds first_delay,
                             std::chrono::milliseconds period) {
    // The thread captures this; stop_ is declared before thread_, so it is constructed before the
    // thread can use it.
    thread_ = std::thread([this, pass = std::move(pass), first_delay, period] {
        const ThreadSignalStack signal_stack;
        auto delay = first_delay;
        // wait_for returns true once a stop is requested. Each later wait is a full period counted
        // from when the previous pass ended.
        while (!stop_.wait_for(delay)) {
            pass(stop_);
            delay = period;
        }
    });
}

UsageUploader::~UsageUploader() {
    stop();
}

// Also called by the destructor; a second call finds the thread no longer joinable and only
// requests the stop again.
void UsageUploader::stop() {
    stop_.request();
    if (thread_.joinable()) {
        thread_.join();
    }
}

}  // namespace tovimar::app::services
