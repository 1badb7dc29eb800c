/*
 * Drives the real program through the web driver helper and checks what that helper promises:
 * script values and errors come back as results, elements can be found and clicked, and the bridge
 * and the windows can be reached. The fixture makes a desktop session first and then a driver on
 * it, afresh for each of its tests. The last test stands outside the fixture because it needs a
 * driver whose program cannot start.
 */
#include <gtest/gtest.h>

#include "support/checks.h"
#include "support/webdriver.h"

namespace parlowen::test {
namespace {

const std::string kProgram = PARLOWEN_PROGRAM;

// The harness itself on the real program: what page tests rely on.
class WebDriverHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop.ready()) << desktop.error();
    driver.emplace(desktop, kProgram);
    ASSERT_TRUE(driver->ready()) << driver->error();
  }
  std::string log() { return read_text(driver->log_file()); }

  // Declared before the driver, so it is destroyed after it: the driver is built on this session.
  GuiSession desktop;
  // Empty until SetUp has a ready session; a test may also reset it to end the program early.
  std::optional<WebDriver> driver;
};

TEST_F(WebDriverHarness, DrivesTheMainPage) {
  auto url = driver->current_url();
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url, "parlowen://app/index.html");

  auto sync = driver->execute("return [document.title, arguments[0] + 1]", {41});
  ASSERT_TRUE(sync) << sync.error();
  EXPECT_EQ(*sync, (WebDriver::Json{"Parlowen", 42}));
  // The callback follows the caller's arguments: with 21 as arguments[0] it is arguments[1], and
  // it gets 42.
  auto async = driver->execute_async("const done = arguments[1]; setTimeout(() => done(arguments[0] * 2), 0)", {21});
  ASSERT_TRUE(async) << async.error();
  EXPECT_EQ(*async, 42);

  // A script's own failure is an error of the request, not a hang.
  auto thrown = driver->execute("throw new Error('boom')");
  ASSERT_FALSE(thrown);
  EXPECT_NE(thrown.error().find("javascript error"), std::string::npos) << thrown.error();

  // The button's text changes only in its click handler, so reading "Clicked" proves that the
  // click arrived.
  ASSERT_TRUE(driver->execute(R"(
    const b = document.createElement('button');
    b.id = 'probe'; b.textContent = 'Probe'; b.onclick = () => { b.textContent = 'Clicked'; };
    document.body.append(b);)"));
  auto button = driver->find("#probe");
  ASSERT_TRUE(button) << button.error();
  ASSERT_TRUE(driver->click(*button));
  EXPECT_EQ(driver->text(*button).value_or(""), "Clicked");
  EXPECT_FALSE(driver->find("#nothing-like-this"));
}

TEST_F(WebDriverHarness, ReachesTheBridgeAndEveryWindow) {
  auto answer = driver->invoke("is_dev_mode");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (WebDriver::Json{{"ok", false}}));

  auto handles = driver->window_handles();
  ASSERT_TRUE(handles) << handles.error();
  EXPECT_EQ(handles->size(), 4u);
  ASSERT_TRUE(driver->switch_to_page("/setup.html"));
  EXPECT_EQ(driver->execute("return document.title").value_or(""), "Parlowen Setup");
  ASSERT_TRUE(driver->switch_to_page("/index.html"));

  // The main window is hidden until set-up is complete; shown, it can be photographed.
  ASSERT_EQ(driver->invoke("complete_setup").value_or(nullptr), (WebDriver::Json{{"ok", nullptr}}));
  std::string png;
  ASSERT_TRUE(wait_until([&] {
    auto shot = driver->screenshot();
    if (shot) png = *shot;
    return shot.has_value();
  })) << log();
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // Kept in the build tree for a person to look at.
  EXPECT_TRUE(driver->screenshot("webdriver_main.png")) << "written to the test's working folder";
}

TEST_F(WebDriverHarness, StopsTheProgramWhenItGoes) {
  // Taken before the reset, since the driver cannot be asked afterwards.
  const auto pid = driver->program_pid();
  ASSERT_TRUE(pid);
  EXPECT_TRUE(process_alive(*pid));
  driver.reset();
  EXPECT_TRUE(wait_until([&] { return !process_alive(*pid); })) << "the program outlived its driver";
}

TEST(WebDriverStart, AProgramThatCannotStartFailsTheSession) {
  GuiSession desktop;
  ASSERT_TRUE(desktop.ready()) << desktop.error();
  WebDriver driver(desktop, "/nonexistent/parlowen");
  EXPECT_FALSE(driver.ready());
}

}  // namespace
}  // namespace parlowen::test
