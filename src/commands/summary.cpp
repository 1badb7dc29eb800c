#include "commands/summary.h"

#include "models/manager.h"
#include "text.h"

namespace parlowen::commands::summary {

namespace {

constexpr std::size_t kTitleMaxChars = 50;

bool is_quote(char c) { return c == '\'' || c == '"'; }

}  // namespace

std::optional<std::string> clean_title(std::string_view answer) {
  auto title = text::trim_unicode(answer);
  // A lone quote mark is no title.
  if (title.empty() || (title.size() == 1 && is_quote(title.front()))) return std::nullopt;
  if (title.size() >= 2 && is_quote(title.front()) && title.front() == title.back()) {
    title = title.substr(1, title.size() - 2);
  }
  if (title.ends_with('.')) title.remove_suffix(1);
  title = text::trim_unicode(title);
  if (title.empty()) return std::nullopt;
  if (text::char_count(title) <= kTitleMaxChars) return std::string(title);
  auto head = text::char_prefix(title, kTitleMaxChars);
  if (const auto blank = head.rfind(' '); blank != std::string_view::npos) head = head.substr(0, blank);
  return std::string(head) + "...";
}

runtime::Task<CommandResult<Null>> download_llama_server(AppHandlePtr app, std::optional<bool> force,
                                                         summarization::binary::ReleaseSource source) {
  auto cache = app->app_cache_dir();
  if (!cache) co_return reject_shell(cache.error());
  auto dir = models::manager::models_dir(*cache);
  auto installing = force.value_or(false)
                        ? summarization::binary::reinstall_llama_server(app, std::move(dir), std::move(source))
                        : summarization::binary::ensure_llama_server(app, std::move(dir), std::move(source));
  auto outcome = co_await std::move(installing);
  if (!outcome) co_return reject(std::move(outcome).error());
  co_return Null{};
}

}  // namespace parlowen::commands::summary
