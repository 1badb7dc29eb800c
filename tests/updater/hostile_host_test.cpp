// A hostile host on loopback HTTPS: what it sends for the feed, the update, the engine and the
// models. Each case answers a text that says what happened, leaves the installed program as it
// was and nothing in the folders, and the program goes on.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <sys/statvfs.h>

#include <algorithm>
#include <functional>
#include <random>

#include "commands/model.h"
#include "db/models.h"
#include "http/client.h"
#include "logging.h"
#include "models/downloader.h"
#include "models/manager.h"
#include "process.h"
#include "summarization/binary.h"
#include "support/fake_app.h"
#include "support/https_server.h"
#include "support/log_capture.h"
#include "support/signing.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "text.h"
#include "updater/updater.h"

namespace parlowen::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Reply = HttpsServer::Reply;
using updater::Update;

// The content of the installed program. The tests compare the file with it byte for byte, so a
// replaced or a truncated program shows up alike.
constexpr const char* kOldProgram = "#!/bin/sh\necho 1.5.1\n";
// 1 TiB, far beyond the bounds of 1 or 2 MiB that the cases expect, so the receiving side has to
// end the transfer.
constexpr std::uint64_t kEndless = std::uint64_t{1} << 40;

// The regular files below `dir`, relative to it.
std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  // A missing or unreadable folder ends the loop through `ec` and gives the same empty list as an
  // empty folder. `is_directory` follows links, so a link to a file is listed as well.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory()) found.push_back(it->path().lexically_relative(dir).string());
  }
  // The order of a directory walk is unspecified; sorted names can be compared with a literal
  // list.
  std::ranges::sort(found);
  return found;
}

std::string sha256_of(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return text::hex(md, len);
}

