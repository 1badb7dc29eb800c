/*
 * Asks the release feeds for an update and installs one over the program file. A check tries the
 * endpoints in order until one answers. An install reads key and signature, downloads the archive
 * beside the target, verifies it, unpacks it and puts the program in place as its last step, so a
 * failure earlier leaves the target untouched. The two coroutines run the blocking versions on a
 * thread and turn standard exceptions into error texts.
 */
#include "updater/updater.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <system_error>
#include <utility>

#include "archive.h"
#include "files.h"
#include "http/client.h"
#include "http/download.h"
#include "logging.h"
#include "updater/minisign.h"

namespace parlowen::updater {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "parlowen_lib::updater";
// Shared by the names Scratch creates and the sweep for leftovers, so files of an interrupted
// install are recognised later. Changing it would strand those written under the old prefix.
constexpr const char* kTempPrefix = ".parlowen-update-";

std::string os_text(int err) { return std::error_code(err, std::system_category()).message(); }

bool is_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  return true;
}

// The client's failure in the updater's words; `what` names the file ("the update").
std::string failure_text(const http::Failure& f, std::string_view what) {
  // The two limits whose message would mislead get wording of their own; the other limits say the
  // download was stopped, and a failure without a limit falls to the general text below.
  switch (f.limit) {
    case http::Failure::Limit::NotHttps:
      return std::string(what) + "'s address is not https: " + f.url;
    case http::Failure::Limit::Total:
      return std::string(what) + " did not arrive in time: " + f.message;
    case http::Failure::Limit::Stall:
    case http::Failure::Limit::LowSpeed:
    case http::Failure::Limit::TooLarge:
      return "the download of " + std::string(what) + " stopped: " + f.message;
    case http::Failure::Limit::None:
      break;
  }
  return "the download of " + std::string(what) + " failed: " + f.message;
}

// Everything this install writes beside the target, removed when it goes.
class Scratch {
 public:
  // `dir` is the target's own directory, which keeps the new program on the same filesystem, where
  // a rename can replace the old file in one step.
  explicit Scratch(fs::path dir) : dir_(std::move(dir)) {}
  // A copy would remove the files when it goes, while the original still uses them.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    // Errors are dropped because a destructor has no one to report them to; what stays behind
    // carries the prefix and is swept by the next install. An empty path means that item was not
    // created.
    std::error_code ignored;
    if (!archive_.empty()) fs::remove(archive_, ignored);
    if (!unpacked_.empty()) fs::remove_all(unpacked_, ignored);
  }

  // A name of its own for the archive, which the download then fills.
  Expected<void> create_archive() {
    std::string name = (dir_ / kTempPrefix).string() + "XXXXXX.tar.gz";
    // mkostemps replaces the six X in place, so `name` holds the real path afterwards. The 7 is
    // the length of ".tar.gz", the suffix that follows them.
    const files::Fd fd(::mkostemps(name.data(), 7, O_CLOEXEC));
    if (!fd) return std::unexpected("cannot write the update into " + dir_.string() + ": " + os_text(errno));
    // Set only once the file exists, so the destructor does not touch a path this object did not
    // create.
    archive_ = name;
    return {};
  }

  Expected<fs::path> create_unpack_dir() {
    // mkdtemp also writes the chosen name into the buffer, and creates the directory with access
    // for its owner only.
    std::string name = (dir_ / kTempPrefix).string() + "XXXXXX";
    if (!::mkdtemp(name.data())) return std::unexpected("cannot unpack the update: " + os_text(errno));
    unpacked_ = name;
    return unpacked_;
  }

  const fs::path& archive() const { return archive_; }

 private:
  fs::path dir_;
  fs::path archive_;
  fs::path unpacked_;
};

// Goes by the name prefix alone, so it must not run while another install is working in the same
// directory. A directory that cannot be read ends the loop without an error.
void remove_leftovers_in(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(kTempPrefix)) continue;
    // Separate from `ec`, which controls the loop: an entry that cannot be removed is skipped and
    // the rest are still tried.
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

