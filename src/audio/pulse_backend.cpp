/*
 * Finds and records audio devices through the PulseAudio client library. Listing or looking up
 * devices opens a short-lived Connection, copies the server's defaults, sources and sinks into a
 * ServerState and closes the connection again; the device objects made from that snapshot hold
 * copies. Building an input stream opens a further connection, which PulseStream keeps for its
 * lifetime, as DefaultSinkWatch does with its own. Library callbacks run on the connection's loop
 * thread with its lock held, while callers take Connection::Lock, start an operation and sleep in
 * wait until a callback signals. A stream starts corked, so data reaches the callback only after
 * play.
 */
#include "audio/pulse_backend.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

namespace parlowen::audio::pulse_backend {

using backend::DataCallback;
using backend::DevicePtr;
using backend::ErrorCallback;
using backend::failure;
using backend::InputData;
using backend::SampleFormat;
using backend::StreamConfig;

namespace {

// Longest wait for the server to connect or to answer one request.
constexpr pa_usec_t kTimeoutUsec = 5 * PA_USEC_PER_SEC;
// Fragment size of record streams: how often the data callback runs.
constexpr pa_usec_t kFragmentUsec = 20 * PA_USEC_PER_MSEC;
// All bits set, the library's "invalid index". A source whose monitor_of_sink has this value is
// not a monitor, and in the buffer attributes it asks the server for its default.
constexpr std::uint32_t kNoIndex = std::numeric_limits<std::uint32_t>::max();

// Answers only I16 or F32, the two formats PulseStream::open accepts, so a device's default config
// can be passed straight back to build_input_stream. A U8 source is offered as I16, an S24 source
// as F32.
SampleFormat reported_format(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_U8:
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW:
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      return SampleFormat::I16;
    default:
      return SampleFormat::F32;  // float, 24- and 32-bit sources: the server converts
  }
}

StreamConfig config_of(const pa_sample_spec& ss) {
  return StreamConfig{ss.channels, ss.rate, reported_format(ss.format)};
}

// Folds null and "" into nullopt, so that a device's name() has one case to test for a missing
// description.
std::optional<std::string> text_of(const char* s) {
  if (s == nullptr || *s == '\0') return std::nullopt;
  return std::string(s);
}

// One context on its own threaded main loop. Every wait is bounded by kTimeoutUsec.
class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Also runs on half-opened connections, hence the null checks. It must not run on the loop
  // thread, which can neither take this lock nor stop itself.
  ~Connection() {
    if (loop_ == nullptr) return;
    pa_threaded_mainloop_lock(loop_);
    if (timer_ != nullptr) pa_threaded_mainloop_get_api(loop_)->time_free(timer_);
    if (ctx_ != nullptr) {
      // Disconnecting moves the context to the terminated state. With the callback still set, a
      // deliberate close would reach on_failure as if the server had gone.
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    // The lock must be free before the stop: stopping joins the loop thread, which needs the lock
    // to finish its current round, so holding it here would deadlock.
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  // Connects without autospawn. On success the loop runs and the lock is NOT held.
  static Expected<std::unique_ptr<Connection>> open() {
    auto c = std::make_unique<Connection>();
    c->loop_ = pa_threaded_mainloop_new();
    if (c->loop_ == nullptr) return failure("Cannot create the PulseAudio main loop");
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Parlowen");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "parlowen");
    c->ctx_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(c->loop_), "Parlowen", props);
    // The context has taken its own copy of the properties, so they are freed whether or not it
    // was created.
    pa_proplist_free(props);
    if (c->ctx_ == nullptr) return failure("Cannot create the PulseAudio context");
    // Set before connecting so that no state change is missed. The loop thread does not run yet,
    // so none of these calls needs the lock.
    pa_context_set_state_callback(c->ctx_, &Connection::on_context_state, c.get());
    if (pa_context_connect(c->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return failure(c->error_text());
    }
    if (pa_threaded_mainloop_start(c->loop_) < 0) return failure("Cannot start the PulseAudio main loop");

    Lock lock(*c);
    // Each state change signals the loop, and the predicate is tested again until the context is
    // ready. A refused connection ends the wait early, because wait itself checks for a failed
    // context.
    auto ready = c->wait([&] { return pa_context_get_state(c->ctx_) == PA_CONTEXT_READY; });
    if (!ready) return failure(ready.error());
    return c;
  }

  // Holds the loop's lock for a scope. Declare it after the owner of the connection, so that it
  // unlocks before the connection is destroyed. Not for use in callbacks, which run with the lock
  // already held.
  class Lock {
   public:
    explicit Lock(Connection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // Waits (lock held) until `done` holds, the context fails or the time-out passes.
  template <class Pred>
  Expected<void> wait(Pred done) {
    // Each wait gets a fresh 5 seconds, so a caller making several requests can block for longer:
    // query_server waits up to four times, once to connect and three times for answers, about 20
    // seconds at worst.
    arm_timer();
    // The condition is tested before the failure and time-out checks, so an answer that arrives
    // together with the time-out still counts. The loop is needed because any signal wakes the
    // wait, not just the one hoped for.
    while (!done()) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_))) return failure(error_text());
      if (timed_out_) return failure("Timed out waiting for the PulseAudio server");
      // Releases the lock while sleeping and takes it again before returning; without that the
      // loop thread could not run the callback being waited for.
      pa_threaded_mainloop_wait(loop_);
    }
    return {};
  }