// A fixed seed gives the same bytes on each run. They hardly compress, unlike the runs of zeros
// used for the archives that must be small on the wire and large on disk.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(n, '\0');
  for (auto& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// A tar stream written header by header, for the archives that tar itself never makes.
class Tar {
 public:
  static constexpr std::size_t kBlock = 512;

  // Appends one 512-byte header and nothing else. `size` is merely what the header declares, so a
  // caller can announce a size that differs from the data it adds. `edit` gets the finished fields
  // before the checksum is taken, so a header changed by it still carries a valid sum.
  Tar& header(const std::string& name, char type, std::uint64_t size, const std::string& link = {},
              const std::function<void(std::string&)>& edit = {}) {
    std::string h(kBlock, '\0');
    // Overwrites in place, so the block keeps its 512 bytes. The fields start out as zero bytes,
    // which terminate values shorter than their field.
    auto put = [&](std::size_t at, std::string_view v) { h.replace(at, v.size(), v); };
    put(0, name.substr(0, 100));
    put(100, "0000755");
    put(108, "0000000");
    put(116, "0000000");
    // Eleven octal digits leave the last byte of the 12-byte field as its terminating zero.
    put(124, octal(size, 11));
    put(136, octal(1765936800, 11));
    // The tar checksum is taken with its own field read as eight spaces, so they must be there
    // before the sum and are replaced after it.
    put(148, "        ");
    h[156] = type;
    put(157, link.substr(0, 100));
    // The explicit length keeps the zero byte after "ustar", which a plain literal would lose on
    // conversion to a string.
    put(257, std::string("ustar\0", 6) + "00");
    if (edit) edit(h);
    unsigned sum = 0;
    for (const char c : h) sum += static_cast<unsigned char>(c);
    put(148, octal(sum, 6) + std::string("\0 ", 2));
    bytes_ += h;
    return *this;
  }
  Tar& data(std::string_view d) {
    bytes_ += d;
    // Pads to a whole block. After a header and 100 bytes the stream is 612 long, 612 % 512 is
    // 100, and 412 zeros follow. The outer modulo adds nothing when the data already ends on a
    // block; without it a full empty block would go in.
    bytes_.append((kBlock - bytes_.size() % kBlock) % kBlock, '\0');
    return *this;
  }
  Tar& file(const std::string& name, std::string_view content) {
    header(name, '0', content.size());
    return data(content);
  }
  Tar& symlink(const std::string& name, const std::string& target) { return header(name, '2', 0, target); }
  // An extended header with `records`, in this order, for the member after it.
  Tar& pax(const std::vector<std::pair<std::string, std::string>>& records) {
    std::string body;
    for (const auto& [key, value] : records) {
      const std::string rest = " " + key + "=" + value + "\n";
      // A record begins with its own length, digits included, so the length is searched for. For
      // the mtime record below the rest is 26 bytes: 27 is tried first, but two digits and 26 make
      // 28, so 28 is written.
      std::size_t n = rest.size() + 1;
      while (std::to_string(n).size() + rest.size() != n) ++n;
      body += std::to_string(n) + rest;
    }
    // Type 'x' applies to the next member alone, so `pax` has to come directly before the header
    // it describes.
    header("PaxHeaders/member", 'x', body.size());
    return data(body);
  }
  std::string gzipped() const {
    // With -n gzip stores neither name nor time, so equal streams give equal archives.
    process::Command gzip("gzip", {"-n", "-c"});
    // Two zero blocks mark the end of a tar stream.
    gzip.input = bytes_ + std::string(2 * kBlock, '\0');
    auto ran = process::run(std::move(gzip));
    // A fatal assertion cannot be used in a function that returns a value, so a failed gzip is
    // reported here and the caller gets an empty archive.
    EXPECT_TRUE(ran && ran->status.success());
    return ran ? ran->stdout_text : "";
  }

  // Fills from the right and keeps leading zeros: 512 with 11 digits gives "00000001000". Bits
  // that do not fit into `digits` are dropped.
  static std::string octal(std::uint64_t v, int digits) {
    std::string out(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0 && v; --i, v >>= 3)
      out[static_cast<std::size_t>(i)] = static_cast<char>('0' + (v & 7));
    return out;
  }

 private:
  std::string bytes_;
};

// The bytes the file system of `dir` holds.
std::uint64_t used_bytes(const fs::path& dir) {
  // Counts blocks in use for the whole file system, so a comparison before and after also catches
  // space that a listing of names would not show. A failed call gives 0.
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
}

// An endless body, or one that trickles a byte at a time.
Reply endless() {
  Reply r;
  r.generated = kEndless;
  // With no length announced the receiver cannot refuse ahead of the body; it has to count what
  // arrives.
  r.send_length = false;
  r.piece = 256 * 1024;
  return r;
}
Reply trickling(std::string body) {
  Reply r = Reply::with(200, std::move(body));
  r.piece = 1;
  // One byte per 50 ms is about 20 bytes a second.
  r.pause = 50ms;
  return r;
}

// The host, the folder and the app are new for each test; the signing key is shared by the suite.
// The helpers `check`, `update`, `model` and `engine` set a route, run the real operation against
// it and turn the outcome into a text, so that a case is a call and the text expected from it.
class HostileHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys = new TempDir();
    key = new MinisignKey(MinisignKey::generate(keys->path(), "release"));
  }
  static void TearDownTestSuite() {
    // The key goes before the temporary folder it was generated in.
    delete key;
    delete keys;
  }

  void SetUp() override {
    ASSERT_TRUE(app);
    // This default outlives the test, so `TearDown` has to take it back; otherwise later tests
    // would go on with the certificate of a host that is gone.
    http::set_default_ca_bundle(server.ca_file());
    // The catalogue addresses must point at this server, because `model` takes the last part of a
    // record's address and serves the reply under it.
    ASSERT_TRUE(db::models::seed_registry(app->db(), "127.0.0.1:" + std::to_string(server.port())));
    // The bound of a model is a multiple of its catalogue size: small here.
    ASSERT_TRUE(app->db().execute("UPDATE models SET file_size_bytes = ?1", std::int64_t{1} << 20));
    // The program has a folder to itself, so a file left beside it by an install shows in a
    // listing of that folder.
    create_file(program(), kOldProgram);
    fs::permissions(program(), fs::perms(0755));
    archive = dir / "good.tar.gz";
    make_archive(archive, "parlowen", "#!/bin/sh\necho 1.6.0\n");
  }
  void TearDown() override {
    http::set_default_ca_bundle(std::nullopt);
    FakeApp::release(app);
  }

  fs::path program() const { return dir / "app" / "parlowen"; }
  fs::path models() const { return models::manager::models_dir(*app->app_cache_dir()); }

  // The feed at /updates/latest.json offering `version` with the archive at `path`.
  std::string check(Reply feed, updater::Limits limits = {}) {
    server.route("/updates/latest.json", std::move(feed));
    // The running version is 1.5.1, so the release 1.6.0 counts as newer.
    auto found = updater::check_now({{server.url("/updates/latest.json")}, key->setting()},
                                    semver::parse("1.5.1").value(), {}, limits);
    // Three outcomes: the error's text, "update" with the version, or "no update" when the check
    // succeeds with nothing to offer.
    if (!found) return found.error();
    return *found ? "update " + (*found)->version : "no update";
  }
  // The update 1.6.0 at /update.tar.gz, signed with `comment`.
  std::string update(Reply reply, const std::string& comment = updater::trusted_comment("1.6.0"),
                     updater::Limits limits = {}, const fs::path& target = {}) {
    // A reply without content gets the current `archive` as its body. That goes for the 302
    // replies too, which keep their status and address.
    if (reply.body.empty() && reply.generated == 0) reply.body = file_text(archive);
    server.route("/update.tar.gz", std::move(reply));
    // The signature is made over `archive`, whatever the reply sends. A test that wants a crafted
    // archive to pass the signature must therefore put it into `archive` first.
    const Update u{"1.6.0", std::nullopt, std::nullopt, server.url("/update.tar.gz"),
                   base64_text(key->sign(archive, false, comment))};
    auto done =
        updater::download_and_install_now(u, key->setting(), target.empty() ? program() : target, {}, {}, limits);
    return done ? "" : done.error();
  }
  // The catalogue model `id` through the window command, served with `reply`.
  std::string model(const std::string& id, Reply reply) {
    auto record = db::models::get_by_id(app->db(), id).value().value();
    server.route(record.download_url.substr(record.download_url.rfind('/')), std::move(reply));
    auto done = app->runtime().block_on(commands::model::download_model(app, id));
    // Read again after the download, so the status in brackets is the one left in the database.
    // Success gives " [ready]", with nothing before the space.
    record = db::models::get_by_id(app->db(), id).value().value();
    return (done ? "" : done.error()) + " [" + record.status + "]";
  }
  // The engine archive, served with `reply`, bounded to 1 MiB and unpacking to at most 1 MiB.
  std::string engine(Reply reply, const std::string& sha256 = std::string(64, '0'), const fs::path& into = {}) {
    // A case that is to get as far as unpacking has to pass the digest of the bytes it serves,
    // from `sha256_of`.
    const std::string path = "/" + summarization::binary::asset_name();
    server.route(path, std::move(reply));
    auto done = app->runtime().block_on(
        summarization::binary::ensure_llama_server(*app->state().engine_installs, into.empty() ? models() : into, {},
                                                   {server.url(path), sha256, 1 << 20, 1 << 20}));
    return done ? "" : done.error();
  }

  static TempDir* keys;
  static MinisignKey* key;
  HttpsServer server;
  TempDir dir;
  std::shared_ptr<FakeApp> app = FakeApp::create();
  // What `update` signs and serves by default. Tests swap it for a while and put the good one
  // back.
  fs::path archive;
};

