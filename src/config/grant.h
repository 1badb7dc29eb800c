#pragma once

// Which shell operations the pages may call: the catalogue of operations, the grant of the
// windows, and the authority that checks each page invocation.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "glob.h"

namespace parlowen::config {

// Where an invoking page comes from: one of the program's own pages, or anything else.
enum class PageOrigin { Local, Remote };

struct GrantEntry {
  std::vector<glob::Pattern> windows;   // matched against the calling window's label
  std::vector<glob::Pattern> webviews;  // matched against the calling webview's label
  PageOrigin origin = PageOrigin::Local;
  std::optional<std::uint64_t> scope;
  bool operator==(const GrantEntry&) const = default;
};

// A scope's entries: maps of text keys to text values ({"url": "https://*"}).
using ScopeValue = std::map<std::string, std::string, std::less<>>;
struct Scope {
  std::vector<ScopeValue> allow;
  std::vector<ScopeValue> deny;
  bool operator==(const Scope&) const = default;
};

struct Grant {
  std::map<std::string, std::vector<GrantEntry>, std::less<>> allowed;  // byte order of the names
  std::map<std::string, std::vector<GrantEntry>, std::less<>> denied;
  std::map<std::uint64_t, Scope> command_scopes;
  std::map<std::string, Scope, std::less<>> family_scopes;
  bool check_own_commands = false;
  bool operator==(const Grant&) const = default;
};

// The shell's operations by family, granted or not: what the authority can name.
using PermissionCatalogue = std::map<std::string, std::vector<std::string>, std::less<>>;
const PermissionCatalogue& permission_catalogue();

// The command names granted to every window, by family ("window" -> {"close", ...}).
const std::vector<std::pair<std::string, std::vector<std::string>>>& granted_operations();

// Builds the grant: each granted operation for the given window label patterns, local
// pages only; the reason when a pattern does not compile.
Expected<Grant> build_grant(const std::vector<std::string>& window_labels);

// Checks page invocations against the grant.
class PermissionAuthority {
 public:
  PermissionAuthority(PermissionCatalogue catalogue, Grant grant);

  // Admits or refuses an invocation of `command` from the page of the window `window`. Names
  // in the "plugin:<family>|<command>" form are shell operations and must be granted; any
  // other name is one of the program's own commands. The refusal names the operation and
  // the window.
  Expected<void> check(std::string_view command, std::string_view window, PageOrigin origin) const;

  // Whether `open_url` may open `url`; a request naming an application to open it with is
  // refused, since no entry names one.
  bool allows_open_url(std::string_view url, const std::optional<std::string>& with = std::nullopt) const;

  const Grant& grant() const { return grant_; }
  const PermissionCatalogue& catalogue() const { return catalogue_; }
  bool operator==(const PermissionAuthority&) const = default;

 private:
  PermissionCatalogue catalogue_;
  Grant grant_;
};

}  // namespace parlowen::config
