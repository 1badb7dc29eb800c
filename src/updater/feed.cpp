/*
 * Turns the text of a release feed into an answer: an update, no update, or the reason the feed
 * cannot be used. The text passes through parsing, the version comparison and the lookup of the
 * platform's entry, and the first check that fails ends the judgement. The resulting Update
 * carries the address and signature the installer needs, while its JSON form leaves those two out.
 */
#include "updater/feed.h"

#include "json_util.h"
#include "record.h"

namespace parlowen::updater {

namespace {

std::unexpected<std::string> bad(std::string why) { return std::unexpected("the release feed " + std::move(why)); }

// A member of another type counts as absent: "notes": 5 gives no notes, and a "url" that is not a
// string fails like a missing one.
std::optional<std::string> optional_text(const nlohmann::json& feed, const char* key) {
  auto it = feed.find(key);
  if (it == feed.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

nlohmann::ordered_json to_json(const Update& update) {
  using record::field;
  return record::write(update, field("version", &Update::version), field("body", &Update::body),
                       field("date", &Update::date));
}

// Fixed when the program is compiled, so it names the build's architecture.
std::string_view current_platform() {
#if defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-x86_64";
#endif
}

Expected<std::optional<Update>> judge_feed(std::string_view text, const semver::Version& installed,
                                           std::string_view platform) {
  auto parsed = json_util::parse_bounded(text);
  if (!parsed) return bad("is not JSON: " + parsed.error());
  const auto& feed = *parsed;
  if (!feed.is_object()) return bad("is not a JSON object");
  auto version_it = feed.find("version");
  if (version_it == feed.end() || !version_it->is_string()) return bad("has no \"version\"");
  // The feed's own spelling is kept for the Update, because the installer builds the expected
  // trusted comment from it and compares that text exactly.
  const auto version_text = version_it->get<std::string>();
  auto version = semver::parse(version_text);
  if (!version) return bad("version \"" + version_text + "\" is not a semantic version: " + version.error());
  // Decided before "platforms" is looked at: with 1.6.0 installed, a feed for 1.6.0 or 1.5.9
  // answers "no update" even if it has no entry for this machine.
  if (semver::compare(*version, installed) <= 0) return std::optional<Update>();

  auto platforms = feed.find("platforms");
  if (platforms == feed.end() || !platforms->is_object()) return bad("has no \"platforms\"");
  auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end()) return bad("has no entry for " + std::string(platform));
  if (!entry->is_object()) return bad("entry for " + std::string(platform) + " is not an object");
  auto url = optional_text(*entry, "url");
  auto signature = optional_text(*entry, "signature");
  if (!url || !signature) return bad("entry for " + std::string(platform) + " needs \"url\" and \"signature\"");
  return std::optional<Update>(Update{version_text, optional_text(feed, "notes"), optional_text(feed, "pub_date"),
                                      std::move(*url), std::move(*signature)});
}

}  // namespace parlowen::updater
