/*
 * Drives the checked download through a table of bad replies from a local HTTPS server, then
 * through one good reply. Each case gives the server a new reply for the same address, downloads
 * to a part file, and compares the failure, put into one line, and whether the part file remains.
 * Cases that need a full disk use a small mounted one and are passed over where it cannot be
 * mounted. The server's certificate is made the default CA for the length of the test, so that has
 * to come before the first download.
 */
#include "http/download.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/https_server.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace parlowen::http {
namespace {

using test::HttpsServer;

// A download's failure in one line: its kind and what it holds.
std::string told_of(const DownloadFailure& f) {
  using Kind = DownloadFailure::Kind;
  switch (f.kind) {
    case Kind::Status:
      return "status " + std::to_string(f.status);
    case Kind::Short:
      return std::to_string(f.bytes) + " of " + std::to_string(f.announced) + " bytes";
    case Kind::NoRoom:
      return "no room: " + f.text;
    case Kind::File:
      return f.step + ": " + f.error.message();
    case Kind::Client:
      return "client: " + f.text;
    // Leaves the switch for the return below, where the transfer's own message is the whole text.
    case Kind::Transfer:
      break;
  }
  return f.transfer.message;
}

// The one checked download against what a broken or hostile host sends. Each failure is told
// as what it is, and a body past a bound leaves no part file.
TEST(Download, EachBoundEndsTheDownloadAsWhatItIs) {
  using namespace std::chrono_literals;
  using Reply = HttpsServer::Reply;
  HttpsServer server;
  set_default_ca_bundle(server.ca_file());
  test::TempDir dir;
  test::SmallDisk disk(dir / "disk", "1m");

  const std::string body = HttpsServer::pattern(0, 50000);
  Reply cut = Reply::with(200, body);
  cut.cut_after = 20000;
  cut.piece = 10000;
  Reply announced_longer = Reply::with(200, body);  // chunked, sent whole, announced longer
  // Chunked framing ends properly after 50000 bytes, so the transport sees a complete body. Only
  // comparing the count with the announced 60000 shows the shortfall.
  announced_longer.chunked = true;
  announced_longer.content_length = 60000;
  Reply past_announced = Reply::with(200, body);
  past_announced.chunked = true;
  past_announced.content_length = 40000;
  Reply endless;
  endless.generated = std::uint64_t{1} << 40;
  // Without a length there is nothing to refuse in advance, so the 1 MiB bound has to be met by
  // counting the bytes as they arrive.
  endless.send_length = false;
  endless.piece = 256 * 1024;
  Reply announced_large;
  // 2 << 20 is 2097152 bytes: above the usual 1 MiB bound and, on the small disk, above its size
  // too.
  announced_large.generated = 2 << 20;
  Reply unannounced_large = announced_large;
  unannounced_large.send_length = false;
  Reply silent = Reply::with(200, body);
  silent.silent = true;
  Reply trickle = Reply::with(200, body);
  trickle.piece = 1;
  // One byte every 50 ms is about 20 bytes/s. Data never pauses for the 1 s that counts as a
  // stall, so only the low-speed bound can end this one.
  trickle.pause = 50ms;

  const DownloadBounds small{.max_bytes = 1 << 20, .stall = 1s, .low_speed = {1000, 400ms}};
  struct Case {
    const char* name;
    Reply reply;
    std::string failure;  // whole, or a beginning ending in ", "
    bool part_left = false;
    bool on_small_disk = false;
  };
  const Case cases[] = {
      {"a status outside 2xx", Reply::with(404, "not here"), "status 404"},
      {"a redirect with no place to go", Reply::with(302, "moved"), "status 302"},
      {"a body cut short", cut, "the body ended after 20000 of 50000 bytes", true},
      {"a whole body shorter than announced", announced_longer, "50000 of 60000 bytes", true},
      {"a body past its announced length", past_announced, "the body is longer than its announced 40000 bytes"},
      {"an endless body", endless, "the body is larger than 1 MiB"},
      {"a body announced past the bound", announced_large,
       "the announced length of 2097152 bytes is larger than the limit of 1 MiB"},
      {"a disk without room for the announced length", announced_large, "no room: 2097152 bytes needed, ", false, true},
      {"a disk that fills on the way", unannounced_large, "write: No space left on device", true, true},
      {"a stall", silent, "no data received for 1 s"},
      {"a trickle", trickle, "the transfer averaged less than 1000 bytes/s over 400 ms", true},
  };
  bool skipped = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A missing mount passes over just this case; the others still run, and the skip is reported
    // at the very end.
    if (c.on_small_disk && !disk.mounted()) {
      skipped = true;
      continue;
    }
    const auto part = (c.on_small_disk ? dir / "disk" : dir.path()) / "file.part";
    server.route("/file", c.reply);
    DownloadBounds bounds = small;
    if (c.on_small_disk) bounds.max_bytes = 4 << 20;  // past the disk's size
    const auto got = download(server.url("/file"), part, bounds, {});
    ASSERT_FALSE(got);
    const auto told = told_of(got.error());
    // The no-room text goes on after the comma with a part that is not fixed here, so only its
    // beginning is compared.
    if (c.failure.ends_with(", ")) {
      EXPECT_TRUE(told.starts_with(c.failure)) << told;
    } else {
      EXPECT_EQ(told, c.failure);
    }
    EXPECT_EQ(std::filesystem::exists(part), c.part_left);
    // Clears what a case may leave behind, so that the next one's check for a part file sees only
    // its own.
    std::filesystem::remove(part);
  }
  // The cases use a stall of 1 s to stay quick, so the default is checked on its own.
  EXPECT_EQ(DownloadBounds{}.stall, std::chrono::minutes(5));

  // What passes every check: the bytes, their count and their SHA-256.
  server.route("/file", Reply::with(200, body));
  const auto part = dir / "file.part";
  const auto got = download(server.url("/file"), part, small, {});
  ASSERT_TRUE(got) << got.error().transfer.message;
  EXPECT_EQ(got->bytes, body.size());
  EXPECT_EQ(got->sha256, HttpsServer::pattern_sha256(body.size()));
  std::ifstream in(part, std::ios::binary);
  std::stringstream kept;
  kept << in.rdbuf();
  EXPECT_EQ(kept.str(), body);
  // The default CA is shared beyond this test, so it is put back before the skip below, which
  // returns.
  set_default_ca_bundle(std::nullopt);
  if (skipped) GTEST_SKIP() << "a tmpfs cannot be mounted here (" << disk.error() << "); the disk cases need root";
}

}  // namespace
}  // namespace parlowen::http
