/*
 * Compares the context built into the application with fixed expectations and with its own
 * sources. Most tests call built(), which assembles a Context from the fixture's assets and the
 * compiled constants, and then look at one part of it. Where a source file exists, the expected
 * value is worked out again here: icon pixels through libpng, asset bytes and script hashes from
 * the UI folder on disk. The user folder test injects its environment, so the machine's own
 * variables do not affect it.
 */
#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <png.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "build_config.h"
#include "config/context.h"
#include "config/csp_hash.h"
#include "parlowen_fixture_ui.h"

namespace parlowen::config {
namespace {

namespace fs = std::filesystem;

const fs::path kUi = PARLOWEN_FIXTURE_UI_DIR;

AssetSet fixture() { return AssetSet(ui_assets::fixture()); }

Context built() {
  auto c = build_context(fixture());
  // EXPECT is used because ASSERT needs a function returning void. The error is read only when the
  // check fails.
  EXPECT_TRUE(c.has_value()) << c.error();
  return std::move(*c);
}

std::string read(const fs::path& p) {
  // Binary mode and stream buffer iterators keep every byte, white space included. A file that
  // cannot be opened reads as an empty string.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using test::sha256_source;

// The icon file decoded with libpng's row reader, expanded to 8-bit RGBA.
std::vector<unsigned char> decode_png(const fs::path& p, png_uint_32& w, png_uint_32& h) {
  FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return {};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  // EXPAND turns palette and low-depth images into 8-bit samples and a transparency chunk into an
  // alpha channel; STRIP_16 cuts 16-bit samples down to 8. The channel count read below is the one
  // after these steps.
  png_read_png(png, info, PNG_TRANSFORM_EXPAND | PNG_TRANSFORM_STRIP_16, nullptr);
  w = png_get_image_width(png, info);
  h = png_get_image_height(png, info);
  std::vector<unsigned char> out;
  // The rows belong to the libpng structures, so the pixels must be copied out before those are
  // destroyed.
  png_bytepp rows = png_get_rows(png, info);
  const auto channels = png_get_channels(png, info);
  // Writes four bytes per pixel. An RGB image has 3 channels, so index 3 falls outside them and
  // becomes 255, a fully opaque alpha.
  for (png_uint_32 y = 0; y < h; ++y)
    for (png_uint_32 x = 0; x < w; ++x)
      for (unsigned c = 0; c < 4; ++c) out.push_back(c < channels ? rows[y][x * channels + c] : 255);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return out;
}

TEST(Context, MembersInOrderWithAbsentOnesEmpty) {
  const Context c = built();
  EXPECT_EQ(c.config.identifier, build_config::kAppId);
  EXPECT_EQ(c.config.app.windows.size(), 4u);
  EXPECT_EQ(c.assets, fixture());
  EXPECT_EQ(c.default_window_icon, default_window_icon());
  EXPECT_FALSE(c.app_icon.has_value());
  EXPECT_FALSE(c.tray_icon.has_value());
  EXPECT_FALSE(c.plugin_scripts.has_value());
  EXPECT_EQ(c.pattern, PagePattern::Direct);
  EXPECT_EQ(c.package_info.name, "Parlowen");
  // A fixed count, so adding or removing a permission has to be matched here.
  EXPECT_EQ(c.authority.grant().allowed.size(), 105u);
  // The seven members in order, then the two that carry no data.
  const auto& [config, assets, icon, app_icon, tray_icon, package, authority, pattern, scripts] = c;
  // The binding above compiles only if Context has exactly nine members, and these checks pin the
  // type at each position. Reordering members of different types thus breaks the build of this
  // test.
  static_assert(std::is_same_v<decltype(config), const Config>);
  static_assert(std::is_same_v<decltype(assets), const AssetSet>);
  static_assert(std::is_same_v<decltype(icon), const Image>);
  static_assert(std::is_same_v<decltype(app_icon), const std::optional<std::vector<unsigned char>>>);
  static_assert(std::is_same_v<decltype(tray_icon), const std::optional<Image>>);
  static_assert(std::is_same_v<decltype(package), const PackageInfo>);
  static_assert(std::is_same_v<decltype(authority), const PermissionAuthority>);
  static_assert(std::is_same_v<decltype(pattern), const PagePattern>);
  static_assert(std::is_same_v<decltype(scripts), const std::optional<std::vector<std::string>>>);
}

TEST(Context, TwoBuildsAreEqualAndShareTheIconPixels) {
  const Context a = built();
  const Context b = built();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.default_window_icon.rgba, b.default_window_icon.rgba);
}

TEST(Context, DefaultWindowIconIsTheDecoded32x32Png) {
  const Image icon = built().default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 x 32 pixels of 4 bytes each make 4096.
  ASSERT_EQ(icon.bytes().size(), 4096u);
  // Byte 3 is the alpha value of the first pixel, after red, green and blue.
  EXPECT_EQ(icon.bytes()[3], 0) << "first pixel fully transparent";
  png_uint_32 w = 0, h = 0;
  const auto decoded = decode_png(fs::path(PARLOWEN_SOURCE_DIR) / "icons/32x32.png", w, h);
  EXPECT_EQ(w, 32u);
  EXPECT_EQ(h, 32u);
  EXPECT_EQ(std::vector<unsigned char>(icon.bytes().begin(), icon.bytes().end()), decoded);
}

TEST(AssetSet, LookupAnswersTheFilesBytes) {
  const AssetSet set = fixture();
  EXPECT_EQ(set.get("/index.html"), read(kUi / "index.html"));
  EXPECT_EQ(set.get("/missing.html"), std::nullopt);
  // Lookup is exact: the leading slash is part of the key, and an empty path does not fall back to
  // the index page.
  EXPECT_EQ(set.get("index.html"), std::nullopt);
  EXPECT_EQ(set.get(""), std::nullopt);
}

TEST(AssetSet, ListingHoldsEveryFileCompressed) {
  const AssetSet set = fixture();
  std::set<std::string> listed;
  for (const EmbeddedFile& f : set.files()) {
    listed.insert(std::string(f.path));
    std::string out(f.length, '\0');
    // The decoder takes the buffer's capacity through n and puts the decoded size back into it.
    // Data longer than the recorded length makes it report an error instead of writing past the
    // end.
    std::size_t n = out.size();
    ASSERT_EQ(BrotliDecoderDecompress(f.stored_size, f.data, &n, reinterpret_cast<std::uint8_t*>(out.data())),
              BROTLI_DECODER_RESULT_SUCCESS)
        << f.path;
    EXPECT_EQ(n, f.length);
    EXPECT_EQ(out, set.get(f.path)) << f.path;
  }
  // Comparing complete sets catches both a file left out of the build and an entry with no file
  // behind it.
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(kUi))
    if (e.is_regular_file()) on_disk.insert("/" + fs::relative(e.path(), kUi).generic_string());
  EXPECT_EQ(listed, on_disk);
}

TEST(AssetSet, HashesAreTheScriptsUnderAssets) {
  const AssetSet set = fixture();
  // An unknown page gets just the hashes shared by all pages, which makes it a handy way to ask
  // for them.
  const auto global = set.csp_hashes("/not-a-page.html");
  std::set<std::string> global_texts;
  for (const auto& h : global) {
    EXPECT_EQ(h.kind, CspHash::Kind::Script);
    // A SHA-256 digest has 32 bytes, which base64 writes as 44 characters ending in one "=". With
    // the 8 characters of "'sha256-" and the closing quote that makes 8 + 44 + 1 = 53.
    EXPECT_EQ(h.text.size(), 53u) << h.text;
    EXPECT_TRUE(h.text.starts_with("'sha256-")) << h.text;
    EXPECT_TRUE(h.text.ends_with("='")) << h.text;
    global_texts.insert(std::string(h.text));
  }
  std::set<std::string> scripts;
  std::set<std::string> others;
  // Sorts the files on disk by the rule the build should follow: scripts under assets/ have a hash
  // in the shared list, and other files do not.
  for (const auto& e : fs::recursive_directory_iterator(kUi)) {
    if (!e.is_regular_file()) continue;
    const auto rel = fs::relative(e.path(), kUi).generic_string();
    (rel.starts_with("assets/") && rel.ends_with(".js") ? scripts : others).insert(sha256_source(read(e.path())));
  }
  EXPECT_EQ(scripts.size(), 5u);
  EXPECT_EQ(global_texts, scripts);
  for (const auto& h : others) EXPECT_FALSE(global_texts.contains(h)) << "style sheet, font and pages have none";
  // Equality with the shared list also shows that these pages add no inline script hashes of their
  // own.
  for (const char* page : {"/index.html", "/overlay.html", "/update.html", "/setup.html"}) {
    EXPECT_TRUE(set.is_page(page)) << page;
    EXPECT_EQ(set.csp_hashes(page), global) << page;
  }
}

// Each malformed constant stops the build with the unwrap message and its cause.
TEST(Context, MalformedConstantFailsTheBuild) {
  struct Case {
    const char* what;
    void (*spoil)(Constants&);
  };
  // Each case spoils one constant in a fresh copy, so the error can have a single cause: a host
  // bracket that is never closed, a version without its third number, and a pattern whose
  // character class stays open.
  const Case cases[] = {
      {"development address", [](Constants& c) { c.dev_url = "http://["; }},
      {"version", [](Constants& c) { c.version = "1.5"; }},
      {"label pattern", [](Constants& c) { c.grant_windows[0] = "[main"; }},
  };
  for (const auto& tc : cases) {
    Constants c = Constants::compiled();
    tc.spoil(c);
    const auto r = build_context(fixture(), c);
    ASSERT_FALSE(r.has_value()) << tc.what;
    const std::string prefix = "called `Result::unwrap()` on an `Err` value: ";
    EXPECT_TRUE(r.error().starts_with(prefix)) << r.error();
    EXPECT_GT(r.error().size(), prefix.size()) << tc.what << ": the cause follows";
  }
}

TEST(Identity, BuildSettingsAndIcons) {
  const Config c = built().config;
  ASSERT_TRUE(c.build.dev_url.has_value());
  const Url& u = *c.build.dev_url;
  EXPECT_EQ(u.text, "http://localhost:1420/");
  EXPECT_EQ(u.scheme, "http");
  EXPECT_EQ(u.port, 1420);
  EXPECT_EQ(u.path, "/");
  EXPECT_FALSE(u.query.has_value());
  EXPECT_FALSE(u.fragment.has_value());
  ASSERT_TRUE(c.build.frontend_dist.has_value());
  // The setting is a variant, and std::get throws if it holds something other than a path. The
  // relative path is kept as written, not resolved.
  EXPECT_EQ(std::get<fs::path>(*c.build.frontend_dist), fs::path("../dist"));
  EXPECT_TRUE(c.bundle.active);
  EXPECT_EQ(c.bundle.icon, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                     "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_FALSE(c.schema.has_value());
  EXPECT_EQ(c.product_name, "Parlowen");
  EXPECT_FALSE(c.main_binary_name.has_value());
  EXPECT_EQ(c.version, "1.5.1");
  // Taken from the build settings instead of a literal, so a build with another application id
  // still passes.
  EXPECT_EQ(c.identifier, build_config::kAppId);
  EXPECT_FALSE(c.app.tray_icon.has_value());
  EXPECT_TRUE(c.app.macos_private_api);
  EXPECT_FALSE(c.app.with_global_shell_api);
  EXPECT_TRUE(c.app.enable_gtk_app_id);
}

TEST(Identity, PackageInformation) {
  const PackageInfo p = built().package_info;
  EXPECT_EQ(p.name, "Parlowen");
  // The same version as the "1.5.1" text in the configuration, parsed into numbers. Both
  // expectations have to change together.
  EXPECT_EQ(p.version, (semver::Version{1, 5, 1, "", ""}));
  EXPECT_EQ(p.authors, "");
  EXPECT_EQ(p.description, "Local-first meeting transcription and summarization");
  EXPECT_EQ(p.package_name, "parlowen");
}

TEST(Identity, UpdaterIsTheOneFacility) {
  const Config c = built().config;
  ASSERT_EQ(c.plugins.entries.size(), 1u);
  for (const char* none : {"global-shortcut", "opener", "process"}) EXPECT_EQ(c.plugins.get(none), nullptr) << none;
  const nlohmann::json* u = c.plugins.get("updater");
  ASSERT_NE(u, nullptr);
  std::vector<std::string> keys;
  for (const auto& [k, v] : u->items()) keys.push_back(k);
  // The JSON library keeps object keys sorted, so the list is alphabetical whatever order the
  // configuration was written in.
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
  ASSERT_EQ((*u)["endpoints"].size(), 1u);
  const std::string endpoint = (*u)["endpoints"][0];
  EXPECT_EQ(endpoint, std::string("https://") + build_config::kReleaseHost + "/updates/latest.json");
  const auto parsed = parse_url(endpoint);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_FALSE(parsed->port.has_value());
  EXPECT_FALSE(parsed->query.has_value());
  EXPECT_FALSE(parsed->fragment.has_value());
  EXPECT_EQ((*u)["windows"], (nlohmann::json{{"installMode", "passive"}}));
}

std::string base64_decode(const std::string& s) {
  std::string out(s.size(), '\0');
  // EVP_DecodeBlock returns 3 bytes for every 4 characters and counts padding as zero bytes, so
  // the size is exact only for input without "=". The buffer, as long as the input, is more than
  // large enough.
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TEST(Identity, UpdaterKeyIsAMinisignPublicKeyFile) {
  const std::string key = built().config.plugins.get("updater")->at("pubkey");
  ASSERT_EQ(key.size(), 152u);
  EXPECT_EQ(key.find('='), std::string::npos);
  const std::string file = base64_decode(key);  // 152 characters, no padding: exactly 114 bytes
  ASSERT_EQ(file.size(), 114u);
  // The comment line is 40 characters of prefix, 16 hexadecimal digits and a newline, 57 in all.
  // That leaves 114 - 57 = 57 for the key line: 56 base64 characters and its newline.
  const std::string comment = file.substr(0, 57);
  const std::string key_line = file.substr(57);
  const std::string prefix = "untrusted comment: minisign public key: ";
  ASSERT_TRUE(comment.starts_with(prefix)) << comment;
  EXPECT_EQ(comment.size(), 57u);
  EXPECT_EQ(comment.back(), '\n');
  EXPECT_EQ(comment.substr(prefix.size(), 16).find_first_not_of("0123456789ABCDEF"), std::string::npos);
  ASSERT_EQ(key_line.back(), '\n');
  const std::string raw = base64_decode(key_line.substr(0, 56));
  // 56 characters decode to 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the Ed25519
  // public key.
  ASSERT_EQ(raw.size(), 42u);
  EXPECT_EQ(raw.substr(0, 2), "Ed");
}

TEST(Identity, UserFolders) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* what;
    Env env;
    // The home folder to fall back on when HOME is unset.
    std::optional<std::string> passwd;
    std::optional<std::string> data;  // nothing: cannot be resolved
    std::optional<std::string> cache;
  };
  // An XDG variable counts only if it holds an absolute path; empty or relative values fall back
  // to the home folder, so HOME=/h gives /h/.local/share/ID. The two folders are resolved
  // separately: with just XDG_DATA_HOME set and no home at all, the data folder is found and the
  // cache folder is not.
  const Case cases[] = {
      {"XDG absolute",
       {{"XDG_DATA_HOME", "/x/data"}, {"XDG_CACHE_HOME", "/x/cache"}, {"HOME", "/h"}},
       "/pw",
       "/x/data/ID",
       "/x/cache/ID"},
      {"XDG unset", {{"HOME", "/h"}}, "/pw", "/h/.local/share/ID", "/h/.cache/ID"},
      {"XDG empty",
       {{"XDG_DATA_HOME", ""}, {"XDG_CACHE_HOME", ""}, {"HOME", "/h"}},
       "/pw",
       "/h/.local/share/ID",
       "/h/.cache/ID"},
      {"XDG relative",
       {{"XDG_DATA_HOME", "data"}, {"XDG_CACHE_HOME", "rel/c"}, {"HOME", "/h"}},
       "/pw",
       "/h/.local/share/ID",
       "/h/.cache/ID"},
      {"HOME unset", {}, "/pw", "/pw/.local/share/ID", "/pw/.cache/ID"},
      {"XDG set, HOME unset", {{"XDG_DATA_HOME", "/x/data"}}, std::nullopt, "/x/data/ID", std::nullopt},
      {"nothing", {}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& tc : cases) {
    // Both lookups capture the current case by reference, which holds because env does not outlive
    // the iteration.
    UserEnvironment env{
        [&](const char* name) -> std::optional<std::string> {
          auto it = tc.env.find(name);
          // A variable that is set but empty comes back as an empty string, distinct from an unset
          // one, so the fallback for empty values is left to the code under test.
          return it == tc.env.end() ? std::nullopt : std::optional<std::string>(it->second);
        },
        [&] { return tc.passwd; },
    };
    const auto data = app_data_dir("ID", env);
    const auto cache = app_cache_dir("ID", env);
    // Turning the path into an optional string lets one comparison cover both a wrong folder and
    // one that should not have been resolved.
    EXPECT_EQ(data ? std::optional<std::string>(data->string()) : std::nullopt, tc.data) << tc.what;
    EXPECT_EQ(cache ? std::optional<std::string>(cache->string()) : std::nullopt, tc.cache) << tc.what;
  }
}

}  // namespace
}  // namespace parlowen::config