  // Runs an operation to its end (lock held); `op` may be null when it could not start.
  Expected<void> finish(pa_operation* op) {
    if (op == nullptr) return failure(error_text());
    // Ends when the operation is done or cancelled. That says nothing about whether the request
    // succeeded, so callers that need to know, such as PulseStream::cork, record the result in
    // their callback.
    auto r = wait([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    // The callbacks are often given pointers to the caller's stack. After a time-out or a failed
    // context the cancel keeps a late answer from writing to a frame that is gone.
    if (!r) pa_operation_cancel(op);
    pa_operation_unref(op);
    return r;
  }

  std::string error_text() const { return pa_strerror(pa_context_errno(ctx_)); }

  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

  pa_context* context() const { return ctx_; }
  pa_threaded_mainloop* loop() const { return loop_; }

  // Called (loop thread) when the context leaves the ready state for good.
  std::function<void()> on_failure;

 private:
  static void on_context_state(pa_context* ctx, void* self) {
    auto* c = static_cast<Connection*>(self);
    auto st = pa_context_get_state(ctx);
    // Runs on the loop thread with the lock held. on_failure is empty on connections that set
    // none, such as those of query_server, and there the signal alone wakes the waiter, which then
    // sees the failed state.
    if ((st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED) && c->on_failure) c->on_failure();
    c->signal();
  }

  static void on_timer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    auto* c = static_cast<Connection*>(self);
    c->timed_out_ = true;
    c->signal();
  }

  // One timer event serves all waits: created on first use, moved to a new deadline afterwards. It
  // is not disarmed when a wait ends early, so it may still fire and set the flag between waits;
  // clearing the flag here keeps that from ending the next wait.
  void arm_timer() {
    timed_out_ = false;
    pa_usec_t at = pa_rtclock_now() + kTimeoutUsec;
    if (timer_ == nullptr) {
      timer_ = pa_context_rttime_new(ctx_, at, &Connection::on_timer, this);
    } else {
      pa_context_rttime_restart(ctx_, timer_, at);
    }
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  pa_time_event* timer_ = nullptr;
  // Written by the loop thread and read by the waiting thread, both under the lock.
  bool timed_out_ = false;
};

// Owned copy of one source. The library's own structure is valid only during the callback, so
// strings are copied out of it.
struct SourceInfo {
  std::uint32_t index = 0;
  std::string name;
  std::optional<std::string> description;
  bool is_monitor = false;
  pa_sample_spec spec{};
  pa_channel_map map{};
};

// Owned copy of one sink. monitor_source is empty when the server names none, which SinkDevice
// takes to mean that the output cannot be recorded.
struct SinkInfo {
  std::uint32_t index = 0;
  std::string name;
  std::optional<std::string> description;
  std::string monitor_source;
  pa_sample_spec spec{};
  pa_channel_map map{};
};

// Snapshot of the server at one query; it does not follow later changes.
struct ServerState {
  std::string default_sink;
  std::string default_source;
  std::vector<SourceInfo> sources;
  std::vector<SinkInfo> sinks;

  // The pointer refers into `sources`, so it is valid only while the snapshot lives and the vector
  // is unchanged; callers copy what they keep.
  const SourceInfo* source(std::string_view name) const {
    auto it = std::find_if(sources.begin(), sources.end(), [&](const SourceInfo& s) { return s.name == name; });
    return it == sources.end() ? nullptr : &*it;
  }
};

// What the query callbacks receive as user data: where to store the answer and which connection to
// signal.
struct Query {
  Connection* conn;
  ServerState state;
};

// Makes three requests in turn on a temporary connection and gives up at the first that fails, so
// a caller gets all three parts or an error. Blocks, and must not be called from a loop thread.
Expected<ServerState> query_server() {
  auto conn = Connection::open();
  if (!conn) return failure(conn.error());
  Query q{conn->get(), {}};
  // Declared after `conn`, so on each return the lock is released before the connection's
  // destructor stops the loop.
  Connection::Lock lock(**conn);
  pa_context* ctx = (*conn)->context();

  auto server = (*conn)->finish(pa_context_get_server_info(
      ctx,
      [](pa_context*, const pa_server_info* i, void* p) {
        auto* qp = static_cast<Query*>(p);
        // A null answer leaves both default names empty, which default_output_device reads as "no
        // default sink".
        if (i != nullptr) {
          qp->state.default_sink = i->default_sink_name != nullptr ? i->default_sink_name : "";
          qp->state.default_source = i->default_source_name != nullptr ? i->default_source_name : "";
        }
        qp->conn->signal();
      },
      &q));
  if (!server) return failure(server.error());

  auto sources = (*conn)->finish(pa_context_get_source_info_list(
      ctx,
      [](pa_context*, const pa_source_info* i, int eol, void* p) {
        auto* qp = static_cast<Query*>(p);
        // The callback runs once per source with eol 0, then once more with a non-zero eol and no
        // entry. Each call signals, but finish goes on waiting until the operation itself is over.
        if (eol == 0 && i != nullptr) {
          qp->state.sources.push_back(SourceInfo{i->index, i->name != nullptr ? i->name : "", text_of(i->description),
                                                 i->monitor_of_sink != kNoIndex, i->sample_spec, i->channel_map});
        }
        qp->conn->signal();
      },
      &q));
  if (!sources) return failure(sources.error());

  auto sinks = (*conn)->finish(pa_context_get_sink_info_list(
      ctx,
      [](pa_context*, const pa_sink_info* i, int eol, void* p) {
        auto* qp = static_cast<Query*>(p);
        if (eol == 0 && i != nullptr) {
          qp->state.sinks.push_back(SinkInfo{i->index, i->name != nullptr ? i->name : "", text_of(i->description),
                                             i->monitor_source_name != nullptr ? i->monitor_source_name : "",
                                             i->sample_spec, i->channel_map});
        }
        qp->conn->signal();
      },
      &q));
  if (!sinks) return failure(sinks.error());

  // Orders by server index, so the device list does not depend on the order of the replies.
  auto by_index = [](const auto& a, const auto& b) { return a.index < b.index; };
  std::sort(q.state.sources.begin(), q.state.sources.end(), by_index);
  std::sort(q.state.sinks.begin(), q.state.sinks.end(), by_index);
  return std::move(q.state);
}

// A record stream with its own connection.
class PulseStream final : public backend::Stream {
 public:
  PulseStream(DataCallback on_data, ErrorCallback on_error)
      : on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}
  PulseStream(const PulseStream&) = delete;
  PulseStream& operator=(const PulseStream&) = delete;

  // Must not run inside the data or error callback: those are on the loop thread, where neither
  // locking nor stopping the loop is allowed.
  ~PulseStream() override {
    if (conn_ == nullptr) return;
    {
      Connection::Lock lock(*conn_);
      closing_ = true;
      // Detached under the lock together with the stream's callbacks, so once this block ends
      // nothing on the loop thread can reach this object any more.
      conn_->on_failure = nullptr;
      if (stream_ != nullptr) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        // Only a stream being created or ready can be disconnected; one that failed or ended by
        // itself just needs its reference dropped.
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
      }
    }
    // Outside the block above because the connection's destructor stops the loop, which needs the
    // lock released.
    conn_.reset();
  }

