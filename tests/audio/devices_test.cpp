/*
 * Checks both directions of device naming: how the listing gives each input device an id, and how
 * an id is turned back into a device. Every test starts from the same set of fake devices, whose
 * names repeat, are absent or already look numbered. A lookup that finds nothing logs a warning
 * and falls back to the default input, so the tests watch the log as well as the device returned.
 */
#include <gtest/gtest.h>

#include "audio/devices.h"
#include "support/fake_host_fixture.h"

namespace parlowen::test {
namespace {

using audio::devices::AudioDevice;
using audio::fake_backend::FakeDevice;
using audio::fake_backend::FakeDeviceSpec;

class DevicesTest : public FakeHostTest {
 protected:
  // The order of the add calls matters: usb1 comes before usb2, so it keeps the plain id and usb2
  // gets "(2)". The output-only device and the nameless one must not show up in the listing.
  void SetUp() override {
    usb1 = host.add({.name = "USB Audio"});
    builtin = host.add({.name = "Built-in Microphone"});
    host.add({.name = "HDMI Output", .input = false});
    host.add({.name = std::nullopt});
    usb2 = host.add({.name = "USB Audio"});
    line_in = host.add({.name = "Line In (2)"});
    odd = host.add({.name = "USB Audio (x)"});
    headset = host.add({.name = "Headset"});
    // The default is the last device added, so a fallback cannot be mistaken for simply taking the
    // first in the list.
    host.set_default_input(headset);
  }

  std::shared_ptr<FakeDevice> usb1, builtin, usb2, line_in, odd, headset;
};

TEST_F(DevicesTest, ListKeepsInputsWithNamesInHostOrderAndNumbersRepeats) {
  auto list = audio::devices::list_input_devices();
  ASSERT_TRUE(list) << list.error();
  std::vector<AudioDevice> expected{
      {"USB Audio", "USB Audio", false},         {"Built-in Microphone", "Built-in Microphone", false},
      {"USB Audio (2)", "USB Audio", false},     {"Line In (2)", "Line In (2)", false},
      {"USB Audio (x)", "USB Audio (x)", false}, {"Headset", "Headset", false},
  };
  EXPECT_EQ(*list, expected);
  // The number goes into the id alone; the name stays as the host gave it.
  EXPECT_EQ(to_json((*list)[2]).dump(), R"j({"id":"USB Audio (2)","name":"USB Audio","is_default":false})j");
}

TEST_F(DevicesTest, ThirdDeviceOfOneNameIsNumberedThree) {
  // SetUp already holds two devices of this name, and this one is added after Headset, so it is
  // the last entry.
  host.add({.name = "USB Audio"});
  auto list = audio::devices::list_input_devices();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->back().id, "USB Audio (3)");
}

TEST_F(DevicesTest, ResolvesIdsAndFallsBackToTheDefaultWithOneWarning) {
  const struct {
    std::string id;
    // Points at the fixture's member so that identity can be compared; the name would not tell
    // usb1 from usb2.
    const std::shared_ptr<FakeDevice>* device;
    bool warns;
  } cases[] = {
      {"USB Audio", &usb1, false},
      {"USB Audio (2)", &usb2, false},
      {"USB Audio (+2)", &usb2, false},
      {"Built-in Microphone", &builtin, false},
      {"USB Audio (x)", &odd, false},  // not a number: the whole id is the name
      {"", &headset, false},
      {"default", &headset, false},
      {"USB Audio (3)", &headset, true},
      {"USB Audio (0)", &headset, true},
      {"USB Audio ()", &headset, true},
      {"USB Audio (18446744073709551617)", &headset, true},
      {"Line In (2)", &headset, true},  // looks for the second "Line In"
      {"Default", &headset, true},
      {"Nobody's Microphone", &headset, true},
  };
  // Matching is case-sensitive, so "Default" warns while "default" does not. The long number is
  // 2^64 + 1: if it wrapped to 1 it would pick the first USB Audio, but it must end at the
  // default.
  for (const auto& c : cases) {
    // The log grows across the cases, so only lines added after this point belong to the current
    // one.
    auto before = log.lines().size();
    auto d = audio::devices::get_input_device(c.id);
    ASSERT_TRUE(d) << c.id << ": " << d.error();
    EXPECT_EQ(d->get(), c.device->get()) << c.id;
    auto all = log.lines();
    std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    if (c.warns) {
      ASSERT_EQ(lines.size(), 1u) << c.id;
      EXPECT_EQ(lines[0], "WARN parlowen_lib::audio::devices: Input device '" + c.id + "' not found, using default");
    } else {
      EXPECT_TRUE(lines.empty()) << c.id;
    }
  }
}

TEST_F(DevicesTest, WithoutADefaultInputEveryFallbackFails) {
  host.set_default_input(nullptr);
  for (std::string id : {"", "default", "Missing"}) {
    auto d = audio::devices::get_input_device(id);
    ASSERT_FALSE(d) << id;
    EXPECT_EQ(d.error().display(), "No default input device found");
  }
  // Only "Missing" warns; the empty id and "default" ask for the default outright and fail without
  // a warning.
  EXPECT_EQ(lines_starting("WARN "), 1u);
  auto found = audio::devices::get_input_device("USB Audio (2)");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->get(), usb2.get());
}

TEST_F(DevicesTest, FailingEnumerationGivesAnEmptyListAndTheDefault) {
  host.fail_enumeration("server gone");
  auto list = audio::devices::list_input_devices();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  // The device is still registered, but a lookup by name depends on the enumeration, while the
  // default is reached without it.
  auto d = audio::devices::get_input_device("USB Audio");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->get(), headset.get());
  EXPECT_EQ(log.count("WARN parlowen_lib::audio::devices: Input device 'USB Audio' not found, using default"), 1u);
}

}  // namespace
}  // namespace parlowen::test
