/*
 * Sorts a view's policy decisions by their type and address: own pages load in place, and a link
 * the user follows to the outside is handed to a callback.
 */
#include "shell/navigation.h"

namespace parlowen::shell {

namespace {

bool is_external_link(std::string_view uri) {
  for (std::string_view scheme : {"mailto:", "tel:", "http:", "https:"})
    if (uri.starts_with(scheme)) return true;
  return false;
}

}  // namespace

bool is_app_uri(std::string_view uri) {
  return uri.starts_with(kOrigin) && (uri.size() == kOrigin.size() || uri[kOrigin.size()] == '/');
}

bool decide_navigation(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       const std::function<void(const std::string&)>& open_external) {
  // Has to come before the cast below: a response decision is not a navigation policy decision.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return false;  // the default: use
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw ? raw : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) {
    webkit_policy_decision_use(decision);
    return true;
  }
  // Links to the outside open in the user's programs; every other navigation is ignored.
  const bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                    type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  webkit_policy_decision_ignore(decision);
  if (link && webkit_navigation_action_is_user_gesture(action) && is_external_link(uri)) open_external(uri);
  return true;
}

}  // namespace parlowen::shell
