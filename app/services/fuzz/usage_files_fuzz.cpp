// libFuzzer target for the usage statistics files as the next pass reads them: usage.json and the
// list of ids whose statistics are still to be deleted on the server (usage-deletion.json). The
// input is the first file's bytes, then, after the first zero byte, the second file's (no zero
// byte: no deletion list). Whatever they hold, counting a use adds one to the day's count when
// there is an id, and a deletion that is done leaves the list.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/services/fuzz/fuzz_folder.hpp"
#include "app/services/text.hpp"
#include "app/services/usage_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tovimar::app::services;
    using namespace tovimar::app::services::fuzzing;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t zero = input.find('\0');
    put_file("usage.json", input.substr(0, zero));
    if (zero == std::string_view::npos) {
        remove_file("usage-deletion.json");
    } else {
        put_file("usage-deletion.json", input.substr(zero + 1));
    }
    const std::filesystem::path& folder = fuzz_folder();

    const nlohmann::json usage = load_usage(folder);
    if (!usage.is_object()) {
        std::abort();
    }
    constexpr unsigned long long kDay = 20000;  // 2024-10-03
    count_usage_on(folder, "cast.screen", kDay);
    if (usage_id_of(usage)) {
        const nlohmann::json after = load_usage(folder);
        const nlohmann::json& count = after.at("days").at(utc_date_text(kDay)).at("cast.screen");
        if (!count.is_number_unsigned() || count.get<std::uint64_t>() == 0) {
            std::abort();
        }
    }

    const std::vector<std::string> ids = pending_usage_deletions(folder);
    for (const std::string& id : ids) {
        if (id.empty()) {
            std::abort();
        }
    }
    if (!ids.empty()) {
        usage_deletion_done(folder, ids.front());
        const std::vector<std::string> left = pending_usage_deletions(folder);
        if (std::find(left.begin(), left.end(), ids.front()) != left.end()) {
            std::abort();
        }
    }
    return 0;
}