  // Call once, before play or pause. On failure the connection and stream made so far stay in the
  // members, and the destructor cleans them up.
  Expected<void> open(const std::string& source, const StreamConfig& config, const pa_channel_map* device_map) {
    pa_sample_spec ss{};
    switch (config.sample_format) {
      case SampleFormat::I16:
        ss.format = PA_SAMPLE_S16NE;
        break;
      case SampleFormat::F32:
        ss.format = PA_SAMPLE_FLOAT32NE;
        break;
      default:
        return failure("PulseAudio cannot deliver " + std::string(backend::short_name(config.sample_format)) +
                       " samples");
    }
    ss.rate = config.sample_rate;
    // Checked before the narrowing to 8 bits, where 257 channels would turn into 1 and pass as
    // valid. Zero channels or a bad rate are caught by pa_sample_spec_valid.
    if (config.channels > PA_CHANNELS_MAX) return failure("Invalid stream format");
    ss.channels = static_cast<std::uint8_t>(config.channels);
    if (pa_sample_spec_valid(&ss) == 0) return failure("Invalid stream format");
    format_ = config.sample_format;

    pa_channel_map map{};
    // The map must have as many channels as the sample spec. The device's own layout is used when
    // the counts agree, which avoids remapping; otherwise a default layout for the requested count
    // is made, with auxiliary channels where no standard layout exists.
    if (device_map != nullptr && device_map->channels == ss.channels) {
      map = *device_map;
    } else {
      pa_channel_map_init_extend(&map, ss.channels, PA_CHANNEL_MAP_DEFAULT);
    }

    auto conn = Connection::open();
    if (!conn) return failure(conn.error());
    conn_ = std::move(*conn);

    Connection::Lock lock(*conn_);
    stream_ = pa_stream_new(conn_->context(), "Parlowen capture", &ss, &map);
    if (stream_ == nullptr) return failure(conn_->error_text());
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    // A lost server may show up on the context, on the stream or on both. Either way it goes
    // through report, which passes on only the first.
    conn_->on_failure = [this] { report(conn_->error_text()); };

    pa_buffer_attr attr{};
    attr.maxlength = kNoIndex;
    attr.tlength = kNoIndex;
    attr.prebuf = kNoIndex;
    attr.minreq = kNoIndex;
    // A length in bytes for the chosen format: at 48000 Hz, two channels and F32, 20 ms is 960
    // frames of 8 bytes, so 7680.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &ss));
    // DONT_MOVE: when the device goes away the stream fails instead of following the
    // server's fallback, which may be a monitor (system audio as the microphone) or the
    // microphone (as system audio).
    auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) return failure(conn_->error_text());

