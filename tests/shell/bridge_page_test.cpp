// The command bridge, events and the navigation rules, from a real page of the real program
// (the probe program: the product plus a few test commands) driven through WebDriver.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "config/assets.h"
#include "config/context.h"
#include "config/security.h"
#include "page_probe.h"
#include "parlowen_ui_assets.h"
#include "startup.h"
#include "support/webdriver.h"

namespace parlowen::test {
namespace {

using Json = WebDriver::Json;

const std::string kProbe = PARLOWEN_PAGE_PROBE;

class BridgePage : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test's body, so no test runs without a desktop.
  void SetUp() override { ASSERT_TRUE(desktop.ready()) << desktop.error(); }

  // Starts the probe program; `env` is added to its environment.
  ::testing::AssertionResult start(WebDriver::Options options = {}) {
    // Returns a result instead of asserting: a fatal assertion in a helper leaves only the helper,
    // while ASSERT_TRUE(start()) ends the test. The driver is built here and not in SetUp because
    // some options need paths below the desktop's directory.
    driver.emplace(desktop, kProbe, std::move(options));
    if (!driver->ready()) return ::testing::AssertionFailure() << driver->error();
    return ::testing::AssertionSuccess();
  }
  // Reads through the driver, so it may be called only after start().
  std::string log() { return "driver and program:\n" + read_text(driver->log_file()); }

