#pragma once

// The shell's half of the command bridge: the reply to one page invocation, answered now on
// the loop thread or later from any thread, and the script that hands an event to a page.

#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.h"

namespace parlowen::shell {

class GtkApp;
class Loop;

// The pages' conversion of a file path into a URL their media elements can load. Not an
// operation of the grant: the asset scope decides what the URL serves.
inline constexpr std::string_view kAssetUrlOperation = "shell:asset_url";

// The bodies of an answer: the page resolves with {"ok": value} and rejects with {"error": text}.
nlohmann::ordered_json answer_ok(nlohmann::ordered_json value);
nlohmann::ordered_json answer_error(std::string text);

// The script that hands one event to the listeners of a page.
std::string event_script(std::string_view event, const nlohmann::ordered_json& payload);

// The reply to one page invocation, answered at most once and only on the loop thread.
class Reply {
 public:
  Reply(WebKitScriptMessageReply* reply, JSCContext* context);
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void answer(const nlohmann::ordered_json& body);

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// Destroyed on the loop thread; one left to another thread once the loop has ended is
// dropped unanswered (the process is ending).
using ReplyPtr = std::shared_ptr<Reply>;
ReplyPtr make_reply(Loop& loop, WebKitScriptMessageReply* reply, JSCContext* context);

// Where the answer to one invocation goes once it is known: call it from any thread. The
// answer and the events sent before it reach the calling window in order, through the
// loop, and only while its view still shows one of the program's pages; the first answer
// counts, later ones are dropped.
class Completion {
 public:
  Completion(std::shared_ptr<GtkApp> app, std::string label, ReplyPtr reply);

  // The answer's body (`answer_ok` or `answer_error`).
  void answer(nlohmann::ordered_json body) const;
  // An operation's outcome: its value, or its error's own text.
  void finish(Result<nlohmann::ordered_json> result) const;
  // An event to the calling window only, as `emit` sends one to every window.
  void event(std::string_view name, const nlohmann::ordered_json& payload) const;
  const std::string& label() const { return label_; }

 private:
  std::shared_ptr<GtkApp> app_;
  std::string label_;
  ReplyPtr reply_;
};

}  // namespace parlowen::shell
