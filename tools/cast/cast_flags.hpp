// The command line of tovimar-cast, read into a cast configuration.
#pragma once

#include <istream>
#include <string>
#include <vector>

#include "core/common/result.hpp"
#include "core/sender/cast_types.hpp"

namespace tovimar::cast_tool {

// The flags the tool understands, as its usage text lists them.
extern const char* const kUsage;

// Reads the arguments (without the program name). A bad flag gives a message for the user.
// --password-stdin takes the first line of standard_input (the program's own standard input).
Result<CastConfig, std::string> parse_cast_flags(const std::vector<std::string>& args,
                                                 std::istream& standard_input);

}  // namespace tovimar::cast_tool
