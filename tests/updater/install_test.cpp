// The updater over loopback HTTPS: the feed, the download with its progress, the signature
// checks and the installation over a program file.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "http/client.h"
#include "runtime.h"
#include "support/https_server.h"
#include "support/signing.h"
#include "support/temp_dir.h"
#include "updater/minisign.h"
#include "updater/service.h"
#include "updater/updater.h"

namespace parlowen::test {
namespace {

namespace fs = std::filesystem;
namespace ms = updater::minisign;
using updater::DownloadEvent;
using updater::Update;
using Reply = HttpsServer::Reply;

// The refused installs must leave exactly this text at target(); expect_untouched compares against
// it.
constexpr const char* kOldProgram = "#!/bin/sh\necho old\n";

// Looks at one level only, hidden names included. A directory iterator gives entries in no fixed
// order, so they are sorted before a comparison with a literal list.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// Takes CAP_DAC_OVERRIDE from this thread while it lives, so a read-only folder stays
// read-only for a test run as root.
class NoOverride {
 public:
  // Capabilities belong to a thread, so the guard must be made and destroyed on the thread that
  // does the file work.
  NoOverride() {
    syscall(SYS_capget, &header_, saved_);
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    // Only the effective set is lowered. The permitted set keeps the bit, which is what lets the
    // destructor raise it again. CAP_DAC_OVERRIDE is 1, so the mask clears the value 2 in the
    // first word.
    lowered[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
    syscall(SYS_capset, &header_, lowered);
  }
  ~NoOverride() { syscall(SYS_capset, &header_, saved_); }
  NoOverride(const NoOverride&) = delete;
  NoOverride& operator=(const NoOverride&) = delete;

 private:
  // Pid 0 means the calling thread.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 splits each 64-bit capability set over two 32-bit structs, so capget fills two
  // elements.
  __user_cap_data_struct saved_[2]{};
};

// The two signing keys are made once for the suite and shared. The server, the folder and the
// recorded events are new for each test, since GoogleTest builds a fixture object per test.
class Updater : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys = new TempDir();
    key = new MinisignKey(MinisignKey::generate(keys->path(), "release"));
    other = new MinisignKey(MinisignKey::generate(keys->path(), "other"));
  }
  static void TearDownTestSuite() {
    delete other;
    delete key;
    delete keys;
  }

  // Clients take the test server's certificate only through this process-wide default, so it has
  // to be set before the first request of a test.
  void SetUp() override {
    http::set_default_ca_bundle(server.ca_file());
    create_file(target(), kOldProgram);
    // The installing test expects this mode on the new program as well.
    fs::permissions(target(), fs::perms(0755));
  }
  void TearDown() override {
    // Runs before the members are destroyed, so a folder left at 0555 can be written again by the
    // time `dir` goes.
    fs::permissions(dir / "app", fs::perms::owner_all);
    http::set_default_ca_bundle(std::nullopt);
  }

  fs::path target() const { return dir / "app" / "parlowen"; }

  // Serves `archive` at /update.tar.gz; the update names it with `signature` (a file's text).
  Update serve(const fs::path& archive, const std::string& signature, Reply reply = {}) {
    // Whatever body the caller put into `reply` is replaced. The other fields, such as
    // send_length, stay as given.
    reply.body = file_text(archive);
    // Exactly 64 KiB becomes 16 KiB, even if a caller chose it; other sizes pass unchanged.
    if (reply.piece == 64 * 1024) reply.piece = 16 * 1024;
    // Each call takes over the same path, so an Update from an earlier call would now download the
    // later archive. Serve and install in turn.
    server.route("/update.tar.gz", reply);
    return Update{"1.6.0", std::nullopt, std::nullopt, server.url("/update.tar.gz"), base64_text(signature)};
  }

  // A good archive holding `content` as parlowen, signed by the release key.
  fs::path good_archive(const std::string& content, const std::string& name = "good.tar.gz") {
    // Callers sign the returned path themselves. A second archive in the same test needs another
    // `name`, or it lands on the first one's path.
    const auto archive = dir / name;
    make_archive(archive, "parlowen", content);
    return archive;
  }