// The whole file, mapped read-only, for the signature over the file itself.
Expected<void> verify_mapped(const fs::path& file, const minisign::PublicKey& key, const minisign::Signature& sig) {
  const files::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected("cannot read the update: " + os_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected("cannot read the update: " + os_text(errno));
  const auto size = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file is verified as an empty message.
  if (size == 0) return minisign::verify(key, sig, {});
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (map == MAP_FAILED) return std::unexpected("cannot read the update: " + os_text(errno));
  // The map must stay until verify returns, since it reads the file's bytes straight from it.
  auto verified = minisign::verify(key, sig, {static_cast<const unsigned char*>(map), size});
  ::munmap(map, size);
  return verified;
}

// The archive's one member, unpacked into `dir`, checked to be the regular file parlowen.
Expected<fs::path> unpack(const fs::path& archive_file, const fs::path& dir, std::uint64_t max_bytes) {
  // The size limit is applied here and not in the extraction below, so the listing has to come
  // first. It also lets the member checks finish before anything is written.
  auto members = archive::list(archive_file, max_bytes);
  if (!members) {
    return std::unexpected(
        (members.error().too_large ? "cannot unpack the update archive: " : "cannot read the update archive: ") +
        members.error().message);
  }
  // Names are checked over the whole list before kinds, so a foreign member is reported by name
  // even when parlowen has a wrong kind too.
  for (const auto& m : *members) {
    if (m.name != kMemberName) {
      return std::unexpected("the update archive may hold only the file parlowen, not \"" + m.name + "\"");
    }
  }
  for (const auto& m : *members) {
    if (m.kind == archive::Kind::Sparse)
      return std::unexpected(std::string("the update archive's parlowen is a sparse file"));
    if (m.kind == archive::Kind::HardLink)
      return std::unexpected(std::string("the update archive's parlowen is a hard link"));
    if (m.kind != archive::Kind::File) {
      return std::unexpected(std::string("the update archive's parlowen is not a regular file"));
    }
  }
  // An empty list passes both loops and is caught here, as are two members that are both called
  // parlowen.
  if (members->size() != 1) {
    return std::unexpected(members->empty() ? std::string("the update archive does not hold parlowen")
                                            : std::string("the update archive holds parlowen more than once"));
  }
  if (auto unpacked = archive::extract(archive_file, dir); !unpacked) {
    return std::unexpected("cannot unpack the update archive: " + unpacked.error().message);
  }
  // The checks above judged the listing; this one compares it with what actually landed in the
  // directory.
  if (auto other = archive::unlisted_entry(dir, *members)) {
    return std::unexpected("cannot unpack the update archive: it unpacked what it does not list: " + other->string());
  }
  const auto file = dir / kMemberName;
  std::error_code ec;
  // symlink_status does not follow a link, so a symbolic link under the expected name is seen as a
  // link and refused.
  const auto st = fs::symlink_status(file, ec);
  if (ec || !fs::exists(st)) return std::unexpected(std::string("the update archive does not hold parlowen"));
  if (!fs::is_regular_file(st))
    return std::unexpected(std::string("the update archive's parlowen is not a regular file"));
  return file;
}

// An empty callback means nobody is listening.
void tell(const EventCallback& on_event, const DownloadEvent& event) {
  if (!on_event) return;
  try {
    on_event(event);
  } catch (...) {
    // A failing listener does not end the download.
  }
}

// A download's failure in the updater's words.
std::string failure_text(const http::DownloadFailure& f, const fs::path& dir) {
  using Kind = http::DownloadFailure::Kind;
  switch (f.kind) {
    case Kind::Client:
      return "cannot create the HTTP client: " + f.text;
    case Kind::Status:
      return "the download answered " + http::status_text(f.status);
    case Kind::NoRoom:
      return "not enough space for the update in " + dir.string() + ": " + f.text;
    case Kind::File:
      return "cannot write the update: " + f.error.message();
    case Kind::Short:
      return "the download ended after " + std::to_string(f.bytes) + " of " + std::to_string(f.announced) + " bytes";
    case Kind::Transfer:
      // The transfer's own failure already has its wording in the other failure_text, used below.
      break;
  }
  return failure_text(f.transfer, "the update");
}

Expected<std::optional<Update>> ask(http::Client& client, const std::string& endpoint, const semver::Version& installed,
                                    std::stop_token stop, std::uint64_t max_bytes) {
  if (!is_https(endpoint)) return std::unexpected("the release feed's address is not https: " + endpoint);
  std::string body;
  // Holds the reason when a callback below ends the transfer by returning false. It is looked at
  // before the client's own result, which could only describe the transfer as cut short.
  std::optional<std::string> refused;
  const auto too_large = "the release feed is larger than " + http::size_text(max_bytes);
  auto on_head = [&](const http::Head& head) {
    if (head.status != 200 && head.status != 204) {
      refused = "the release feed answered " + http::status_text(head.status);
      return false;
    }
    // Refuses by the announced length before any of the body is kept; on_data enforces the same
    // limit on the bytes that arrive, for answers that announce no length or a wrong one.
    if (head.content_length && *head.content_length > max_bytes) {
      refused = too_large;
      return false;
    }
    return true;
  };
  auto on_data = [&](std::string_view piece) {
    // Checked before appending, so the body does not exceed the limit: with a limit of 1000 and
    // 900 held, a piece of 100 is taken and one of 101 is refused.
    if (body.size() + piece.size() > max_bytes) {
      refused = too_large;
      return false;
    }
    body.append(piece);
    return true;
  };
  auto sent = client.send(http::Request{"GET", endpoint, {}, std::nullopt, std::move(stop)}, on_head, on_data);
  if (refused) return std::unexpected(*refused);
  if (!sent) return std::unexpected(failure_text(sent.error(), "the release feed"));
  // 204 means there is no update and brings no body, which judge_feed would reject as invalid
  // JSON.
  if (sent->status == 204) return std::optional<Update>();
  return judge_feed(body, installed);
}

}  // namespace