TempDir* HostileHost::keys = nullptr;
MinisignKey* HostileHost::key = nullptr;

// The refusals run first, on folders that must stay unchanged. The accepted models come last
// because they leave files that would break the checks for empty folders.
TEST_F(HostileHost, EachCaseIsRefusedWithItsTextAndLeavesNothing) {
  // Both paths would answer 200 here, so a followed redirect would succeed and be counted. The
  // zero hits after the loop show that no request was sent.
  HttpsServer plain(HttpsServer::Scheme::Http);
  plain.route("/update.tar.gz", Reply::with(200, "x"));
  plain.route("/ggml-tiny.en.bin", Reply::with(200, "x"));
  const auto plain_update = plain.url("/update.tar.gz");
  const auto plain_model = plain.url("/ggml-tiny.en.bin");
  // One body with two uses: refused as a language model in the cases, accepted as a Whisper model
  // at the end.
  const std::string ggml = std::string("lmgg") + random_bytes(3000, 3);
  auto with_length = [](std::uint64_t announced) {
    Reply r;
    r.generated = announced;
    return r;
  };
  updater::Limits small;
  small.archive_max_bytes = 1 << 20;
  small.unpacked_max_bytes = 1 << 20;
  // A signed update and an engine archive of a few KiB whose one member unpacks past 1 MiB.
  const auto update_bomb = dir / "update-bomb.tar.gz";
  // 1048577 zeros, one byte past the bound. Compressed they stay far below the bound of the
  // archive itself, so the unpacking is what refuses them.
  make_archive(update_bomb, "parlowen", std::string((1 << 20) + 1, '\0'));
  const auto engine_bomb = dir / "engine-bomb.tar.gz";
  make_archive(engine_bomb, "llama-server", std::string(2 << 20, '\0'));
  const auto bomb_update = [&] {
    // Swapped because `update` reads `archive` both for the body and for the signature; the bomb
    // has to be correctly signed to reach the unpacking.
    const auto good = std::exchange(archive, update_bomb);
    auto answer = update({}, updater::trusted_comment("1.6.0"), small);
    archive = good;
    return answer;
  };
  // `small` is captured by reference and the cases run later, so these settings count for them
  // too.
  small.feed_time = 1s;
  small.low_speed = {1000, 400ms};
  // 96 bytes, which take about 4.8 s when trickled, well past the 1 s allowed.
  const std::string feed =
      R"({"version": "1.6.0", "platforms": {"linux-x86_64": {"url": "https://x/u", "signature": "c2ln"}}})";

  struct Case {
    std::string name;
    std::function<std::string()> run;
    std::string answer;  // the beginning of the answer
  };
  const std::vector<Case> cases = {
      {"an older release signed with the key, offered as newer",
       [&] { return update({}, "parlowen 1.4.0 linux-x86_64"); },
       R"(the update's signature is for "parlowen 1.4.0 linux-x86_64", not for "parlowen 1.6.0 linux-x86_64")"},
      {"another platform's signed archive", [&] { return update({}, "parlowen 1.6.0 linux-aarch64"); },
       R"(the update's signature is for "parlowen 1.6.0 linux-aarch64", not for "parlowen 1.6.0 linux-x86_64")"},
      {"a signature without the release", [&] { return update({}, "timestamp:1765936800\tfile:parlowen.tar.gz"); },
       R"(the update's signature is for "timestamp:1765936800	file:parlowen.tar.gz", not for )"},
      {"an endless program archive", [&] { return update(endless(), updater::trusted_comment("1.6.0"), small); },
       "the download of the update stopped: the body is larger than 1 MiB"},
      {"a program archive redirected to http",
       [&] {
         return update(Reply::with(302, "", {{"Location", plain_update}}));
       },
       "the update's address is not https: " + plain_update},
      {"an endless feed", [&] { return check(endless()); }, "the release feed is larger than 1 MiB"},
      {"a feed announced larger than 1 MiB", [&] { return check(with_length((1 << 20) + 1)); },
       "the release feed is larger than 1 MiB"},
      {"a trickling feed", [&] { return check(trickling(feed), small); },
       "the release feed did not arrive in time: no complete answer within 1 s"},
      {"an endless model", [&] { return model("whisper-tiny-en", endless()); },
       "Download stream error: the body is larger than 2 MiB [error]"},
      {"random bytes of the right length as a Whisper model",
       [&] { return model("whisper-tiny-en", Reply::with(200, random_bytes(1004, 1))); },
       "Downloaded file is not a Whisper model: ggml-tiny.en.bin does not begin with a ggml header [error]"},
      {"a ggml file as a language model", [&] { return model("qwen3-4b-q4", Reply::with(200, ggml)); },
       "Downloaded file is not a language model: Qwen3-4B-Q4_K_M.gguf does not begin with a GGUF header and version "
       "[error]"},
      {"a model redirected to http",
       [&] {
         return model("whisper-tiny-en", Reply::with(302, "", {{"Location", plain_model}}));
       },
       "Download request failed: the address is not https: " + plain_model + " [error]"},
      {"an endless engine archive", [&] { return engine(endless()); },
       "Failed to download llama-server: Download stream error: the body is larger than 1 MiB"},
      {"a signed update that unpacks past its bound", bomb_update,
       "cannot unpack the update archive: it unpacks to more than 1 MiB"},
      {"an engine archive that unpacks past its bound",
       [&] {
         // The digest matches the served bytes, so the refusal comes from the unpacking and not
         // from the digest.
         const auto bytes = file_text(engine_bomb);
         return engine(Reply::with(200, bytes), sha256_of(bytes));
       },
       "Failed to extract llama-server: it unpacks to more than 1 MiB"},
      {"a redirect loop",
       [&] {
         // The address redirects to itself, so the count of redirects is what ends it.
         return update(Reply::with(302, "", {{"Location", server.url("/update.tar.gz")}}));
       },
       "the download of the update failed: more than 10 redirects"},
  };
  LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = c.run();
    EXPECT_TRUE(answer.starts_with(c.answer)) << answer;
    EXPECT_EQ(file_text(program()), kOldProgram);
    EXPECT_EQ(files_below(dir / "app"), std::vector<std::string>{"parlowen"});
    // The engine cases unpack into this folder as well, so the check covers leftovers of both
    // models and engine.
    EXPECT_EQ(files_below(models()), std::vector<std::string>{});
  }
  EXPECT_EQ(plain.hits("/update.tar.gz") + plain.hits("/ggml-tiny.en.bin"), 0u);
  // A failed install leaves its reason in the log, not on the page alone.
  const auto logged = [&](std::string_view reason) {
    return std::ranges::any_of(log.lines(), [&](const std::string& line) {
      return line.find("WARN") != std::string::npos &&
             line.find("Update 1.6.0 was not installed: ") != std::string::npos &&
             line.find(reason) != std::string::npos;
    });
  };
  EXPECT_TRUE(logged(R"(the update's signature is for "parlowen 1.4.0 linux-x86_64")"));
  EXPECT_TRUE(logged("cannot unpack the update archive: it unpacks to more than 1 MiB"));

  // What a real model says it is passes.
  EXPECT_EQ(model("whisper-tiny-en", Reply::with(200, ggml)), " [ready]");
  std::string gguf = "GGUF";
  // The version 3 as four little-endian bytes. The explicit length keeps the three zero bytes.
  gguf += std::string("\x03\0\0\0", 4) + random_bytes(100, 4);
  EXPECT_EQ(model("qwen3-4b-q4", Reply::with(200, gguf)), " [ready]");
  EXPECT_EQ(files_below(models()), (std::vector<std::string>{"llm/Qwen3-4B-Q4_K_M.gguf", "whisper/ggml-tiny.en.bin"}));
}

