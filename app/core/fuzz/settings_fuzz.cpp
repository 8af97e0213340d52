// libFuzzer target for reading settings.json, which a person may have edited and a crash or a full
// disk may have cut short: every text gives a record (defaults and repairs included), and the
// record the program then writes reads back as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/core/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tovimar::app;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const Settings settings = settings_from_text(text);
    const std::string written = settings_file_text(settings);
    if (settings_from_text(written) != settings) {
        std::abort();
    }
    return 0;
}
