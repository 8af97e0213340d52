// Version texts as releases are named: digit groups joined by full stops, optionally followed by a
// hyphen and a suffix of ASCII letters, digits and full stops (0.1.9, 1.10.0-beta.2, 2.0.0-).
#pragma once

#include <string_view>

namespace tovimar::app {

bool is_version_text(std::string_view text);

}  // namespace tovimar::app