// Archives that a listing misreads, through the update and the engine install alike, each
// on a small disk of its own that holds what the install had, the archive and the bound with
// little to spare: writing past the bound at any moment ends in "No space left on device".
TEST_F(HostileHost, WhatAnArchiveWritesStaysWithinItsBound) {
  constexpr std::uint64_t kBound = 1 << 20;
  constexpr std::size_t kBig = 4 << 20;
  const std::string kNewProgram = "#!/bin/sh\necho 1.6.0\n";
  const std::string kEngine = "#!/bin/sh\necho engine\n";
  // Random, so the library stays near 64 KiB in the archive too, and the disk is sized from the
  // real archive length.
  const std::string kLibrary = random_bytes(64 << 10, 5);
  const std::string zeros(kBig, '\0');
  // Where the members stand in the archive: one row builds both the update's archive and the
  // engine's.
  struct Names {
    bool engine;
    std::string program;  // the program file's member
    std::string library;
  };
  // A device header whose size covers a regular member of the same name.
  auto device_over = [&](Tar& t, const std::string& name) {
    // The device header declares 512 + 4194304 bytes, exactly the length of the header and data
    // behind it. A reader that honours the size skips the second member; one that takes devices to
    // be without data finds a regular file of 4 MiB.
    t.header(name, '3', Tar::kBlock + kBig).header(name, '0', kBig).data(zeros);
  };
  // A member whose sparse map reaches past 4 MiB, while the size it declares is 4 KiB.
  const std::string at = std::to_string(kBig);
  // The data really stored. Placed at offset 4194304, it makes a file of 4194816 bytes.
  const std::string block(Tar::kBlock, 'x');
  struct Row {
    std::string name;
    std::function<void(Tar&, const Names&)> make;
    std::string update;  // the answer; empty: installs
    std::string engine;
  };
  const std::string not_a_file =
      "Failed to extract llama-server: the archive holds an entry that leaves it or is not a file: ";
  const std::string sparse_update = "the update archive's parlowen is a sparse file";
  const std::string sparse_engine =
      "Failed to extract llama-server: the archive holds a sparse file: build/bin/llama-server";
  // The update takes one file by name, so the rows that add a library are refused for its name,
  // and their special member matters to the engine alone.
  const std::string not_the_library = R"(the update archive may hold only the file parlowen, not "libggml.so")";
  const std::vector<Row> rows = {
      {"a device header covering the program file", [&](Tar& t, const Names& n) { device_over(t, n.program); },
       "the update archive's parlowen is not a regular file", not_a_file + "build/bin/llama-server"},
      {"a device header covering a library",
       [&](Tar& t, const Names& n) {
         // The program is in order and comes first, so the library is what gets refused.
         t.file(n.program, n.engine ? kEngine : kNewProgram);
         device_over(t, n.library);
       },
       not_the_library, not_a_file + "build/bin/libggml.so"},
      {"a PAX 0.0 sparse member",
       [&](Tar& t, const Names& n) {
         // In format 0.0 each piece of the map has its own pair of records, offset and then
         // length, which is why `pax` keeps the order given.
         t.pax({{"GNU.sparse.size", "4096"},
                {"GNU.sparse.numblocks", "1"},
                {"GNU.sparse.offset", at},
                {"GNU.sparse.numbytes", "512"}});
         t.file(n.program, block);
       },
       sparse_update, sparse_engine},
      {"a PAX 0.1 sparse member",
       [&](Tar& t, const Names& n) {
         t.pax({{"GNU.sparse.size", "4096"}, {"GNU.sparse.numblocks", "1"}, {"GNU.sparse.map", at + ",512"}});
         t.file(n.program, block);
       },
       sparse_update, sparse_engine},
      {"a PAX 1.0 sparse member",
       [&](Tar& t, const Names& n) {
         t.pax({{"GNU.sparse.major", "1"},
                {"GNU.sparse.minor", "0"},
                {"GNU.sparse.name", n.program},
                {"GNU.sparse.realsize", "4096"}});
         std::string map = "1\n" + at + "\n512\n";
         map.resize(Tar::kBlock, '\0');
         t.file("GNUSparseFile.0/" + fs::path(n.program).filename().string(), map + block);
       },
       sparse_update, sparse_engine},
      {"a GNU sparse member",
       [&](Tar& t, const Names& n) {
         // The old GNU form keeps the map in the header: offset at 386, length at 398, real size
         // at 483. The declared size is the 512 bytes stored.
         t.header(n.program, 'S', Tar::kBlock, {}, [&](std::string& h) {
           h.replace(257, 8, std::string_view("ustar  \0", 8));
           h.replace(386, 11, Tar::octal(kBig, 11));
           h.replace(398, 11, Tar::octal(Tar::kBlock, 11));
           h.replace(483, 11, Tar::octal(kBig + Tar::kBlock, 11));
         });
         t.data(block);
       },
       sparse_update, sparse_engine},
      {"hard links to one large library",
       [&](Tar& t, const Names& n) {
         // Program and library fit into 1 MiB. Copied out for the three links as well, 768 KiB
         // would become 3 MiB.
         t.file(n.program, n.engine ? kEngine : kNewProgram).file(n.library, std::string(768 << 10, '\0'));
         for (const char* v : {".1", ".2", ".3"}) t.header(n.library + v, '1', 0, n.library);
       },
       not_the_library, "Failed to extract llama-server: the archive holds a hard link: build/bin/libggml.so.1"},
      {"symbolic links to one large library",
       [&](Tar& t, const Names& n) {
         // The links count with the size of their target: the library and two links make 1200 KiB,
         // past the 1024 allowed. The good archive's single link to 64 KiB stays well within.
         t.file(n.program, n.engine ? kEngine : kNewProgram).file(n.library, std::string(400 << 10, '\0'));
         for (const char* v : {".0", ".1", ".2"}) t.symlink(n.library + v, "libggml.so");
       },
       not_the_library, "Failed to extract llama-server: it unpacks to more than 1 MiB"},
      {"a link named with \" -> \"", [&](Tar& t, const Names& n) { t.symlink(n.program + " -> x", "/bin/sh"); },
       R"(the update archive may hold only the file parlowen, not "parlowen -> x")",
       not_a_file + "build/bin/llama-server -> x"},
      {"a member time printed as one number",
       [&](Tar& t, const Names& n) {
         t.pax({{"mtime", "100000000000000000"}});
         t.file(n.program, n.engine ? kEngine : kNewProgram);
         if (n.engine) t.file(n.library, kLibrary);
       },
       "", ""},
      {"a good archive",
       [&](Tar& t, const Names& n) {
         if (!n.engine) {
           t.file(n.program, kNewProgram);
           return;
         }
         t.header("build/", '5', 0).header("build/bin/", '5', 0).file(n.program, kEngine).file(n.library, kLibrary);
         t.symlink(n.library + ".0", "libggml.so");
       },
       "", ""},
  };

  updater::Limits small;
  small.archive_max_bytes = 1 << 20;
  small.unpacked_max_bytes = kBound;
  LogCapture log;
  const auto good = archive;
  int count = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const bool engine : {false, true}) {
      SCOPED_TRACE(engine ? "the engine" : "the update");
      Tar tar;
      row.make(tar, engine ? Names{true, "build/bin/llama-server", "build/bin/libggml.so"}
                           : Names{false, "parlowen", "libggml.so"});
      const auto bytes = tar.gzipped();
      // What the install had, the archive, the bound and a little for the file system's own.
      const auto root = dir / ("disk-" + std::to_string(++count));
      // In KiB: an archive of 1024 bytes gives 1 + 1024 + 64 + 8, a disk of 1097k. A member of 4
      // MiB cannot fit on it.
      SmallDisk disk(root, std::to_string((bytes.size() + kBound + (64 << 10)) / 1024 + 8) + "k");
      const auto expected = engine ? row.engine : row.update;
      std::string answer;
      if (engine) {
        // Stands for an earlier install; it must survive a refusal and a success alike.
        create_file(root / "models" / "libold.so", "old");
        const auto before = used_bytes(root);
        // `this->` is needed because the loop variable `engine` hides the method.
        answer = this->engine(Reply::with(200, bytes), sha256_of(bytes), root / "models");
        auto want = std::vector<std::string>{"libold.so"};
        if (expected.empty()) {
          // The good archive alone carries the link, so it alone adds libggml.so.0. The files land
          // without their build/bin/ folders.
          want = row.name == "a good archive"
                     ? std::vector<std::string>{"libggml.so", "libggml.so.0", "libold.so", "llama-server"}
                     : std::vector<std::string>{"libggml.so", "libold.so", "llama-server"};
          EXPECT_EQ(file_text(root / "models" / "llama-server"), kEngine);
          EXPECT_EQ(file_text(root / "models" / "libggml.so"), kLibrary);
        } else {
          EXPECT_TRUE(std::ranges::any_of(log.lines(), [&](const std::string& line) {
            return line == "WARN parlowen_lib::summarization::binary: llama-server b8122 was not installed: " + answer;
          })) << "the reason is logged";
          // Without a mount these numbers would belong to the surrounding file system, where other
          // programs write too.
          if (disk.mounted()) {
            EXPECT_EQ(used_bytes(root), before) << "nothing is left behind";
          }
        }
        EXPECT_EQ(file_text(root / "models" / "libold.so"), "old");
        EXPECT_EQ(files_below(root / "models"), want);
      } else {
        const auto target = root / "parlowen";
        create_file(target, kOldProgram);
        const auto before = used_bytes(root);
        // Written outside the small disk, so it takes none of the space measured there.
        create_file(dir / "crafted.tar.gz", bytes);
        archive = dir / "crafted.tar.gz";
        answer = update(Reply::with(200, bytes), updater::trusted_comment("1.6.0"), small, target);
        archive = good;
        EXPECT_EQ(file_text(target), expected.empty() ? kNewProgram : kOldProgram);
        EXPECT_EQ(files_below(root), std::vector<std::string>{"parlowen"});
        if (disk.mounted() && !expected.empty()) {
          EXPECT_EQ(used_bytes(root), before) << "nothing is left behind";
        }
      }
      // The whole text is compared here, not its beginning as in the test above.
      EXPECT_EQ(answer, expected);
    }
  }
}

