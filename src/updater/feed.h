#pragma once

// The release feed at https://<release host>/updates/latest.json, a JSON object:
//
//   {
//     "version": "1.6.0",                       a semantic version
//     "notes": "Markdown release notes",        optional
//     "pub_date": "2026-12-17T02:00:00Z",       optional, RFC 3339
//     "platforms": {
//       "linux-x86_64":  {"url": "https://...tar.gz", "signature": "<base64 of the .minisig file>"},
//       "linux-aarch64": {"url": "...", "signature": "..."}
//     }
//   }
//
// "url" names a .tar.gz whose one member is the program file `parlowen`; "signature" is the
// text of its minisign signature file, base64-encoded like the updater key. Other members are
// ignored.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.h"
#include "semver.h"

namespace parlowen::updater {

// What a check found: a version above the installed one, for this machine's platform.
struct Update {
  std::string version;
  std::optional<std::string> body;  // the notes
  std::optional<std::string> date;  // pub_date
  std::string url;
  std::string signature;

  bool operator==(const Update&) const = default;
};

// {"version", "body", "date"}: what a page sees of an update (absent ones null).
nlohmann::ordered_json to_json(const Update& update);

// This machine's key in "platforms": "linux-x86_64" or "linux-aarch64".
std::string_view current_platform();

// Judges a feed's text against the installed version: an update when its version is
// greater, none when it is not; the reason when the text is no feed, its version is no
// semantic version, or it has no entry for `platform`.
Expected<std::optional<Update>> judge_feed(std::string_view text, const semver::Version& installed,
                                           std::string_view platform = current_platform());

}  // namespace parlowen::updater