// The text a release's signature must carry, such as "parlowen 1.6.0 linux-x86_64". The installer
// compares it exactly, so a change here must be matched where releases are signed.
std::string trusted_comment(std::string_view version, std::string_view platform) {
  return "parlowen " + std::string(version) + " " + std::string(platform);
}

void remove_leftovers(const fs::path& program_file) {
  // A bare file name has an empty parent path, which cannot be opened as a directory; "." stands
  // for it.
  remove_leftovers_in(program_file.parent_path().empty() ? fs::path(".") : program_file.parent_path());
}

// Once another file is renamed over the running program, Linux reports this link with " (deleted)"
// appended and it no longer resolves. The empty path returned on failure makes Service refuse to
// install.
fs::path resolve_program_file() {
  std::error_code ec;
  auto file = fs::canonical("/proc/self/exe", ec);
  return ec ? fs::path() : file;
}

Expected<Settings> settings_from(const nlohmann::json& updater) {
  Settings settings;
  if (!updater.is_object()) return std::unexpected(std::string("the updater has no settings"));
  if (auto it = updater.find("endpoints"); it != updater.end() && it->is_array()) {
    // Entries that are not strings are skipped; only a list with no usable entry is an error.
    for (const auto& e : *it) {
      if (e.is_string()) settings.endpoints.push_back(e.get<std::string>());
    }
  }
  // A missing key is not reported here, because a check does not use it; an install decodes it
  // before fetching anything.
  if (auto it = updater.find("pubkey"); it != updater.end() && it->is_string())
    settings.pubkey = it->get<std::string>();
  if (settings.endpoints.empty()) return std::unexpected(std::string("the updater has no endpoint"));
  return settings;
}

// An unknown length is written as null, and Finished has no "data" member. A progress of 6144
// bytes becomes {"event":"Progress","data":{"chunkLength":6144}}.
nlohmann::ordered_json to_json(const DownloadEvent& event) {
  nlohmann::ordered_json j;
  switch (event.kind) {
    case DownloadEvent::Kind::Started:
      j["event"] = "Started";
      j["data"] = {{"contentLength", event.content_length ? nlohmann::ordered_json(*event.content_length)
                                                          : nlohmann::ordered_json(nullptr)}};
      break;
    case DownloadEvent::Kind::Progress:
      j["event"] = "Progress";
      j["data"] = {{"chunkLength", event.chunk_length}};
      break;
    case DownloadEvent::Kind::Finished:
      j["event"] = "Finished";
      break;
  }
  return j;
}

Expected<std::optional<Update>> check_now(const Settings& settings, const semver::Version& installed,
                                          std::stop_token stop, Limits limits) {
  http::Config config;
  config.stall_limit = limits.stall;
  config.total_limit = limits.feed_time;
  auto client = http::Client::create(std::move(config));
  if (!client) return std::unexpected("cannot create the HTTP client: " + client.error());
  // The answer when the list is empty; otherwise each attempt overwrites it, so after a complete
  // failure the last endpoint's error is returned.
  Expected<std::optional<Update>> answer = std::unexpected(std::string("the updater has no endpoint"));
  for (const auto& endpoint : settings.endpoints) {
    answer = ask(*client, endpoint, installed, stop, limits.feed_max_bytes);
    // Tests for an error, not for an update: an endpoint that says "no update" also ends the
    // search.
    if (answer) break;
    log::warn(kTarget, "Update check of {} failed: {}", endpoint, answer.error());
  }
  return answer;
}

