/*
 * Plays out audio device behaviour that a test has scripted in a spec, with no sound hardware
 * involved. A device turns a build request into a stream plus a state record that both share; the
 * stream changes the record, while the test reads it and pushes blocks or errors through the
 * callbacks kept in it. The host hands out devices and tells its watches when the default output
 * changes. Calls may come from several threads, so the stream record, the default devices and the
 * watch list each have their own mutex.
 */
#include "support/fake_backend.h"

#include <thread>

namespace parlowen::audio::fake_backend {

using backend::failure;

namespace {

class FakeStream final : public backend::Stream {
 public:
  // The script values are copied out of the spec, so the stream needs the shared record but not
  // the device.
  FakeStream(std::shared_ptr<FakeDevice::StreamState> state, const FakeDeviceSpec& spec)
      : state_(std::move(state)),
        play_error_(spec.play_error),
        pause_error_(spec.pause_error),
        play_delay_(spec.play_delay),
        on_play_(spec.on_play) {}
  FakeStream(const FakeStream&) = delete;
  FakeStream& operator=(const FakeStream&) = delete;

  // Clearing under the mutex waits for a callback in progress. Once this returns, deliver() and
  // raise_error() find the stream closed and call nothing.
  ~FakeStream() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->open = false;
    state_->playing = false;
    state_->on_data = nullptr;
    state_->on_error = nullptr;
  }

  Expected<void> play() override {
    // The delay and the hook run before the lock is taken, so a start held in on_play_ does not
    // block stream_open(), playing() or deliver().
    std::this_thread::sleep_for(play_delay_);
    if (on_play_) on_play_();
    if (play_error_) return failure(*play_error_);
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->playing = true;
    return {};
  }

  Expected<void> pause() override {
    if (pause_error_) return failure(*pause_error_);
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->playing = false;
    return {};
  }

 private:
  std::shared_ptr<FakeDevice::StreamState> state_;
  std::optional<std::string> play_error_;
  std::optional<std::string> pause_error_;
  std::chrono::milliseconds play_delay_;
  std::function<void()> on_play_;
};

}  // namespace

Expected<std::string> FakeDevice::name() const {
  if (!spec_.name) return failure("device name unavailable");
  return *spec_.name;
}

Expected<std::unique_ptr<backend::Stream>> FakeDevice::build_input_stream(const backend::StreamConfig& config,
                                                                          backend::DataCallback on_data,
                                                                          backend::ErrorCallback on_error) const {
  auto state = std::make_shared<StreamState>();
  state->config = config;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the scripted failure is looked at, so built_config() also tells which
    // configuration a failed build was asked for.
    last_ = state;
  }
  if (spec_.build_error) {
    state->open = false;
    return failure(*spec_.build_error);
  }
  state->on_data = std::move(on_data);
  state->on_error = std::move(on_error);
  return std::unique_ptr<backend::Stream>(std::make_unique<FakeStream>(state, spec_));
}

std::optional<backend::StreamConfig> FakeDevice::built_config() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!last_) return std::nullopt;
  return last_->config;
}

bool FakeDevice::stream_open() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!last_) return false;
  std::lock_guard<std::mutex> s(last_->mutex);
  return last_->open;
}

bool FakeDevice::playing() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!last_) return false;
  std::lock_guard<std::mutex> s(last_->mutex);
  return last_->playing;
}

// The device's mutex is held just long enough to copy the pointer; the callback then runs under
// the stream's own mutex. A callback must therefore not play, pause or destroy its stream, which
// would lock that mutex again. An open stream gets the block even if play() has not been called.
void FakeDevice::deliver(backend::SampleFormat format, std::span<const std::byte> bytes) const {
  std::shared_ptr<StreamState> st;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    st = last_;
  }
  if (!st) return;
  std::lock_guard<std::mutex> s(st->mutex);
  if (st->open && st->on_data) st->on_data(backend::InputData{format, bytes});
}

void FakeDevice::raise_error(const std::string& text) const {
  std::shared_ptr<StreamState> st;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    st = last_;
  }
  if (!st) return;
  std::lock_guard<std::mutex> s(st->mutex);
  if (st->open && st->on_error) st->on_error(text);
}

namespace {

class FakeWatch final : public backend::Watch {
 public:
  FakeWatch(std::shared_ptr<FakeHost::Watchers> watchers, int id) : watchers_(std::move(watchers)), id_(id) {}
  ~FakeWatch() override {
    std::lock_guard<std::mutex> lock(watchers_->mutex);
    // Ids are not reused, so this removes just the entry added for this watch.
    std::erase_if(watchers_->list, [&](const auto& w) { return w.first == id_; });
  }

 private:
  std::shared_ptr<FakeHost::Watchers> watchers_;
  int id_;
};

}  // namespace

std::shared_ptr<FakeDevice> FakeHost::add(FakeDeviceSpec spec) {
  auto d = std::make_shared<FakeDevice>(std::move(spec));
  devices_.push_back(d);
  return d;
}

void FakeHost::set_default_input(std::shared_ptr<FakeDevice> d) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_input_ = std::move(d);
}

void FakeHost::set_default_output(std::shared_ptr<FakeDevice> d) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (d == default_output_) return;
    default_output_ = std::move(d);
  }
  // The host's mutex is released by now, so a callback may ask for the new default output. The
  // watchers' mutex is held during the calls: a callback must not add or drop a watch.
  std::lock_guard<std::mutex> lock(watchers_->mutex);
  for (const auto& w : watchers_->list) w.second();
}

backend::DevicePtr FakeHost::default_input_device() {
  std::lock_guard<std::mutex> lock(mutex_);
  return default_input_;
}

backend::DevicePtr FakeHost::default_output_device() {
  std::lock_guard<std::mutex> lock(mutex_);
  return default_output_;
}

std::unique_ptr<backend::Watch> FakeHost::watch_default_output(std::function<void()> changed) {
  std::lock_guard<std::mutex> lock(watchers_->mutex);
  const int id = watchers_->next_id++;
  watchers_->list.emplace_back(id, std::move(changed));
  return std::make_unique<FakeWatch>(watchers_, id);
}

Expected<std::vector<backend::DevicePtr>> FakeHost::devices() {
  // The hook comes before the error check, so a listing can be held first and then fail.
  if (on_enumerate_) on_enumerate_();
  if (enumeration_error_) return failure(*enumeration_error_);
  return std::vector<backend::DevicePtr>(devices_.begin(), devices_.end());
}

}  // namespace parlowen::audio::fake_backend
