#include "transcription/engine.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <whisper.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <tuple>

#include "logging.h"
#include "text.h"
#include "transcription/cpu.h"

namespace parlowen::transcription::engine {

namespace {

constexpr const char* kTarget = "parlowen_lib::transcription::engine";

// Frees a decoding state on every path out of transcribe().
struct StateGuard {
  whisper_state* state;
  ~StateGuard() {
    try {
      whisper_free_state(state);
    } catch (...) {
    }
  }
};

// whisper.cpp trusts the header of a model file: a damaged one makes it abort, divide by
// zero or read far past the end, none of which can be caught. The ggml Whisper layout is
// the magic, eleven hyperparameters and the mel filter bank's two dimensions, all 32-bit
// little-endian.
std::optional<std::string> header_problem(const std::string& path) {
  constexpr std::uint32_t kMagic = 0x67676d6c;  // "ggml"
  constexpr std::int32_t kMaxAudioCtx = 1500;   // 30 s windows
  constexpr std::int32_t kMaxTextCtx = 448;
  constexpr std::int32_t kMaxLayers = 128;      // the largest Whisper has 32
  constexpr std::int32_t kFftBins = 201;        // 1 + WHISPER_N_FFT / 2

  std::array<unsigned char, 14 * 4> raw{};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "cannot read the model file: " + std::error_code(errno, std::generic_category()).message();
  std::size_t got = 0;
  int err = 0;
  while (got < raw.size()) {
    const ssize_t n = ::pread(fd, raw.data() + got, raw.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (err != 0) return "cannot read the model file: " + std::error_code(err, std::generic_category()).message();

  std::array<std::int32_t, 14> v{};
  for (std::size_t i = 0; i < v.size(); ++i) {
    const unsigned char* b = raw.data() + 4 * i;
    v[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
                                     (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24));
  }
  const auto [magic, n_vocab, audio_ctx, audio_state, audio_head, audio_layer, text_ctx, text_state, text_head,
              text_layer, n_mels, ftype, filter_mels, filter_bins] = v;
  const auto bad = [](const std::string& what) { return "damaged model header: " + what; };
  const auto num = [](std::int32_t x) { return std::to_string(x); };

  if (got < 4 || static_cast<std::uint32_t>(magic) != kMagic) {
    return std::string("not a ggml Whisper model file (bad magic)");
  }
  if (got < raw.size()) return std::string("the file is too short for a Whisper model header");
  // English, multilingual, and large-v3 with its 100th language.
  if (n_vocab < 51864 || n_vocab > 51866) return bad("vocabulary size " + num(n_vocab));
  if (audio_ctx <= 0 || audio_ctx > kMaxAudioCtx) return bad("audio context " + num(audio_ctx));
  if (text_ctx <= 0 || text_ctx > kMaxTextCtx) return bad("text context " + num(text_ctx));
  for (const auto& [name, state, heads, layers] :
       {std::tuple{"audio", audio_state, audio_head, audio_layer}, std::tuple{"text", text_state, text_head, text_layer}}) {
    const std::string side = name;
    if (state <= 0) return bad(side + " state " + num(state));
    if (heads <= 0) return bad(side + " heads " + num(heads));
    if (state % heads != 0) return bad(side + " heads " + num(heads) + " do not divide the state " + num(state));
    if (layers <= 0 || layers > kMaxLayers) return bad(side + " layers " + num(layers));
  }
  if (audio_state != text_state) {
    return bad("audio state " + num(audio_state) + " and text state " + num(text_state) + " differ");
  }
  if (n_mels != 80 && n_mels != 128) return bad("mel bands " + num(n_mels));
  // The weight types ggml knows, below the quantisation version (ftype / 1000).
  const std::int32_t type = ftype % 1000;
  if (ftype < 0 || !(type <= 3 || (type >= 7 && type <= 24))) return bad("weight type " + num(ftype));
  if (filter_mels != n_mels || filter_bins != kFftBins) {
    return bad("mel filter bank " + num(filter_mels) + " x " + num(filter_bins) + " for " + num(n_mels) + " bands");
  }
  return std::nullopt;
}

}  // namespace

std::optional<unsigned> available_cpus() {
  // The mask may need more room than cpu_set_t on machines with very many CPUs.
  for (std::size_t cpus = CPU_SETSIZE; cpus <= (std::size_t{1} << 16); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    const int err = errno;
    CPU_FREE(set);
    if (rc == 0) {
      if (count > 0) return static_cast<unsigned>(count);
      break;
    }
    if (err != EINVAL) break;
  }
  const unsigned hw = std::thread::hardware_concurrency();
  if (hw > 0) return hw;
  return std::nullopt;
}

int thread_count(std::optional<unsigned> available) {
  if (!available || *available == 0) return 4;
  return static_cast<int>(std::min(*available, 8u));
}

int thread_count() { return thread_count(available_cpus()); }

Result<WhisperEngine> WhisperEngine::load(const std::filesystem::path& model_path,
                                          std::optional<std::int64_t> expected_size) {
  std::error_code ec;
  const auto status = std::filesystem::status(model_path, ec);
  if (ec || !std::filesystem::exists(status)) {
    return error::fail(AppError::general("Whisper model not found: " + model_path.string()));
  }
  if (expected_size && *expected_size > 0 && std::filesystem::is_regular_file(status)) {
    const auto size = std::filesystem::file_size(model_path, ec);
    if (!ec && size < static_cast<std::uintmax_t>(*expected_size)) {
      return error::fail(AppError::general("Failed to load Whisper model: the model file is incomplete (" +
                                           std::to_string(size) + " of " + std::to_string(*expected_size) +
                                           " bytes)"));
    }
  }

  // ggml's CPU code is built for a fixed instruction set: refuse a processor without it
  // before any of that code runs.
  if (auto unsupported = cpu::unsupported_message()) return error::fail(AppError::general(*unsupported));

  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = true;
  params.flash_attn = true;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  log::info(kTarget, "Whisper context: use_gpu={}, flash_attn={}", params.use_gpu, params.flash_attn);

  const std::string& path = model_path.native();
  if (!text::is_valid_utf8(path)) return error::fail(AppError::general("Invalid model path encoding"));

  if (auto problem = header_problem(path)) {
    return error::fail(AppError::general("Failed to load Whisper model: " + *problem));
  }

  whisper_context* ctx = nullptr;
  try {
    ctx = whisper_init_from_file_with_params_no_state(path.c_str(), params);
  } catch (...) {
    return error::fail(AppError::general("Failed to load Whisper model: " +
                                         error::describe_current("unknown failure in native whisper code")));
  }
  if (ctx == nullptr) {
    return error::fail(
        AppError::general("Failed to load Whisper model: whisper.cpp could not create a context from the file"));
  }
  return WhisperEngine(ctx);
}

WhisperEngine::~WhisperEngine() {
  if (ctx_ == nullptr) return;
  try {
    whisper_free(ctx_);
  } catch (...) {
  }
}

Result<Transcript> WhisperEngine::transcribe(std::span<const float> samples,
                                             const std::optional<std::string>& language) const {
  whisper_state* raw_state = nullptr;
  try {
    raw_state = whisper_init_state(ctx_);
  } catch (...) {
    return error::fail(AppError::general("Failed to create Whisper state: " +
                                         error::describe_current("unknown failure in native whisper code")));
  }
  if (raw_state == nullptr) {
    return error::fail(AppError::general("Failed to create Whisper state: whisper.cpp could not allocate it"));
  }
  StateGuard state{raw_state};

  // whisper.cpp counts samples in an int.
  if (samples.size() > static_cast<std::size_t>(INT_MAX)) {
    return error::fail(AppError::general("Whisper transcription failed: too many samples for one decoding"));
  }

  const int threads = thread_count();
  // A copy of the code that lives as long as the decoding.
  const std::optional<std::string> lang_copy = language;

  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.strategy = WHISPER_SAMPLING_GREEDY;
  params.greedy.best_of = 1;
  params.n_threads = threads;
  params.translate = false;
  params.no_context = true;
  params.single_segment = false;
  params.print_special = false;
  params.print_progress = true;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.token_timestamps = true;
  params.language = lang_copy ? lang_copy->c_str() : nullptr;

  log::info(kTarget, "Running Whisper inference: {} samples ({:.1f}s), {} threads", samples.size(),
            static_cast<double>(samples.size()) / 16000.0, threads);

  int rc = 0;
  try {
    rc = whisper_full_with_state(ctx_, state.state, params, samples.data(), static_cast<int>(samples.size()));
  } catch (...) {
    return error::fail(AppError::general("Whisper inference panicked: " +
                                         error::describe_current("unknown panic in native whisper code")));
  }
  if (rc != 0) {
    return error::fail(AppError::general("Whisper transcription failed: whisper_full returned " + std::to_string(rc)));
  }
  log::info(kTarget, "Whisper inference completed successfully");

  Transcript out;
  try {
    if (!language) {
      const char* code = whisper_lang_str(whisper_full_lang_id_from_state(state.state));
      if (code != nullptr) {
        out.second = std::string(code);
        log::info(kTarget, "Whisper detected language: {}", *out.second);
      }
    }

    const int n = whisper_full_n_segments_from_state(state.state);
    log::info(kTarget, "Extracting {} segments", n);
    out.first.reserve(static_cast<std::size_t>(std::max(n, 0)));
    for (int i = 0; i < n; ++i) {
      const std::int64_t start = whisper_full_get_segment_t0_from_state(state.state, i) * 10;
      const std::int64_t end = whisper_full_get_segment_t1_from_state(state.state, i) * 10;
      const char* raw = whisper_full_get_segment_text_from_state(state.state, i);
      if (raw == nullptr) {
        return error::fail(AppError::general("Failed to get segment text: whisper.cpp gave no text for segment " +
                                             std::to_string(i)));
      }
      // A multi-byte character can be split between two segments: keep the text, with
      // the broken bytes replaced.
      const std::string text = text::utf8_lossy(raw);
      const auto trimmed = text::trim_unicode(text);
      if (trimmed.empty()) continue;
      out.first.push_back(WhisperSegment{std::string(trimmed), start, end});
    }
  } catch (...) {
    return error::fail(AppError::general("Failed to get segment text: " +
                                         error::describe_current("unknown failure in native whisper code")));
  }
  return out;
}

}  // namespace parlowen::transcription::engine