  GuiSession desktop;
  // Declared after the desktop and so destroyed first: the driver goes while the desktop it was
  // given still exists.
  std::optional<WebDriver> driver;
};

// One page call: the answer, or the error text it rejected with.
Json call(WebDriver& driver, const std::string& command, Json args) {
  // A call that fails on the way gets a key of its own, "webdriver". It equals neither an "ok" nor
  // an "error" answer, so the comparison fails and prints the reason.
  auto answer = driver.invoke(command, std::move(args));
  return answer ? *answer : Json{{"webdriver", answer.error()}};
}

TEST_F(BridgePage, DispatcherCasesAnswerThroughTheBridge) {
  WebDriver::Options options;
  // Nothing creates this socket, so recording fails in the same way on a machine with a sound
  // server and on one without.
  options.env["PULSE_SERVER"] = "unix:" + (desktop.dir() / "no-sound-server").string();
  ASSERT_TRUE(start(std::move(options)));
  struct Case {
    std::string command;
    Json args;
    Json answer;             // the whole answer, when exact
    std::string error_head;  // else the start of the error text
  };
  // The order counts: "probe" is stored before it is read back. 70000 lies above the highest port,
  // 65535, and -1 below the lowest. Names match exactly, so a capital letter or a trailing space
  // makes an unknown command; the space shows as the double one before "not found". Unrelated
  // arguments are ignored.
  const std::vector<Case> cases = {
      {"get_setting",
       Json::object(),
       {{"error", "invalid args `key` for command `get_setting`: command get_setting missing required key key"}},
       ""},
      {"get_setting", {{"key", 5}}, nullptr, "invalid args `key` for command `get_setting`: "},
      {"start_api_server", {{"port", 70000}}, nullptr, "invalid args `port` for command `start_api_server`: "},
      {"start_api_server", {{"port", -1}}, nullptr, "invalid args `port` for command `start_api_server`: "},
      {"get_sessions", {{"unrelated", true}, {"id", "x"}}, {{"ok", Json::array()}}, ""},
      {"Get_sessions", Json::object(), {{"error", "Command Get_sessions not found"}}, ""},
      {"get_sessions ", Json::object(), {{"error", "Command get_sessions  not found"}}, ""},
      {"is_dev_mode", Json::object(), {{"ok", false}}, ""},
      {"update_setting", {{"key", "probe"}, {"value", "a \"quoted\" value"}}, {{"ok", nullptr}}, ""},
      {"get_setting", {{"key", "probe"}}, {{"ok", "a \"quoted\" value"}}, ""},
      {"get_setting", {{"key", "no such key"}}, {{"ok", nullptr}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    const Json answer = call(*driver, c.command, c.args);
    // An empty head means that the whole answer is compared. Rows with a head have nullptr as
    // their answer, which is not looked at.
    if (c.error_head.empty()) {
      EXPECT_EQ(answer, c.answer);
    } else {
      ASSERT_TRUE(answer.contains("error") && answer["error"].is_string()) << answer.dump();
      // rfind from position 0 can match only at the start, so 0 means that the text begins with
      // the head; otherwise the result is npos.
      EXPECT_EQ(answer["error"].get<std::string>().rfind(c.error_head, 0), 0u) << answer.dump();
    }
  }

  // The optional `force`: absent, null and true all pass decoding (the call then fails on
  // its own, with no checksum configured); a text does not.
  for (const Json& args : {Json::object(), Json{{"force", nullptr}}, Json{{"force", true}}}) {
    const Json answer = call(*driver, "download_llama_server", args);
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_EQ(answer["error"].get<std::string>().find("invalid args"), std::string::npos) << answer.dump();
  }
  // If the call were accepted, value() would give "" and the comparison would fail with the answer
  // printed.
  const Json text_force = call(*driver, "download_llama_server", {{"force", "yes"}});
  EXPECT_EQ(text_force.value("error", "").rfind("invalid args `force` for command `download_llama_server`: ", 0), 0u)
      << text_force.dump();

  // `create_template` without `description`: accepted, none stored.
  const Json created = call(*driver, "create_template", {{"name", "Probe"}, {"systemPrompt", "Summarise."}});
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  EXPECT_EQ(created["ok"]["name"], "Probe");
  EXPECT_EQ(created["ok"]["description"], nullptr);

  // Two `start_recording` at once: both run and each is answered once (with no sound
  // server, both fail with the recorder's own text).
  auto both = driver->execute_async(R"(
    const done = arguments[arguments.length - 1];
    const h = window.webkit.messageHandlers.parlowen;
    Promise.all([h.postMessage({ cmd: 'start_recording', args: {} }), h.postMessage({ cmd: 'start_recording', args: {} })])
      .then((answers) => done(answers), (e) => done(String(e)));)");
  ASSERT_TRUE(both) << both.error();
  ASSERT_TRUE(both->is_array() && both->size() == 2) << both->dump();
  for (const auto& answer : *both) {
    ASSERT_TRUE(answer.is_object() && answer.contains("error")) << answer.dump();
    // "not found" is what the dispatcher says of a command it does not know, so its absence shows
    // that the command itself was reached.
    EXPECT_EQ(answer["error"].get<std::string>().find("not found"), std::string::npos) << answer.dump();
  }
}

TEST_F(BridgePage, EventsEmittedBeforeTheAnswerArriveBeforeIt) {
  ASSERT_TRUE(start());
  // The receiver is replaced before the command is posted, so no event can be missed. `count` is
  // read at the moment the answer arrives: an event delivered later would leave it below 1000.
  // Other events go on to the page's own receiver.
  auto seen = driver->execute_async(R"(
    const done = arguments[arguments.length - 1];
    let count = 0, inOrder = true;
    const before = window.__parlowenEvent;
    window.__parlowenEvent = (event, payload) => {
      if (event !== 'probe-order') return before && before(event, payload);
      if (payload.i !== count) inOrder = false;
      count++;
    };
    window.webkit.messageHandlers.parlowen.postMessage({ cmd: 'probe_emit_many', args: { event: 'probe-order', count: 1000 } })
      .then((answer) => done({ answer, count, inOrder }), (e) => done(String(e)));)");
  ASSERT_TRUE(seen) << seen.error() << log();
  // One comparison covers the answer, the number of events and their order, since `inOrder` turns
  // false at the first index that is not the next one.
  EXPECT_EQ(*seen, (Json{{"answer", {{"ok", 1000}}}, {"count", 1000}, {"inOrder", true}}));
}

TEST_F(BridgePage, EventPayloadsArriveAsTheirJsonValues) {
  ASSERT_TRUE(start());
  // Collects the payloads as the page receives them. `window.__injected` is read along with them:
  // it would be set if a payload had run as script instead of arriving as data.
  auto got = driver->execute_async(R"(
    const done = arguments[arguments.length - 1];
    const texts = [];
    const before = window.__parlowenEvent;
    window.__parlowenEvent = (event, payload) => {
      if (event !== 'probe-text') return before && before(event, payload);
      texts.push(payload);
    };
    window.webkit.messageHandlers.parlowen.postMessage({ cmd: 'probe_emit_texts', args: {} })
      .then((answer) => done({ answer, texts, injected: window.__injected ?? false }), (e) => done(String(e)));)");
  ASSERT_TRUE(got) << got.error() << log();
  const auto& expected = event_texts();
  EXPECT_EQ((*got)["answer"], (Json{{"ok", expected.size()}})) << got->dump();
  EXPECT_EQ((*got)["injected"], false);
  // Fatal, because the loop below indexes the page's list by the expected one.
  ASSERT_EQ((*got)["texts"].size(), expected.size()) << got->dump();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*got)["texts"][i]["i"], i);
    EXPECT_EQ((*got)["texts"][i]["text"], expected[i].received) << "text " << i;
  }
}

