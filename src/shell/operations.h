#pragma once

// The shell's operations that the pages call as "plugin:family|op": one table, each entry
// answering at once on the loop thread or later, from any thread, through a Completion.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.h"
#include "shell/bridge.h"

namespace parlowen::shell {

class GtkApp;

// "plugin:window|show" read as its family ("window") and operation ("show"); an empty
// operation when the name has no '|'. None for a name without the "plugin:" prefix.
struct OperationName {
  std::string whole;
  std::string family;
  std::string op;
};
std::optional<OperationName> parse_operation(std::string_view name);

// One call of an operation, on the loop thread.
struct OperationCall {
  GtkApp& app;
  const OperationName& name;
  std::string_view label;  // of the calling window
  const nlohmann::json& args;

  // The text under `key`; none when absent or not a text.
  std::optional<std::string> text(const char* key) const;
  // The window the call names under "label", or the caller's own.
  std::string target() const;
};

// Answers the page's invocation of `name` (granted already) from the window `label`, with
// the shell's own error texts: at once for most operations, later (through a Completion)
// for those that wait on something. Loop thread only.
void run_operation(GtkApp& app, const OperationName& name, std::string_view label, const nlohmann::json& args,
                   const ReplyPtr& reply);

}  // namespace parlowen::shell