  // Calls the installer directly, without a Runtime. The read-only folder case relies on this,
  // because NoOverride lowers the capability of the calling thread only.
  Expected<void> install(const Update& update, const std::string& setting) {
    events.clear();
    return updater::download_and_install_now(update, setting, target(), [this](const DownloadEvent& e) {
      events.push_back(e);
      if (e.kind == DownloadEvent::Kind::Finished) at_finished = file_text(target());
    });
  }

  // Checks the folder's listing as well as the program's text, so a temporary file or folder left
  // beside the program also fails the test.
  void expect_untouched(const std::string& context) {
    EXPECT_EQ(file_text(target()), kOldProgram) << context;
    EXPECT_EQ(names_in(dir / "app"), std::vector<std::string>{"parlowen"}) << context;
  }

  static TempDir* keys;
  static MinisignKey* key;
  static MinisignKey* other;
  HttpsServer server;
  TempDir dir;
  std::vector<DownloadEvent> events;
  // The text of target() at the moment Finished was reported, which shows whether the event came
  // before or after the replacement.
  std::string at_finished;
};

TempDir* Updater::keys = nullptr;
MinisignKey* Updater::key = nullptr;
MinisignKey* Updater::other = nullptr;

TEST_F(Updater, InstallsOverTheProgramReportingProgressInOrder) {
  // Incompressible, so the archive comes in many pieces.
  std::mt19937 random(11);
  std::string content(600'000, '\0');
  // The cast keeps the low eight bits of each 32-bit number. With the fixed seed, every run gets
  // the same content.
  for (auto& c : content) c = static_cast<char>(random());
  const auto archive = good_archive(content);
  runtime::Runtime rt{2, 1};
  // With a length (the "ED" form, hashed as it streams), then without (the "Ed" form, over the
  // mapped file), through the task the shell awaits.
  for (const bool with_length : {true, false}) {
    SCOPED_TRACE(with_length ? "with Content-Length" : "without Content-Length");
    // The first pass leaves the new program here. Without the old one put back, at_finished could
    // not show the order of events in the second pass.
    create_file(target(), kOldProgram);
    // What a killed install leaves goes with the next one.
    create_file(dir / "app" / ".parlowen-update-killed.tar.gz", "partial");
    // A folder with another inside it, next to the plain file above: the cleanup has to cope with
    // both kinds and remove the folder recursively. The listing at the end of the pass checks
    // this.
    fs::create_directories(dir / "app" / ".parlowen-update-killed" / "sub");
    Reply reply;
    reply.send_length = with_length;
    // The second argument picks the signature form: false gives "ED" in the pass with a length,
    // true gives "Ed" in the other.
    const auto update = serve(archive, key->sign(archive, !with_length), reply);
    events.clear();
    // The lambda uses this fixture and fills `events`. Both outlive the task, because block_on
    // returns only with its result.
    auto done =
        rt.block_on(updater::download_and_install(update, key->setting(), target(), [this](const DownloadEvent& e) {
          events.push_back(e);
          if (e.kind == DownloadEvent::Kind::Finished) at_finished = file_text(target());
        }));
    ASSERT_TRUE(done) << done.error();

    // Progress counts the bytes of the compressed archive, not those of the program inside.
    const auto size = fs::file_size(archive);
    // Must stop the test on failure: front(), back() and events[1] below need these elements to
    // exist.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().kind, DownloadEvent::Kind::Started);
    EXPECT_EQ(events.front().content_length, with_length ? std::optional<std::uint64_t>(size) : std::nullopt);
    EXPECT_EQ(events.back().kind, DownloadEvent::Kind::Finished);
    std::uint64_t sum = 0;
    // Skips Started at the front and Finished at the back. With five events, i takes 1, 2 and 3.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i].kind, DownloadEvent::Kind::Progress);
      sum += events[i].chunk_length;
    }
    // Holds only if each chunk_length is the size since the previous event and not a running
    // total.
    EXPECT_EQ(sum, size);
    // The first piece, then at the rate of every download, then the rest at the end.
    EXPECT_GE(events.size(), 4u) << "the body came in pieces";
    // A first piece as large as the archive would mean the whole body was reported at once.
    EXPECT_LT(events[1].chunk_length, size);
    // Finished came while the old program was still in place.
    EXPECT_EQ(at_finished, kOldProgram);
    EXPECT_EQ(file_text(target()), content);
    // The mask drops the set-id and sticky bits, so only the nine rwx bits are compared.
    EXPECT_EQ(fs::status(target()).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(names_in(dir / "app"), std::vector<std::string>{"parlowen"});
  }
  // Comparing dumped text fixes the key order too: nlohmann's default json sorts keys and would
  // put "data" before "event". An unknown length stays as an explicit null, while Finished has no
  // "data" at all.
  EXPECT_EQ(updater::to_json(DownloadEvent{DownloadEvent::Kind::Started, 42, 0}).dump(),
            R"({"event":"Started","data":{"contentLength":42}})");
  EXPECT_EQ(updater::to_json(DownloadEvent{DownloadEvent::Kind::Started, std::nullopt, 0}).dump(),
            R"({"event":"Started","data":{"contentLength":null}})");
  EXPECT_EQ(updater::to_json(DownloadEvent{DownloadEvent::Kind::Progress, std::nullopt, 7}).dump(),
            R"({"event":"Progress","data":{"chunkLength":7}})");
  EXPECT_EQ(updater::to_json(DownloadEvent{DownloadEvent::Kind::Finished, std::nullopt, 0}).dump(),
            R"({"event":"Finished"})");
}

// The signature line of a signature file, with its bytes changed by `edit`.
std::string with_signature_line(const std::string& file, const std::function<void(std::string&)>& edit) {
  // Finds the second line without its newline. For "c\nAB\nrest", first is 2 and second is 4, so
  // "AB" is decoded and the tail "\nrest" goes back unchanged. The file needs at least two
  // newlines.
  const auto first = file.find('\n') + 1;
  const auto second = file.find('\n', first);
  auto raw = ms::unbase64(file.substr(first, second - first)).value();
  // `edit` sees the decoded bytes, which begin with the two algorithm letters; the result is
  // encoded again, so the line stays valid base64.
  edit(raw);
  return file.substr(0, first) + base64_text(raw) + file.substr(second);
}

TEST_F(Updater, RefusesWhatIsNotSignedOrNotOneProgramFile) {
  const std::string content = "#!/bin/sh\necho new\n";
  const auto archive = good_archive(content);
  const auto good_signature = key->sign(archive);
  // The impostor carries the release key's id over a different secret key. It gets past the
  // comparison of ids and can be refused only by the signature check itself, unlike `other`, whose
  // id already differs.
  const auto key_id = ms::parse_public_key(file_text(key->public_file)).value().key_id;
  auto impostor = SodiumKey::generate();
  impostor.key_id = key_id;

  struct Case {
    const char* name;
    // Run inside the loop, not while the table is built: the cases share one server path, and one
    // of them changes the folder's mode.
    std::function<std::pair<Update, std::string>()> prepare;  // the update and the key setting
    // Only the beginning of the error is compared, so text that varies, such as a key id, may
    // follow.
    std::string reason;
  };
  // The signature is good here, so a refusal must come from looking into the archive. The file
  // name uses a hash because members such as "../parlowen" contain slashes.
  auto signed_archive = [&](const std::string& member, const std::string& link = {}) {
    const auto a = dir / (std::string("member-") + std::to_string(std::hash<std::string>{}(member + link)) + ".tar.gz");
    make_archive(a, member, content, link);
    return std::pair{serve(a, key->sign(a)), key->setting()};
  };
  const std::vector<Case> cases = {
      {"one flipped byte",
       [&] {
         auto bytes = file_text(archive);
         // XOR with 1 changes the byte whatever its value, which writing a fixed byte would not
         // guarantee.
         bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
         create_file(dir / "flipped.tar.gz", bytes);
         return std::pair{serve(dir / "flipped.tar.gz", good_signature), key->setting()};
       },
       "the update's signature is not valid: the signature does not match the file"},
      {"another key",
       [&] {
         return std::pair{serve(archive, other->sign(archive)), key->setting()};
       },
       "the update is signed with key "},
      {"an edited trusted comment",
       [&] {
         auto sig = good_signature;
         // The leading newline keeps the search from matching inside "untrusted comment: " on the
         // first line. The pattern is 18 characters long, so `at` is where the comment's own text
         // starts. The file's signature is left intact and only the one over the comment breaks.
         const auto at = sig.find("\ntrusted comment: ") + 18;
         sig.insert(at, "x");
         return std::pair{serve(archive, sig), key->setting()};
       },
       "the update's signature is not valid: the trusted comment's signature does not verify"},
      {"a truncated signature",
       [&] {
         auto u = serve(archive, good_signature);
         // Cuts to about half, at a multiple of four, so the rest still decodes as base64 and the
         // failure comes from the signature file's structure. A length of 420 becomes 420 / 8 * 4
         // = 208.
         u.signature.resize(u.signature.size() / 8 * 4);
         return std::pair{u, key->setting()};
       },
       "the signature is not a minisign signature file"},
      {"a signature that is not base64",
       [&] {
         auto u = serve(archive, good_signature);
         u.signature = "not base64!";
         return std::pair{u, key->setting()};
       },
       "the signature is not valid base64"},
      {"an unknown algorithm pair",
       [&] {
         // Turns "ED" into "EX".
         return std::pair{serve(archive, with_signature_line(good_signature, [](std::string& raw) { raw[1] = 'X'; })),
                          key->setting()};
       },
       "unsupported signature algorithm \"EX\""},
      {"a malformed key setting",
       [&] {
         // The outer base64 is valid and so is the two-line layout; the spaces in the second line
         // are what fails to decode.
         return std::pair{serve(archive, good_signature), base64_text("untrusted comment: x\nnot a key\n")};
       },
       "the updater key is malformed: its key line is not valid base64"},
      {"the key's id with another secret key",
       [&] {
         return std::pair{serve(archive, impostor.sign(file_text(archive), ms::Form::Prehashed)), key->setting()};
       },
       "the update's signature is not valid: the signature does not match the file"},
      {"a link in place of the program", [&] { return signed_archive("parlowen", "/bin/sh"); },
       "the update archive's parlowen is not a regular file"},
      {"an absolute name", [&] { return signed_archive("/parlowen"); },
       "the update archive may hold only the file parlowen, not \"/parlowen\""},
      {"a name with ..", [&] { return signed_archive("../parlowen"); },
       "the update archive may hold only the file parlowen, not \"../parlowen\""},
      {"no program", [&] { return signed_archive(""); }, "the update archive does not hold parlowen"},
      {"a read-only folder",
       [&] {
         // Archive and signature are both good, so writing is the one step that can fail.
         fs::permissions(dir / "app", fs::perms(0555));
         return std::pair{serve(archive, good_signature), key->setting()};
       },
       "cannot write the update into " + (dir / "app").string() + ": Permission denied"},
  };
  for (const auto& c : cases) {
    auto [update, setting] = c.prepare();
    Expected<void> outcome;
    {
      // The scope covers the install alone. Preparing the case and checking the result run with
      // the thread's usual capabilities, which is why `outcome` is declared outside.
      NoOverride as_a_user;
      outcome = install(update, setting);
    }
    // Comes before the assertions, since a failing ASSERT leaves the test at once. It reopens the
    // folder after each case, not only after the read-only one.
    fs::permissions(dir / "app", fs::perms::owner_all);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_TRUE(outcome.error().starts_with(c.reason)) << c.name << ": " << outcome.error();
    expect_untouched(c.name);
  }
}

TEST_F(Updater, ChecksTheFeed) {
  const auto installed = semver::parse("1.5.1").value();
  // `platform` names the main entry, so another name leaves this machine without one. The riscv64
  // entry is always present with a different address, so picking the wrong entry shows up in the
  // url check.
  auto feed = [](const std::string& version, std::optional<std::string> notes, const char* platform = "linux-x86_64") {
    nlohmann::json j{{"version", version}, {"pub_date", "2026-12-17T02:00:00Z"}};
    if (notes) j["notes"] = *notes;
    j["platforms"][platform] = {{"url", "https://example.org/u.tar.gz"}, {"signature", "c2ln"}};
    j["platforms"]["linux-riscv64"] = {{"url", "https://example.org/r.tar.gz"}, {"signature", "eA"}};
    return j.dump();
  };
  // The table and its expected texts name this platform outright, so on another one the test stops
  // here.
  ASSERT_EQ(updater::current_platform(), "linux-x86_64");
  struct Case {
    const char* name;
    Reply reply;
    // Empty together with an empty `failure` means that the check succeeds and finds nothing to
    // install.
    std::optional<std::string> version;  // the update found
    std::optional<std::string> body;
    std::string failure;  // when not empty: the failure's beginning
  };
  // Versions are compared with the installed 1.5.1: 1.6.0-rc.1 ranks below 1.6.0 but still above
  // it, so it counts as an update, while "1.6" lacks its patch number and is an error. A 204 is a
  // success without an update; a 404 is a failure.
  const Case cases[] = {
      {"newer with notes", Reply::with(200, feed("1.6.0", "# New\n- faster")), "1.6.0", "# New\n- faster", ""},
      {"newer without notes", Reply::with(200, feed("1.5.2", std::nullopt)), "1.5.2", std::nullopt, ""},
      {"the same version", Reply::with(200, feed("1.5.1", "x")), std::nullopt, std::nullopt, ""},
      {"an older version", Reply::with(200, feed("1.4.9", "x")), std::nullopt, std::nullopt, ""},
      {"a pre-release of a newer version", Reply::with(200, feed("1.6.0-rc.1", std::nullopt)), "1.6.0-rc.1",
       std::nullopt, ""},
      {"no content", Reply::with(204, ""), std::nullopt, std::nullopt, ""},
      {"not found", Reply::with(404, "nothing here"), std::nullopt, std::nullopt,
       "the release feed answered 404 Not Found"},
      {"a malformed version", Reply::with(200, feed("1.6", "x")), std::nullopt, std::nullopt,
       "the release feed version \"1.6\" is not a semantic version"},
      {"an unparsable body", Reply::with(200, "{\"version\": \"1.6.0\","), std::nullopt, std::nullopt,
       "the release feed is not JSON"},
      {"no entry for this platform", Reply::with(200, feed("1.6.0", "x", "linux-aarch64")), std::nullopt, std::nullopt,
       "the release feed has no entry for linux-x86_64"},
  };
  const updater::Settings settings{{server.url("/updates/latest.json")}, key->setting()};
  for (const auto& c : cases) {
    server.route("/updates/latest.json", c.reply);
    auto found = updater::check_now(settings, installed);
    if (!c.failure.empty()) {
      ASSERT_FALSE(found) << c.name;
      EXPECT_TRUE(found.error().starts_with(c.failure)) << c.name << ": " << found.error();
      continue;
    }
    ASSERT_TRUE(found) << c.name << ": " << found.error();
    // The result has two layers: an error or a success, and within a success an update or none.
    ASSERT_EQ(found->has_value(), c.version.has_value()) << c.name;
    if (!c.version) continue;
    const auto& u = **found;
    EXPECT_EQ(u.version, *c.version) << c.name;
    EXPECT_EQ(u.body, c.body) << c.name;
    EXPECT_EQ(u.date, "2026-12-17T02:00:00Z") << c.name;
    EXPECT_EQ(u.url, "https://example.org/u.tar.gz") << c.name;
    EXPECT_EQ(u.signature, "c2ln") << c.name;
  }
  // The address and the signature are left out of this JSON, and a missing body appears as null.
  EXPECT_EQ(updater::to_json(Update{"1.6.0", std::nullopt, "d", "u", "s"}).dump(),
            R"({"version":"1.6.0","body":null,"date":"d"})");
}

TEST_F(Updater, OnlyHttpsFeedsAndFilesIncludingRedirects) {
  // Serves both files properly over plain HTTP, so a refusal cannot come from a missing page, and
  // its hit counts reveal any request that got through.
  HttpsServer plain(HttpsServer::Scheme::Http);
  const auto archive = good_archive("#!/bin/sh\n");
  plain.route("/updates/latest.json", Reply::with(200, "{}"));
  plain.route("/update.tar.gz", Reply::with(200, file_text(archive)));
  server.route("/moved.json", Reply::with(302, "", {{"Location", plain.url("/updates/latest.json")}}));
  server.route("/moved.tar.gz", Reply::with(302, "", {{"Location", plain.url("/update.tar.gz")}}));
  const auto installed = semver::parse("1.5.1").value();

  auto by_http = updater::check_now({{plain.url("/updates/latest.json")}, ""}, installed);
  ASSERT_FALSE(by_http);
  EXPECT_EQ(by_http.error(), "the release feed's address is not https: " + plain.url("/updates/latest.json"));
  // Only the fact of failure is asserted for the redirects; their error texts are printed if the
  // hit count below is wrong.
  auto redirected = updater::check_now({{server.url("/moved.json")}, ""}, installed);
  ASSERT_FALSE(redirected);

  const auto signature = base64_text(key->sign(archive));
  auto file_by_http = install(Update{"1.6.0", {}, {}, plain.url("/update.tar.gz"), signature}, key->setting());
  ASSERT_FALSE(file_by_http);
  EXPECT_EQ(file_by_http.error(), "the update's address is not https: " + plain.url("/update.tar.gz"));
  auto file_redirected = install(Update{"1.6.0", {}, {}, server.url("/moved.tar.gz"), signature}, key->setting());
  ASSERT_FALSE(file_redirected);
  // install() clears the list at its start, so this speaks of the redirected download: it must
  // fail before Started is reported.
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(plain.hits("/updates/latest.json") + plain.hits("/update.tar.gz"), 0u)
      << redirected.error() << " / " << file_redirected.error();
  expect_untouched("https only");
}

TEST_F(Updater, TheShellsOperationsInstallTheUpdateOfTheLatestCheck) {
  const std::string content = "#!/bin/sh\necho 1.6.0\n";
  const auto archive = good_archive(content);
  const auto update = serve(archive, key->sign(archive));
  // Every version points to the same signed archive. There is no pub_date, which is why the check
  // further down expects a null date.
  auto feed_of = [&](const std::string& version) {
    nlohmann::json j{{"version", version}, {"notes", "notes"}};
    j["platforms"][std::string(updater::current_platform())] = {{"url", update.url}, {"signature", update.signature}};
    return Reply::with(200, j.dump());
  };
  runtime::Runtime rt{2, 1};
  updater::Service service(updater::Settings{{server.url("/updates/latest.json")}, key->setting()},
                           semver::parse("1.5.1").value(), target());
  auto install_found = [&] {
    events.clear();
    return rt.block_on(service.download_and_install([this](const DownloadEvent& e) { events.push_back(e); }));
  };

  const std::string none = "no update to install: the latest check found none";
  // Before any check, the answer is the same as after a check that found nothing.
  EXPECT_EQ(install_found(), std::unexpected(none));
  server.route("/updates/latest.json", feed_of("1.5.1"));
  // JSON null is the successful answer for "no update"; a failed check would give an unexpected
  // value instead.
  EXPECT_EQ(rt.block_on(service.check()), nlohmann::ordered_json(nullptr));
  EXPECT_EQ(install_found(), std::unexpected(none));
  expect_untouched("before an update was found");

  server.route("/updates/latest.json", feed_of("1.6.0"));
  // This check is what gives the service an update to install; the next call passes no version or
  // address of its own.
  EXPECT_EQ(rt.block_on(service.check()),
            (nlohmann::ordered_json{{"version", "1.6.0"}, {"body", "notes"}, {"date", nullptr}}));
  EXPECT_EQ(install_found(), nlohmann::ordered_json(nullptr));
  EXPECT_EQ(file_text(target()), content);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, DownloadEvent::Kind::Finished);

  // The settings may be an error instead of a value. The service can still be built with it, and
  // check() hands that error back word for word.
  updater::Service unset(std::unexpected(std::string("the updater has no endpoint")), semver::parse("1.5.1").value(),
                         target());
  EXPECT_EQ(rt.block_on(unset.check()), std::unexpected(std::string("the updater has no endpoint")));
}

}  // namespace
}  // namespace parlowen::test
