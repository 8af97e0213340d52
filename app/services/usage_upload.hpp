// Sending the usage counts: one finished UTC day per request to the maker's service, with a few
// facts about this installation; accepted days leave "usage.json", days older than a week are
// dropped unsent, and today is never sent. Also the deletion of what the service holds under an
// id, asked for when the user turns statistics off and again by every pass until it is accepted.
//
// A pass checks before every day's request that statistics are still on and the id unchanged, so
// turning statistics off stops a pass that is under way. A pass and a deletion also watch a stop
// (the program is ending): a request under way is given up at once (its curl ended by its process
// id) and nothing further is sent.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/deployment/deployment.hpp"
#include "app/services/curl_post.hpp"

namespace tovimar::app::services {

using LogLine = std::function<void(const std::string&)>;

// The facts a pass sends with every day, computed once per pass.
struct UsageFacts {
    std::string lang = "en";             // "zh" or "en"
    std::vector<std::string> encoders;   // usable encoders, probe order
    std::string screen = "unknown";      // screen_bucket()
    std::string os_version = "unknown";  // parse_system_version() of the kernel release
    std::string session = "x11";         // XDG_SESSION_TYPE
    std::string encoder_setting = "auto";
    bool error_reports = false;
    std::string language_setting = "auto";
    bool check_updates = true;
};

// What a pass needs from the application.
struct UsagePassInputs {
    Deployment where;
    std::filesystem::path data_folder;
    std::filesystem::path work_folder;    // the local folder's "usage"
    std::function<bool()> statistics_on;  // the setting usage_stats, read under its lock
    std::function<UsageFacts()> facts;    // read when there is something to send
    LogLine log;
    unsigned long long today = 0;  // days since 1970
    const StopSignal* stop = nullptr;
};

// One upload pass (deletions still owed first, then the days).
void upload_usage(const UsagePassInputs& inputs);

// Asks the service to delete the id's data; logs the outcome; true when accepted (the id then
// leaves the deletion file).
bool delete_usage_on_server(const Deployment& where, const std::filesystem::path& data_folder,
                            const std::string& id, const std::filesystem::path& work_folder,
                            const LogLine& log, const StopSignal* stop = nullptr);

// The members of "days" before today whose value is an object with counts, in key order.
std::vector<std::pair<std::string, nlohmann::json>> sendable_usage_days(const nlohmann::json& days,
                                                                        const std::string& today);

// The height of a monitor label ("0: 1920x1080 60Hz" → 1080), or nothing.
std::optional<std::uint32_t> label_height(const std::string& label);
// "unknown", "smaller", "720p", "1080p", "1440p" or "2160p" from the monitor labels (nothing when
// the list could not be read).
std::string screen_bucket(const std::optional<std::vector<std::string>>& labels);
// "zh" or "en" from the language setting and the interface language ("zh..." counts as Chinese).
std::string usage_language(const std::string& setting, bool interface_is_chinese);
// XDG_SESSION_TYPE, or "x11" when unset or empty.
std::string session_type();

// The compact request body of one day.
std::string usage_upload_body(const std::string& id, const std::string& day,
                              const nlohmann::json& counts, const UsageFacts& facts);

// The uploader thread: the first pass after first_delay, each further one period after the
// previous pass ended, until stopped. The pass gets the uploader's stop to watch.
class UsageUploader {
  public:
    UsageUploader(std::function<void(const StopSignal&)> pass,
                  std::chrono::milliseconds first_delay = std::chrono::seconds(60),
                  std::chrono::milliseconds period = std::chrono::seconds(21600));
    ~UsageUploader();
    UsageUploader(const UsageUploader&) = delete;
    UsageUploader& operator=(const UsageUploader&) = delete;
    // Stops the thread: a pass under way is told to give up, and the thread is joined.
    void stop();

  private:
    StopSignal stop_;
    std::thread thread_;
};

}  // namespace tovimar::app::services
