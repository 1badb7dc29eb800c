/*
 * Plays a three-second recording in the real main window through the URL that the program hands
 * out for a file path. The test writes the WAV into the data folder before the program starts,
 * finishes set-up over the bridge, and asks for the asset URL. A script in the page then loads and
 * seeks the file. The URL's origin is kept, because the page's content security policy has to name
 * it as a media source.
 */
#include <gtest/gtest.h>

#include "support/recorded_session.h"
#include "support/webdriver.h"

namespace parlowen::test {
namespace {

using Json = WebDriver::Json;

// A recording played in the real main window through its asset URL.
TEST(RecordingsPage, AnAudioElementPlaysARecordingByItsAssetUrlAndSeeks) {
  GuiSession desktop;
  ASSERT_TRUE(desktop.ready()) << desktop.error();
  const auto wav = desktop.data_dir(PARLOWEN_APP_ID) / "recordings" / "recording_1.wav";
  std::filesystem::create_directories(wav.parent_path());
  write_test_recording(wav, 3.0);

  WebDriver driver(desktop, PARLOWEN_PROGRAM);
  ASSERT_TRUE(driver.ready()) << driver.error();
  // Shown, as a user sees it (set-up is not done in fresh folders).
  ASSERT_EQ(driver.invoke("complete_setup").value_or(nullptr), (Json{{"ok", nullptr}}));

  auto answer = driver.invoke("shell:asset_url", {{"path", wav.string()}});
  ASSERT_TRUE(answer && answer->contains("ok")) << (answer ? answer->dump() : answer.error());
  const std::string url = (*answer)["ok"];
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  const std::string origin = url.substr(0, url.find('/', 7));

  // The listeners are attached before src is set, so no event can be missed. The seek waits for
  // the metadata, which supplies the duration, and a load error ends the script at once with its
  // text.
  auto played = driver.execute_async(R"(
    const [src, done] = arguments;
    const a = document.createElement('audio');
    a.preload = 'auto';
    a.addEventListener('error', () => done({error: a.error ? a.error.code + ': ' + a.error.message : 'error'}));
    a.addEventListener('loadedmetadata', () => {
      const duration = a.duration;
      a.addEventListener('seeked', () => done({duration, time: a.currentTime}), {once: true});
      a.currentTime = 2;
    }, {once: true});
    a.src = src;
    document.body.append(a);)",
                                     {url});
  ASSERT_TRUE(played) << played.error() << "\n" << read_text(driver.log_file());
  ASSERT_FALSE(played->contains("error")) << played->dump() << "\n" << read_text(driver.log_file());
  EXPECT_NEAR((*played)["duration"].get<double>(), 3.0, 0.01);
  EXPECT_NEAR((*played)["time"].get<double>(), 2.0, 0.05);

  // The page was served with the recordings server as a media source.
  auto policy = driver.execute_async(R"(
    const done = arguments[0];
    fetch(location.href).then((r) => done(r.headers.get('content-security-policy')), (e) => done(String(e)));)");
  ASSERT_TRUE(policy) << policy.error();
  // A missing header arrives as null, which dump() turns into text, so that the checks below fail
  // with a readable message.
  const std::string text = policy->is_string() ? policy->get<std::string>() : policy->dump();
  EXPECT_NE(text.find("media-src 'self' asset: https://asset.localhost http://asset.localhost " + origin + ";"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("script-src 'self' 'sha256-"), std::string::npos) << text;
}

}  // namespace
}  // namespace parlowen::test