TEST_F(HostileHost, AVersionWithControlCharactersForgesNoLogLine) {
  LogCapture log;
  const std::string forged = "INFO parlowen_lib::updater: Update 9.9.9 installed";
  // The raw string holds JSON escapes, so the line break and the escape character come into being
  // when the feed is parsed.
  const std::string feed = R"({"version": "1.6.0\n)" + forged + R"(\u001b[2K", "platforms": {}})";
  const auto answer = check(Reply::with(200, feed));
  // The returned text keeps the real line break; the escaping applies to the log.
  EXPECT_TRUE(answer.starts_with("the release feed version \"1.6.0\n" + forged)) << answer;
  bool seen = false;
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find_first_of("\n\r\x1b"), std::string::npos) << line;
    seen = seen || line.find("1.6.0\\n" + forged + "\\x1b[2K") != std::string::npos;
  }
  EXPECT_TRUE(seen) << "the refusal is logged, escaped";
  // U+009B, a control character in two bytes, is escaped by its code point, while the é stays as
  // it is. The space after \x9b also keeps the d from being read as part of the hex escape.
  EXPECT_EQ(parlowen::log::escape("a\tb\rc\x7f\xc2\x9b d\xc3\xa9"), "a\\tb\\rc\\x7f\\u{9b} d\xc3\xa9");
}

