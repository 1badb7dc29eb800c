/*
 * Checks which local files an asset request may read and what the answer then carries. The fixture
 * lays out a recordings tree in a temporary directory, builds an AssetScope from the configured
 * scope and a data directory, and hands URL paths with headers to resolve_asset_request. A
 * response carries an open file with an offset and a length instead of the bytes, so the tests
 * read the body back through that descriptor. The last test leaves the fixture and takes its path
 * from the session command over a fake application and its database.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include "commands/session.h"
#include "config/security.h"
#include "support/fake_app.h"
#include "support/temp_dir.h"

namespace parlowen::config {
namespace {

namespace fs = std::filesystem;

// The file path as the page's URL conversion writes it: "/" + encodeURIComponent(path).
std::string url_path(const std::string& file_path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "/";
  for (const char ch : file_path) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be
    // negative, which std::isalnum does not accept and which would index before kHex. As unsigned
    // it gives 12 and 3, hence "%C3".
    const auto c = static_cast<unsigned char>(ch);
    // The slash is not in the list, so "/a/b.wav" becomes "/%2Fa%2Fb.wav": the first slash belongs
    // to the URL and the encoded ones to the file path.
    if (std::isalnum(c) || std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// What the response's open file holds in its range.
std::string body(const AssetResponse& r) {
  // A response without a file reads as an empty string, just like an empty file, so callers have
  // to check the status as well.
  if (!r.file) return {};
  std::string out(r.length, '\0');
  // pread starts at the range's own offset and leaves the descriptor's position alone. A short
  // read shrinks the string, so a range reaching past the end of the file shows up as a mismatch.
  const auto n = ::pread(r.file.get(), out.data(), out.size(), static_cast<off_t>(r.offset));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

class AssetRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    data = dir / "data";
    rec = data / "recordings";
    test::create_file(rec / "x.wav", wav);
    test::create_file(rec / "sub" / "deep" / "y.wav", "sub-recording");
    test::create_file(rec / "empty.wav", "");
    test::create_file(rec / ".hidden.wav", "hidden");
    test::create_file(rec / ".dot" / "z.wav", "in a dot folder");
    test::create_file(data / "parlowen.db", "SQLite format 3");
    test::create_file(dir / "outside.wav", "outside");
    // Differs from the recordings folder by letter case alone, so the fixture needs a
    // case-sensitive file system; elsewhere this would overwrite the first x.wav.
    test::create_file(data / "Recordings" / "x.wav", "sibling");
    // The target is relative to the link's folder, so it leads to data/parlowen.db. The link's own
    // name lies inside the recordings folder; only its target shows that the request leaves it.
    fs::create_symlink("../parlowen.db", rec / "db-link.wav");
    fs::create_symlink("x.wav", rec / "rec-link.wav");
    fs::create_directories(rec / "folder.wav");
    // Opening a FIFO for reading normally blocks until a writer appears, so a resolver that simply
    // opened this one would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((rec / "fifo.wav").c_str(), 0600), 0);
    sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Zeroed first, so the path copied in below ends with a null byte.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sp = (rec / "sock.wav").string();
    // Strictly less, which leaves room for the terminator. A very long temporary directory path
    // stops the setup here.
    ASSERT_LT(sp.size(), sizeof addr.sun_path);
    std::copy(sp.begin(), sp.end(), addr.sun_path);
    // Binding is what creates the socket file in the folder.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    test::create_file(rec / "gone.wav", "soon removed");
    fs::remove(rec / "gone.wav");
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when the socket may not have been
    // opened yet and sock is still -1.
    if (sock >= 0) ::close(sock);
  }

  // Uses the scope from the application's own configuration, so a change to those patterns is
  // tested here too. An empty optional stands for a data directory that could not be found.
  AssetScope scope_for(const std::optional<fs::path>& data_dir) {
    return AssetScope::make(security_config().asset_protocol.scope, data_dir);
  }

  test::TempDir dir;
  fs::path data, rec;
  // With 5000 bytes the last valid offset is 4999. A range starting at 5000 therefore cannot be
  // satisfied, while one that merely ends too late is cut to fit.
  const std::string wav = test::patterned_bytes(5000, 7);
  int sock = -1;
};

TEST_F(AssetRequests, Table) {
  const AssetScope scope = scope_for(data);
  const std::string size = std::to_string(wav.size());
  const std::string r = rec.string();
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string path;  // the request's URL path
    Headers request;
    int status;
    // An empty string is a real expectation, as for the 416 rows, while nullopt skips the
    // comparison.
    std::optional<std::string> bytes;  // none: no body to check
    Headers expected;                  // a subset of the response's headers
  };
  // Ranges are worked out against 5000 bytes: "bytes=-500" starts at 5000 - 500 = 4500,
  // "bytes=-9000" is longer than the file and yields all of it, and "bytes=4000-99999" ends at
  // 4999. Several ranges, a reversed range, another unit or unreadable text count as no range and
  // give the whole file with 200. Further down, a missing file inside the folder gives 404, but
  // outside it the answer is 403 whether or not the file exists.
  const Case cases[] = {
      // The whole file, and its ranges.
      {url_path(r + "/x.wav"),
       {},
       200,
       wav,
       {{"Content-Type", "audio/wav"}, {"Content-Length", size}, {"Accept-Ranges", "bytes"}}},
      {r + "/x.wav", {}, 200, wav, {{"Content-Length", size}}},
      {url_path(r + "/x.wav"),
       {{"Range", "bytes=1000-1999"}},
       206,
       wav.substr(1000, 1000),
       {{"Content-Range", "bytes 1000-1999/" + size}, {"Content-Length", "1000"}, {"Content-Type", "audio/wav"}}},
      {url_path(r + "/x.wav"), {{"range", "bytes=0-"}}, 206, wav, {{"Content-Range", "bytes 0-4999/" + size}}},
      {url_path(r + "/x.wav"),
       {{"Range", "bytes=-500"}},
       206,
       wav.substr(4500),
       {{"Content-Range", "bytes 4500-4999/" + size}}},
      {url_path(r + "/x.wav"), {{"Range", "bytes=-9000"}}, 206, wav, {{"Content-Range", "bytes 0-4999/" + size}}},
      {url_path(r + "/x.wav"),
       {{"Range", "bytes=4000-99999"}},
       206,
       wav.substr(4000),
       {{"Content-Range", "bytes 4000-4999/" + size}}},
      {url_path(r + "/x.wav"), {{"Range", "bytes=5000-"}}, 416, "", {{"Content-Range", "bytes */" + size}}},
      {url_path(r + "/x.wav"), {{"Range", "bytes=6000-7000"}}, 416, "", {{"Content-Range", "bytes */" + size}}},
      {url_path(r + "/x.wav"), {{"Range", "bytes=0-1,5-9"}}, 200, wav, {{"Content-Length", size}}},
      {url_path(r + "/x.wav"), {{"Range", "bytes=abc"}}, 200, wav, {}},
      {url_path(r + "/x.wav"), {{"Range", "bytes=9-3"}}, 200, wav, {}},
      {url_path(r + "/x.wav"), {{"Range", "items=0-9"}}, 200, wav, {}},
      {url_path(r + "/x.wav"), {{"Range", "bytes=-"}}, 200, wav, {}},
      {url_path(r + "/empty.wav"), {}, 200, "", {{"Content-Length", "0"}}},
      // Where files may come from.
      {url_path(r + "/sub/deep/y.wav"), {}, 200, "sub-recording", {}},
      {url_path(data.string() + "/parlowen.db"), {}, 403, std::nullopt, {}},
      {url_path(dir.path().string() + "/outside.wav"), {}, 403, std::nullopt, {}},
      {url_path("/etc/hostname"), {}, 403, std::nullopt, {}},
      {url_path(r + "/../parlowen.db"), {}, 403, std::nullopt, {}},
      {url_path(r + "/sub/../x.wav"), {}, 403, std::nullopt, {}},
      {"/" + r + "/sub/%2e%2e/x.wav", {}, 403, std::nullopt, {}},
      {r + "/sub/%2E%2E/x.wav", {}, 403, std::nullopt, {}},
      {url_path(r + "/.hidden.wav"), {}, 403, std::nullopt, {}},
      {url_path(r + "/.dot/z.wav"), {}, 403, std::nullopt, {}},
      {url_path(r + "/db-link.wav"), {}, 403, std::nullopt, {}},
      {url_path(r + "/rec-link.wav"), {}, 200, wav, {}},
      {url_path(r + "/gone.wav"), {}, 404, std::nullopt, {}},
      {url_path(r + "/fifo.wav"), {}, 403, std::nullopt, {}},
      {url_path(r + "/sock.wav"), {}, 403, std::nullopt, {}},
      {url_path(r + "/folder.wav"), {}, 403, std::nullopt, {}},
      {url_path(r) + "%00.wav", {}, 403, std::nullopt, {}},
      {r + "/x.wav%00", {}, 403, std::nullopt, {}},
      {r + "/x%2.wav", {}, 403, std::nullopt, {}},
      {r + "/x.wav%", {}, 403, std::nullopt, {}},
      {r + "/x%zz.wav", {}, 403, std::nullopt, {}},
      {"relative/x.wav", {}, 403, std::nullopt, {}},
      // Letter case is another file on Linux.
      {url_path(r + "/X.WAV"), {}, 404, std::nullopt, {}},
      {url_path(data.string() + "/Recordings/x.wav"), {}, 403, std::nullopt, {}},
      {url_path(data.string() + "/RECORDINGS/x.wav"), {}, 403, std::nullopt, {}},
      // The page's origin comes back.
      {url_path(r + "/x.wav"),
       {{"Origin", "app://localhost"}},
       200,
       wav,
       {{"Access-Control-Allow-Origin", "app://localhost"}}},
      {url_path(data.string() + "/parlowen.db"),
       {{"origin", "app://localhost"}},
       403,
       std::nullopt,
       {{"Access-Control-Allow-Origin", "app://localhost"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    for (const auto& [k, v] : tc.request) SCOPED_TRACE(k + ": " + v);
    const AssetResponse res = resolve_asset_request(scope, {tc.path, tc.request});
    EXPECT_EQ(res.status, tc.status);
    if (tc.bytes) {
      EXPECT_EQ(body(res), *tc.bytes);
    }
    // This covers 416 as well: a range that cannot be satisfied must not leave a file open in the
    // response.
    if (tc.status >= 400) {
      EXPECT_FALSE(res.file) << "no file for a refusal";
    }
    for (const auto& [k, v] : tc.expected) EXPECT_EQ(res.header(k), v) << k;
  }
}

TEST_F(AssetRequests, DataDirectoryWithGlobCharacters) {
  // Read as a glob, "[1]" matches the single character 1 and "*" the rest, so the pattern would
  // accept a1xyz and reject this very folder. The two requests below check both sides of the
  // escaping.
  const fs::path odd = dir / "a[1]*";
  const fs::path sibling = dir / "a1xyz";  // what the unescaped pattern would also match
  test::create_file(odd / "recordings" / "x.wav", "mine");
  test::create_file(sibling / "recordings" / "x.wav", "not mine");
  const AssetScope scope = scope_for(odd);
  EXPECT_EQ(resolve_asset_request(scope, {url_path((odd / "recordings/x.wav").string()), {}}).status, 200);
  EXPECT_EQ(resolve_asset_request(scope, {url_path((sibling / "recordings/x.wav").string()), {}}).status, 403);
}

TEST_F(AssetRequests, DataDirectoryBehindASymbolicLink) {
  const fs::path link = dir / "home-link";
  fs::create_directory_symlink(data, link);
  // Joining with an empty path adds a trailing slash, so the scope must cope with both the slash
  // and the link.
  const AssetScope scope = scope_for(link / "");
  // The same recording must be served whether the request spells the folder through the link or by
  // its real location.
  for (const fs::path& base : {link, data}) {
    const auto res = resolve_asset_request(scope, {url_path((base / "recordings/x.wav").string()), {}});
    EXPECT_EQ(res.status, 200) << base;
    EXPECT_EQ(body(res), wav);
  }
  EXPECT_EQ(resolve_asset_request(scope, {url_path((link / "parlowen.db").string()), {}}).status, 403);
}

TEST_F(AssetRequests, NoDataDirectoryAllowsNothing) {
  // The files exist, so the 403 answers below come from the empty scope and not from a failed
  // lookup.
  const AssetScope scope = scope_for(std::nullopt);
  for (const auto& p : {rec / "x.wav", rec / "sub/deep/y.wav", data / "parlowen.db"})
    EXPECT_EQ(resolve_asset_request(scope, {url_path(p.string()), {}}).status, 403) << p;
}

TEST(AssetRequestsEndToEnd, SessionAudioPathIsServed) {
  auto app = test::FakeApp::create();
  ASSERT_TRUE(app);
  const fs::path rec = *app->recordings_dir();
  test::create_file(rec / "recording_2025-01-01T00-00-00.wav", "RIFF....WAVE");
  // The row stores a bare file name. The command has to turn it into a full path inside the
  // recordings folder, or the scope would refuse it.
  ASSERT_TRUE(app->db().execute("INSERT INTO sessions (title, audio_file_path, status) VALUES ('a', ?1, 'completed')",
                                std::string("recording_2025-01-01T00-00-00.wav")));
  const auto id = app->db().last_insert_rowid();
  const auto path = commands::session::get_session_audio_path(*app, id);
  // Two layers are checked: the outer one holds an error if the command failed, the inner one is
  // empty if the session has no audio.
  ASSERT_TRUE(path && *path) << (path ? "no path" : path.error());
  const AssetScope scope = AssetScope::make(security_config().asset_protocol.scope, *app->app_data_dir());
  const auto res = resolve_asset_request(scope, {url_path(**path), {}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(body(res), "RIFF....WAVE");
  test::FakeApp::release(app);
}

}  // namespace
}  // namespace parlowen::config
