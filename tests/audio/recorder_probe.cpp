// Records a steady tone from the scripted audio layer into argv[1] until it is killed.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <thread>

#include "audio/backend.h"
#include "audio/recorder.h"
#include "runtime.h"
#include "support/fake_backend.h"

int main(int argc, char** argv) {
  using namespace parlowen::audio;
  // Exit code 2 means wrong arguments, 1 a recording that did not start.
  if (argc != 2) return 2;
  fake_backend::FakeHost host;
  // Must be in place before the recorder looks up "default", or it would look on the real host.
  backend::HostOverride use(host);
  auto mic =
      host.add({.name = "Probe Mic", .input_config = backend::StreamConfig{1, 16000, backend::SampleFormat::F32}});
  host.set_default_input(mic);
  recorder::Recorder rec;
  boost::asio::io_context io;
  if (!rec.start(argv[1], "default", false, boost::asio::use_service<parlowen::runtime::Threads>(io))) return 1;
  // Counts on across blocks, so the sine has no jump where they meet.
  std::size_t t = 0;
  for (;;) {
    std::vector<float> block(1600);
    for (auto& s : block)
      s = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * double(t++) / 16000.0));
    mic->deliver_f32(block);
    // 1600 samples at 16000 Hz last 100 ms, so the tone arrives at roughly real-time pace.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}