    // The predicate also holds when the stream has failed, so a refused source is answered at once
    // instead of after the full time-out. The state is checked again below to tell the two
    // outcomes apart.
    auto ready = conn_->wait([&] {
      auto st = pa_stream_get_state(stream_);
      return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    });
    if (!ready) return failure(ready.error());
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return failure(conn_->error_text());
    // Set with the lock still held since the wait returned, so no failure can fall between them:
    // up to here errors are returned by open, from here on they go to the error callback.
    ready_ = true;
    return {};
  }

  Expected<void> play() override { return cork(false); }
  Expected<void> pause() override { return cork(true); }

 private:
  // Blocks until the server has answered, so play and pause must not be called from the data or
  // error callback.
  Expected<void> cork(bool paused) {
    Connection::Lock lock(*conn_);
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return failure(conn_->error_text());
    struct Done {
      Connection* conn;
      int success = 0;
    } done{conn_.get()};
    auto r = conn_->finish(pa_stream_cork(
        stream_, paused ? 1 : 0,
        [](pa_stream*, int success, void* p) {
          auto* d = static_cast<Done*>(p);
          d->success = success;
          d->conn->signal();
        },
        &done));
    if (!r) return r;
    // The operation can complete and still have been refused; only the value stored by the
    // callback tells.
    if (done.success == 0) return failure(conn_->error_text());
    return {};
  }

  // Loop thread, lock held.
  void report(const std::string& text) {
    // Lets through at most one error per stream, and none while open is still running, since open
    // returns that error itself, or while the stream is being destroyed.
    if (closing_ || !ready_ || reported_) return;
    reported_ = true;
    try {
      if (on_error_) on_error_(text);
    } catch (...) {
    }
  }

  static void on_state(pa_stream* s, void* self) {
    auto* me = static_cast<PulseStream*>(self);
    auto st = pa_stream_get_state(s);
    if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) me->report(me->conn_->error_text());
    me->conn_->signal();
  }

  static void on_read(pa_stream* s, std::size_t, void* self) {
    auto* me = static_cast<PulseStream*>(self);
    // Several fragments may be queued by the time the callback runs, so it reads until none is
    // left. The data callback runs with the lock held, and time spent in it delays every other
    // event of this connection.
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0) {
        me->report(me->conn_->error_text());
        return;
      }
      // Nothing was peeked, so there is nothing to drop.
      if (n == 0) return;
      if (data != nullptr && me->on_data_) {  // a null block is a hole: nothing was recorded
        try {
          // The span points into the library's buffer and is valid only until the drop below; the
          // receiver must copy what it keeps.
          me->on_data_(InputData{me->format_, std::span<const std::byte>(static_cast<const std::byte*>(data), n)});
        } catch (...) {
        }
      }
      // Needed for holes too: a peeked fragment stays at the front until dropped, so without this
      // the loop would read the same one again.
      pa_stream_drop(s);
    }
  }

  DataCallback on_data_;
  ErrorCallback on_error_;
  std::unique_ptr<Connection> conn_;
  pa_stream* stream_ = nullptr;
  SampleFormat format_ = SampleFormat::F32;
  bool ready_ = false;
  bool closing_ = false;
  bool reported_ = false;
};

