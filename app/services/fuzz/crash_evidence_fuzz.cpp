// libFuzzer target for what the next start reads of the previous run's crash evidence: crash.txt
// (which a second fault or a full disk may have cut anywhere) and the cast marker. The first input
// byte says which files exist (bit 0: crash.txt, bit 1: the marker); the rest is crash.txt. A crash
// record becomes a "panic" report, a marker alone an "unfinished" one; both files are gone
// afterwards, and the report's text goes through the redaction a report gets before it is sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/core/cast_marker.hpp"
#include "app/services/crash_record.hpp"
#include "app/services/fuzz/fuzz_folder.hpp"
#include "app/services/redaction.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tovimar::app::services;
    using namespace tovimar::app::services::fuzzing;
    if (size == 0) {
        return 0;
    }
    const bool crash_file = (data[0] & 1) != 0;
    const bool marker = (data[0] & 2) != 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (crash_file) {
        put_file("crash.txt", text);
    } else {
        remove_file("crash.txt");
    }
    if (marker) {
        put_file(tovimar::app::kCastingMarkerName, "");
    } else {
        remove_file(tovimar::app::kCastingMarkerName);
    }
    const std::filesystem::path& folder = fuzz_folder();

    const auto report = take_pending_crash(folder);
    if (std::filesystem::exists(folder / "crash.txt") ||
        std::filesystem::exists(folder / tovimar::app::kCastingMarkerName)) {
        std::abort();
    }
    if (crash_file) {
        if (!report || report->kind != "panic") {
            std::abort();
        }
    } else if (marker) {
        if (!report || report->kind != "unfinished") {
            std::abort();
        }
    } else if (report) {
        std::abort();
    }
    if (report) {
        (void)redact_private(report->text, "/home/someone");
    }
    return 0;
}
