#pragma once

// The views' navigation rule: the program's own pages load, links to the outside open in
// the user's programs, every other navigation is ignored.

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

namespace parlowen::shell {

// The pages' origin: every page of the program is served under it.
inline constexpr std::string_view kScheme = "parlowen";
inline constexpr std::string_view kOrigin = "parlowen://app";

// Whether `uri` is a page of the program's own origin.
bool is_app_uri(std::string_view uri);

// Decides one policy decision of a view; answers whether it decided (false leaves the
// default). A user's click on a mailto:, tel:, http: or https: link, or such a new window,
// goes to `open_external`.
bool decide_navigation(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       const std::function<void(const std::string&)>& open_external);

}  // namespace parlowen::shell