// Creates and opens in one step, so callers get either a ready, corked stream or an error.
// device_map is read only during the call, so the stream may outlive the device it points into.
Expected<std::unique_ptr<backend::Stream>> record(const std::string& source, const StreamConfig& config,
                                                  const pa_channel_map* device_map, DataCallback on_data,
                                                  ErrorCallback on_error) {
  auto s = std::make_unique<PulseStream>(std::move(on_data), std::move(on_error));
  auto opened = s->open(source, config, device_map);
  if (!opened) return failure(opened.error());
  return std::unique_ptr<backend::Stream>(std::move(s));
}

// An input device, described by the snapshot taken when it was looked up. The stream is opened by
// the source's name, not its index.
class SourceDevice final : public backend::Device {
 public:
  explicit SourceDevice(SourceInfo info) : info_(std::move(info)) {}

  Expected<std::string> name() const override {
    if (!info_.description) return failure("The source has no description");
    return *info_.description;
  }
  bool supports_input() const override { return true; }
  Expected<StreamConfig> default_input_config() const override { return config_of(info_.spec); }
  Expected<StreamConfig> default_output_config() const override { return failure("Not an output device"); }
  Expected<std::unique_ptr<backend::Stream>> build_input_stream(const StreamConfig& config, DataCallback on_data,
                                                                ErrorCallback on_error) const override {
    return record(info_.name, config, &info_.map, std::move(on_data), std::move(on_error));
  }

 private:
  SourceInfo info_;
};

// An output device; its input side is the sink's monitor source.
class SinkDevice final : public backend::Device {
 public:
  SinkDevice(SinkInfo info, std::optional<SourceInfo> monitor) : info_(std::move(info)), monitor_(std::move(monitor)) {}

  Expected<std::string> name() const override {
    if (!info_.description) return failure("The sink has no description");
    return *info_.description;
  }
  // Answers false although build_input_stream does record, from the monitor: an output is not
  // offered as an ordinary input.
  bool supports_input() const override { return false; }
  Expected<StreamConfig> default_input_config() const override {
    if (!monitor_) return failure("The sink has no monitor source");
    return config_of(monitor_->spec);
  }
  Expected<StreamConfig> default_output_config() const override { return config_of(info_.spec); }
  Expected<std::unique_ptr<backend::Stream>> build_input_stream(const StreamConfig& config, DataCallback on_data,
                                                                ErrorCallback on_error) const override {
    if (info_.monitor_source.empty()) return failure("The sink has no monitor source");
    // Without details of the monitor the sink's own layout is the next best guess;
    // PulseStream::open ignores it if the channel count differs from the config.
    const pa_channel_map* map = monitor_ ? &monitor_->map : &info_.map;
    return record(info_.monitor_source, config, map, std::move(on_data), std::move(on_error));
  }

 private:
  SinkInfo info_;
  std::optional<SourceInfo> monitor_;
};

// A connection that follows the server's default sink and reports each change.
class DefaultSinkWatch final : public backend::Watch {
 public:
  explicit DefaultSinkWatch(std::function<void()> changed) : changed_(std::move(changed)) {}
  DefaultSinkWatch(const DefaultSinkWatch&) = delete;
  DefaultSinkWatch& operator=(const DefaultSinkWatch&) = delete;

  ~DefaultSinkWatch() override {
    if (conn_ == nullptr) return;
    {
      Connection::Lock lock(*conn_);
      pa_context_set_subscribe_callback(conn_->context(), nullptr, nullptr);
      // An answer to an on_event request may still arrive between the unlock and the end of the
      // connection; on_info sees this flag and does not call `changed_`.
      closing_ = true;
    }
    conn_.reset();
  }