TEST_F(HostileHost, ADiskThatCannotHoldTheAnnouncedLengthIsToldBeforeAnyWrite) {
  SmallDisk disk(dir / "disk", "1m");
  if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here (" << disk.error() << "); the test needs root";
  Reply big;
  // Twice the size of the disk. As `generated` is set, `update` leaves the body alone.
  big.generated = 2 << 20;
  const auto target = dir / "disk" / "parlowen";
  create_file(target, kOldProgram);
  const auto answer = update(big, updater::trusted_comment("1.6.0"), {}, target);
  EXPECT_TRUE(
      answer.starts_with("not enough space for the update in " + (dir / "disk").string() + ": 2097152 bytes needed, "))
      << answer;
  // The number of free bytes varies, so the text is checked at both ends around it.
  EXPECT_TRUE(answer.ends_with(" bytes free")) << answer;
  EXPECT_EQ(files_below(dir / "disk"), std::vector<std::string>{"parlowen"});

  // The same reply through the model downloader, which has a text of its own for the refusal.
  server.route("/big.bin", big);
  auto done = app->runtime().block_on(models::downloader::download_model(
      *app->state().model_downloads, server.url("/big.bin"), dir / "disk" / "m", "big.bin", std::nullopt, "m", {}));
  // Fatal, because the lines below read the error, which a success would not have.
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().display().starts_with("Not enough disk space for big.bin: 2097152 bytes needed, "))
      << done.error().display();
  EXPECT_EQ(files_below(dir / "disk"), std::vector<std::string>{"parlowen"});
}

}  // namespace
}  // namespace parlowen::test