TEST_F(BridgePage, LinksToTheOutsideOpenWithXdgOpenAndTheViewStays) {
  WebDriver::Options options;
  options.env["PATH"] = stand_in_xdg_open(desktop.dir().path(), desktop.dir() / "opened").string() + ":/usr/bin:/bin";
  ASSERT_TRUE(start(std::move(options)));
  const auto opened = desktop.dir() / "opened";

  // The marker lives in the page's window object, so a navigation or a reload would lose it. The
  // links are passed as an argument and put at the top of the body as large blocks, so that each
  // can really be clicked.
  ASSERT_TRUE(driver->execute(R"(
    window.__marker = 'still here';
    for (const [id, href] of arguments[0]) {
      const a = document.createElement('a');
      a.id = id; a.href = href; a.textContent = id;
      a.style = 'display:block;font-size:24px';
      document.body.prepend(a);
    })",
                              {Json::array({{"file", "file:///etc/hostname"},
                                            {"script", "javascript:window.__ran=true"},
                                            {"custom", "parlowen-other://app/index.html"},
                                            {"web", "https://example.org/path?q=1"}})}));
  // Links that must open nothing are clicked first: the web link's call then shows that
  // theirs would have come before it.
  for (const char* id : {"file", "script", "custom", "web"}) {
    auto link = driver->find(std::string("#") + id);
    ASSERT_TRUE(link) << link.error();
    ASSERT_TRUE(driver->click(*link)) << id;
  }
  // The opener is another process, so its file is polled for the web link's address.
  ASSERT_TRUE(wait_until([&] { return read_text(opened).find("example.org") != std::string::npos; })) << log();
  // The whole file is compared: a call for one of the first three links would add a line. The
  // query must arrive intact too.
  EXPECT_EQ(read_text(opened), "https://example.org/path?q=1\n");
  EXPECT_EQ(driver->current_url().value_or(""), "parlowen://app/index.html");
  EXPECT_EQ(driver->execute("return [window.__marker, window.__ran ?? false]").value_or(nullptr),
            (Json{"still here", false}));
}

TEST_F(BridgePage, WebDriverNavigationToAnotherOriginStaysOnTheAppPage) {
  // The ignored navigation never loads: the driver waits out its page-load limit.
  WebDriver::Options options;
  // Each of the two addresses below can cost the whole limit, so the test may take some 20 s.
  options.page_load = std::chrono::seconds(10);
  ASSERT_TRUE(start(std::move(options)));
  ASSERT_TRUE(driver->execute("window.__marker = 'still here'"));
  for (const char* url : {"data:text/html,<title>away</title>", "file:///etc/hostname"}) {
    SCOPED_TRACE(url);
    (void)driver->navigate(url);  // a time-out, the navigation having been ignored
    EXPECT_EQ(driver->current_url().value_or(""), "parlowen://app/index.html");
    // The address alone would not show a reload of the same page; the lost marker would.
    EXPECT_EQ(driver->execute("return window.__marker").value_or(nullptr), Json("still here"));
  }
}

// The named directive of a policy text, as written.
std::string directive(const std::string& policy, const std::string& name) {
  // Splits the policy at the semicolons and skips the spaces before each part. For "script-src" 11
  // characters are compared, the name and a space, so "script-src-elem 'self'" does not match.
  std::istringstream in(policy);
  for (std::string part; std::getline(in, part, ';');) {
    const auto start = part.find_first_not_of(' ');
    if (start != std::string::npos && part.compare(start, name.size() + 1, name + " ") == 0) return part.substr(start);
  }
  // A missing directive gives "", so two policies that both lack it compare as equal; the caller
  // has to check that one is there.
  return "";
}

