// The command line of tovimar-cast, read into a cast configuration.
#pragma once

#include <string>
#include <vector>

#include "core/common/result.hpp"
#include "core/sender/cast_types.hpp"

namespace tovimar::cast_tool {

// The flags the tool understands, as its usage text lists them.
extern const char* const kUsage;

// Reads the arguments (without the program name). A bad flag gives a message for the user.
Result<CastConfig, std::string> parse_cast_flags(const std::vector<std::string>& args);

}  // namespace tovimar::cast_tool
