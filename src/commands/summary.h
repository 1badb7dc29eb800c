#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace parlowen::commands::summary {

// The model's title answer without surrounding quotes, a trailing full stop and white
// space, shortened to 50 characters at a blank (plus "..."); none when nothing is left.
std::optional<std::string> clean_title(std::string_view answer);

}  // namespace parlowen::commands::summary