TEST_F(BridgePage, ServedPagesCarryThePolicyAndInlineScriptsAreRefused) {
  ASSERT_TRUE(start());
  // An inline script that is allowed runs during append(), so the flag is tested on the very next
  // line. One that is refused raises the violation event, whose listener is therefore added first.
  // Either way `done` is called.
  auto outcome = driver->execute_async(R"(
    const done = arguments[arguments.length - 1];
    const rendered = document.getElementById('root').childElementCount > 0;
    document.addEventListener('securitypolicyviolation',
      (e) => done({ rendered, ran: false, directive: e.effectiveDirective, policy: e.originalPolicy }), { once: true });
    const s = document.createElement('script');
    s.textContent = 'window.__inline = true';
    document.head.append(s);
    if (window.__inline) done({ rendered, ran: true });)");
  ASSERT_TRUE(outcome) << outcome.error() << log();
  EXPECT_EQ((*outcome)["rendered"], true) << "the page's own module scripts ran";
  EXPECT_EQ((*outcome)["ran"], false) << "the inline script ran";
  // The browser may name the narrower script-src-elem, so only the beginning is compared.
  EXPECT_EQ((*outcome).value("directive", "").rfind("script-src", 0), 0u) << outcome->dump();

  // Builds the expected policy in the test itself from the built-in assets and compares its script
  // directive with the one the browser enforced.
  const auto context = startup::build_context(config::AssetSet(ui_assets::program()));
  const auto expected = config::page_policy(context.config.app.security, context.assets, "/index.html");
  EXPECT_EQ(directive((*outcome).value("policy", ""), "script-src"), directive(expected, "script-src"));
  // Rules out that the equality above held between two empty texts.
  EXPECT_NE(directive(expected, "script-src").find("'sha256-"), std::string::npos) << expected;
}

TEST_F(BridgePage, AForeignPageReachesNoCommandAndNoEvent) {
  ASSERT_TRUE(start());
  // Kept so that the test can return to the main window after it has switched to the foreign page.
  auto main = driver->window_handle();
  ASSERT_TRUE(main) << main.error();
  ASSERT_EQ(call(*driver, "probe_foreign_page", {{"label", "update"}}), (Json{{"ok", nullptr}}));
  // The update window now shows the foreign page.
  auto handles = driver->window_handles();
  ASSERT_TRUE(handles) << handles.error();
  std::string foreign;
  // The page may still be loading, so every window is asked for its origin until one matches. The
  // search stops right after the switch and so leaves the driver in the foreign window, where the
  // calls below have to run.
  ASSERT_TRUE(wait_until([&] {
    for (const auto& h : *handles)
      if (driver->switch_to_window(h) &&
          driver->execute("return location.origin").value_or(nullptr) == "http://foreign.invalid") {
        foreign = h;
        return true;
      }
    return false;
  })) << log();
  // One command of the program and two of the plugin form: all must get the same refusal.
  for (const char* command : {"is_dev_mode", "plugin:app|version", "plugin:window|show"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(call(*driver, command, Json::object()),
              (Json{{"error", "Invocations are only accepted from the application's pages"}}));
  }

  // Events: the views share one web process, so once the main page has its answer, an event
  // sent to the foreign page before it would have run there.
  ASSERT_TRUE(driver->execute("window.__got = 0; window.__parlowenEvent = () => { window.__got++; }"));
  ASSERT_TRUE(driver->switch_to_window(*main));
  // Called from the main window, where it must work: the zero below then means that ten events
  // were sent and none of them reached the other page.
  EXPECT_EQ(call(*driver, "probe_emit_many", {{"event", "probe-any"}, {"count", 10}}), (Json{{"ok", 10}}));
  ASSERT_TRUE(driver->switch_to_window(foreign));
  EXPECT_EQ(driver->execute("return window.__got").value_or(nullptr), Json(0));
}

}  // namespace
}  // namespace parlowen::test