  Expected<void> open() {
    auto conn = Connection::open();
    if (!conn) return failure(conn.error());
    conn_ = std::move(*conn);
    Connection::Lock lock(*conn_);
    pa_context* ctx = conn_->context();
    // The default as it is now; changes are told against it.
    auto known = conn_->finish(pa_context_get_server_info(ctx, &DefaultSinkWatch::on_first_info, this));
    if (!known) return known;
    pa_context_set_subscribe_callback(ctx, &DefaultSinkWatch::on_event, this);
    return conn_->finish(pa_context_subscribe(
        ctx, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK),
        [](pa_context*, int, void* self) { static_cast<DefaultSinkWatch*>(self)->conn_->signal(); }, this));
  }

 private:
  static std::string default_sink_of(const pa_server_info* i) {
    return i != nullptr && i->default_sink_name != nullptr ? i->default_sink_name : "";
  }

  static void on_first_info(pa_context*, const pa_server_info* i, void* self) {
    auto* me = static_cast<DefaultSinkWatch*>(self);
    me->default_sink_ = default_sink_of(i);
    me->conn_->signal();
  }

  // Loop thread: any server or sink change may have moved the default; ask which it is.
  static void on_event(pa_context* ctx, pa_subscription_event_type_t, std::uint32_t, void* self) {
    // Dropping our reference does not cancel the request; the answer comes to on_info later.
    // Waiting for it here would block the very thread that has to deliver it.
    if (pa_operation* op = pa_context_get_server_info(ctx, &DefaultSinkWatch::on_info, self)) pa_operation_unref(op);
  }

  static void on_info(pa_context*, const pa_server_info* i, void* self) {
    auto* me = static_cast<DefaultSinkWatch*>(self);
    if (me->closing_ || i == nullptr) return;
    auto now = default_sink_of(i);
    // Many events leave the default alone, such as a volume change on a sink; comparing names
    // keeps those from being reported.
    if (now == me->default_sink_) return;
    me->default_sink_ = std::move(now);
    try {
      // Runs on the loop thread with the lock held, so `changed_` must not destroy the watch or
      // block for long. The new name is stored first, so a throwing callback is not called again
      // for the same change.
      me->changed_();
    } catch (...) {
    }
  }

  std::function<void()> changed_;
  std::unique_ptr<Connection> conn_;
  std::string default_sink_;
  bool closing_ = false;
};

// Keeps no state: each lookup asks the server anew, and may block as long as query_server does.
class PulseHost final : public backend::Host {
 public:
  std::string name() const override { return "PulseAudio"; }

  Expected<std::vector<DevicePtr>> devices() override {
    auto st = query_server();
    if (!st) return failure(st.error());
    std::vector<DevicePtr> out;
    for (const auto& s : st->sources) {
      // Monitors are left out, so the list holds only real inputs; a sink's monitor is reached
      // through default_output_device.
      if (!s.is_monitor) out.push_back(std::make_shared<SourceDevice>(s));
    }
    return out;
  }

  DevicePtr default_input_device() override {
    auto st = query_server();
    if (!st) return nullptr;
    const SourceInfo* s = st->source(st->default_source);
    if (s == nullptr || s->is_monitor) return nullptr;  // never the system's sound as the microphone
    return std::make_shared<SourceDevice>(*s);
  }

  // Null means no server, no default sink, or a default that is not in the sink list. A sink
  // without a known monitor is still returned, and its default_input_config then fails.
  DevicePtr default_output_device() override {
    auto st = query_server();
    if (!st || st->default_sink.empty()) return nullptr;
    for (const auto& k : st->sinks) {
      if (k.name != st->default_sink) continue;
      std::optional<SourceInfo> monitor;
      if (const SourceInfo* m = st->source(k.monitor_source)) monitor = *m;
      return std::make_shared<SinkDevice>(k, std::move(monitor));
    }
    return nullptr;
  }

  std::unique_ptr<backend::Watch> watch_default_output(std::function<void()> changed) override {
    auto w = std::make_unique<DefaultSinkWatch>(std::move(changed));
    // A failed watch is answered as null, without a reason; the half-opened object is destroyed
    // here.
    if (!w->open()) return nullptr;
    return w;
  }
};

}  // namespace

backend::Host& host() {
  // Built on the first call, which the language makes thread-safe, and shared by all callers until
  // the program ends.
  static PulseHost instance;
  return instance;
}

}  // namespace parlowen::audio::pulse_backend
