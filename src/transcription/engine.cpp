#include "transcription/engine.h"

#include <sched.h>

#include <whisper.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <exception>
#include <system_error>
#include <thread>

#include "logging.h"
#include "models/model_file.h"
#include "text.h"
#include "transcription/cpu_variants.h"

namespace parlowen::transcription::engine {

namespace {

constexpr const char* kTarget = "parlowen_lib::transcription::engine";

// Whether ggml was built with a GPU backend (its targets define GGML_USE_<backend>): the context
// asks for the GPU only then, and the log says what was asked.
#if defined(GGML_USE_CUDA) || defined(GGML_USE_METAL) || defined(GGML_USE_VULKAN) || defined(GGML_USE_HIP) || \
    defined(GGML_USE_SYCL) || defined(GGML_USE_MUSA) || defined(GGML_USE_OPENCL) || defined(GGML_USE_CANN)
constexpr bool kGpuBackend = true;
#else
constexpr bool kGpuBackend = false;
#endif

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

// A weight type's storage as ggml counts it.
std::optional<models::model_file::WeightType> ggml_weight_type(std::int32_t type) {
  if (type < 0 || type >= GGML_TYPE_COUNT) return std::nullopt;
  const auto block = ggml_blck_size(ggml_type(type));
  if (block <= 0) return std::nullopt;
  return models::model_file::WeightType{static_cast<std::uint64_t>(block), ggml_type_size(ggml_type(type))};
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

int decoding_threads(std::optional<unsigned> available, std::optional<unsigned> idle) {
  const int most = thread_count(available);
  if (!idle) return most;
  return std::clamp(static_cast<int>(std::min(*idle, 1024u)), 1, most);
}

Result<WhisperEngine> WhisperEngine::load(const std::filesystem::path& model_path) {
  // From here to the decoding: how much of the CPUs other work is using.
  cpu::IdleProbe probe;
  std::error_code ec;
  const auto status = std::filesystem::status(model_path, ec);
  if (ec || !std::filesystem::exists(status)) {
    return error::fail(AppError::general("Whisper model not found: " + model_path.string()));
  }
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = kGpuBackend;
  params.flash_attn = true;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  log::info(kTarget, "Whisper context: use_gpu={}, flash_attn={}", params.use_gpu, params.flash_attn);

  const std::string& path = model_path.native();
  if (!text::is_valid_utf8(path)) return error::fail(AppError::general("Invalid model path encoding"));

  if (auto problem = models::model_file::whisper_problem(model_path, ggml_weight_type)) {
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
        AppError::general("Failed to load Whisper model: whisper.cpp could not load the model file " + path));
  }
  return WhisperEngine(ctx, std::move(probe));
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

  // ggml's threads meet after every step of the graph, and OpenMP's waits spin there for a
  // while: on idle CPUs that is the fastest, but a thread that has to share its CPU with
  // other work keeps all the others waiting for its next time slice. So one thread per
  // CPU that other work left idle while the model loaded, and then, as the decoding goes,
  // per CPU that other work leaves idle.
  const auto available = available_cpus();
  const int threads = decoding_threads(available, probe_.idle_cpus());
  cpu::LoadFollower follower(threads, thread_count(available));
  const cpu::GraphThreads graph_threads([&follower] { return follower.threads(); });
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
        return error::fail(
            AppError::general("Failed to get segment text: whisper.cpp gave no text for segment " + std::to_string(i)));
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