namespace {

Expected<void> install(const Update& update, const std::string& pubkey, const fs::path& target,
                       const EventCallback& on_event, std::stop_token stop, const Limits& limits) {
  if (!is_https(update.url)) return std::unexpected("the update's address is not https: " + update.url);
  // Key and signature are read before anything is fetched.
  auto key = minisign::decode_public_key(pubkey);
  if (!key) return std::unexpected(key.error());
  auto sig = minisign::decode_signature(update.signature);
  if (!sig) return std::unexpected(sig.error());
  if (auto same = minisign::same_key(*key, *sig); !same) return same;

  const auto dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  // Must run before Scratch creates its files, which carry the same prefix and would be swept away
  // too.
  remove_leftovers_in(dir);
  // From here on, every return removes the archive and the unpack directory.
  Scratch scratch(dir);
  if (auto created = scratch.create_archive(); !created) return created;

  // The download reports running totals while the events carry differences: totals of 4096 and
  // then 10240 are told as 4096 and 6144. A repeated total is not told.
  std::uint64_t reported = 0;
  minisign::Prehash prehash;
  const bool prehashed = sig->form == minisign::Form::Prehashed;
  http::DownloadListener listener{[&](std::optional<std::uint64_t> total) {
                                    tell(on_event, {DownloadEvent::Kind::Started, total, 0});
                                  },
                                  [&](std::uint64_t received, std::optional<std::uint64_t>, bool) {
                                    if (received == reported) return;
                                    tell(on_event, {DownloadEvent::Kind::Progress, std::nullopt, received - reported});
                                    reported = received;
                                  },
                                  [&](std::string_view piece) {
                                    // Hashing while the pieces arrive spares a second reading of
                                    // the archive. A legacy signature covers the file itself, so
                                    // it needs no hash.
                                    if (prehashed) prehash.update(piece);
                                  }};
  log::info(kTarget, "Downloading update {} from {}", update.version, update.url);
  auto got =
      http::download(update.url, scratch.archive(), {limits.archive_max_bytes, limits.stall, limits.low_speed, false},
                     listener, std::move(stop));
  if (!got) return std::unexpected(failure_text(got.error(), dir));
  // Finished tells that the transfer is complete, not that the update is installed: verification
  // and unpacking can still fail after it.
  tell(on_event, {DownloadEvent::Kind::Finished, std::nullopt, 0});

  // Nothing is unpacked before both signatures verify.
  const auto verified =
      prehashed ? minisign::verify(*key, *sig, prehash.finish()) : verify_mapped(scratch.archive(), *key, *sig);
  if (!verified) return std::unexpected("the update's signature is not valid: " + verified.error());
  // The signature binds the release: an older release or another platform's build, signed
  // with the same key, is not this update.
  if (const auto wanted = trusted_comment(update.version); sig->trusted_comment != wanted) {
    return std::unexpected("the update's signature is for \"" + sig->trusted_comment + "\", not for \"" + wanted +
                           "\"");
  }

  auto unpack_dir = scratch.create_unpack_dir();
  if (!unpack_dir) return std::unexpected(unpack_dir.error());
  auto program = unpack(scratch.archive(), *unpack_dir, limits.unpacked_max_bytes);
  if (!program) return std::unexpected(program.error());
  // 0755 makes the new file executable; without that the program could not be started again.
  if (auto placed = files::put_in_place(*program, target, 0755)) {
    return std::unexpected("cannot install the update over " + target.string() + ": " + placed.message());
  }
  log::info(kTarget, "Update {} installed at {}", update.version, target.string());
  return {};
}

}  // namespace

Expected<void> download_and_install_now(const Update& update, const std::string& pubkey, const fs::path& target,
                                        const EventCallback& on_event, std::stop_token stop, Limits limits) {
  // The single exit of install is wrapped here, so each failure it returns is logged once and
  // still reaches the caller.
  auto installed = install(update, pubkey, target, on_event, std::move(stop), limits);
  if (!installed) log::warn(kTarget, "Update {} was not installed: {}", update.version, installed.error());
  return installed;
}

// Settings and version are taken by value and moved into the thread's function, so the work does
// not depend on the caller's objects while the coroutine is suspended.
runtime::Task<Expected<std::optional<Update>>> check(Settings settings, semver::Version installed, Limits limits) {
  Expected<std::optional<Update>> answer;
  try {
    auto checking = runtime::run_on_thread(
        [settings = std::move(settings), installed = std::move(installed), limits](std::stop_token stop) {
          return check_now(settings, installed, std::move(stop), limits);
        });
    answer = co_await std::move(checking);
  } catch (const std::exception& e) {
    // Covers exceptions from starting the work as well as from awaiting it, so callers have one
    // kind of failure to handle.
    answer = std::unexpected(std::string("the update check failed: ") + e.what());
  }
  co_return answer;
}

runtime::Task<Expected<void>> download_and_install(Update update, std::string pubkey, fs::path target,
                                                   EventCallback on_event, Limits limits) {
  // A failure here has left the target as it was: nothing is renamed before the last step.
  Expected<void> answer;
  try {
    // The callback moves to the worker too and is called from there, so a listener must be able to
    // run on that thread.
    auto installing =
        runtime::run_on_thread([update = std::move(update), pubkey = std::move(pubkey), target = std::move(target),
                                on_event = std::move(on_event), limits](std::stop_token stop) {
          return download_and_install_now(update, pubkey, target, on_event, std::move(stop), limits);
        });
    answer = co_await std::move(installing);
  } catch (const std::exception& e) {
    answer = std::unexpected(std::string("the update failed: ") + e.what());
  }
  co_return answer;
}

}  // namespace parlowen::updater
