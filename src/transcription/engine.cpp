#include "transcription/engine.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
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
#include <vector>

#include "files.h"
#include "logging.h"
#include "text.h"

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

// Reads a file front to back through a small buffer; reading or skipping past its end fails.
class FileWalk {
 public:
  FileWalk(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  std::uint64_t offset() const { return off_; }
  std::uint64_t left() const { return size_ - off_; }
  int error() const { return err_; }

  bool read(void* out, std::size_t n) {
    if (n > left()) return false;
    if (off_ < buf_at_ || off_ + n > buf_at_ + buf_len_) {
      if (!fill(n)) return false;
    }
    std::memcpy(out, buf_.data() + (off_ - buf_at_), n);
    off_ += n;
    return true;
  }
  bool skip(std::uint64_t n) {
    if (n > left()) return false;
    off_ += n;
    return true;
  }

 private:
  bool fill(std::size_t n) {
    buf_.resize(std::max<std::size_t>(n, 16 * 1024));
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size(), left()));
    std::size_t got = 0;
    while (got < want) {
      const ssize_t r = ::pread(fd_, buf_.data() + got, want - got, static_cast<off_t>(off_ + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        err_ = r < 0 ? errno : EIO;
        return false;
      }
      got += static_cast<std::size_t>(r);
    }
    buf_at_ = off_;
    buf_len_ = got;
    return true;
  }

  int fd_;
  std::uint64_t size_;
  std::uint64_t off_ = 0;
  std::vector<unsigned char> buf_;
  std::uint64_t buf_at_ = 0;
  std::size_t buf_len_ = 0;
  int err_ = 0;
};

// whisper.cpp trusts a model file: a damaged header makes it abort, divide by zero or read
// far past the end, none of which can be caught; and it reads on past the end of a cut file,
// so one that ends inside its vocabulary sizes buffers from bytes it never read, one that ends
// before its weights loads as an empty model and one that ends inside its last weights loads
// with them unread. So the whole layout is walked first: the header (the magic, eleven
// hyperparameters and the mel filter bank's two dimensions, all 32-bit little-endian), the
// filter bank, the vocabulary and each weight's record, to the file's last byte.
std::optional<std::string> model_file_problem(const std::string& path) {
  constexpr std::uint32_t kMagic = 0x67676d6c;  // "ggml"
  constexpr std::int32_t kMaxAudioCtx = 1500;   // 30 s windows
  constexpr std::int32_t kMaxTextCtx = 448;
  constexpr std::int32_t kMaxLayers = 128;      // the largest Whisper has 32
  constexpr std::int32_t kFftBins = 201;        // 1 + WHISPER_N_FFT / 2
  const auto failed = [](int err) {
    return "cannot read the model file: " + std::error_code(err, std::generic_category()).message();
  };

  const files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return failed(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(errno);
  FileWalk walk(fd.get(), static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0)));
  const auto i32 = [&walk](std::int32_t& v) {
    unsigned char b[4];
    if (!walk.read(b, sizeof b)) return false;
    v = static_cast<std::int32_t>(static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
                                  (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24));
    return true;
  };

  std::array<std::int32_t, 14> v{};
  std::size_t got = 0;
  while (got < v.size() && i32(v[got])) ++got;
  if (walk.error() != 0) return failed(walk.error());
  const auto [magic, n_vocab, audio_ctx, audio_state, audio_head, audio_layer, text_ctx, text_state, text_head,
              text_layer, n_mels, ftype, filter_mels, filter_bins] = v;
  const auto bad = [](const std::string& what) { return "damaged model header: " + what; };
  const auto num = [](auto x) { return std::to_string(x); };

  if (got < 1 || static_cast<std::uint32_t>(magic) != kMagic) {
    return std::string("not a ggml Whisper model file (bad magic)");
  }
  if (got < v.size()) return std::string("the file is too short for a Whisper model header");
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

  const auto cut = [&walk, &failed](const std::string& where) -> std::optional<std::string> {
    if (walk.error() != 0) return failed(walk.error());
    return "the model file is incomplete: it ends inside its " + where;
  };
  if (!walk.skip(static_cast<std::uint64_t>(filter_mels) * static_cast<std::uint64_t>(filter_bins) * 4)) {
    return cut("mel filter bank");
  }
  std::int32_t tokens = 0;
  if (!i32(tokens)) return cut("vocabulary");
  if (tokens < 0 || tokens > n_vocab) return "damaged vocabulary: " + num(tokens) + " tokens for " + num(n_vocab);
  for (std::int32_t i = 0; i < tokens; ++i) {
    std::int32_t len = 0;
    if (!i32(len) || !walk.skip(static_cast<std::uint32_t>(len))) return cut("vocabulary");
  }
  if (walk.left() == 0) return std::string("the model file is incomplete: it holds no weights");

  // Each weight: dimensions, name length and type, the dimensions' sizes, the name, the data.
  while (walk.left() > 0) {
    std::int32_t dims = 0, name_len = 0, weight_type = 0;
    if (!i32(dims) || !i32(name_len) || !i32(weight_type)) return cut("weights");
    if (dims < 1 || dims > 4) return "damaged weights: a tensor of " + num(dims) + " dimensions";
    if (weight_type < 0 || weight_type >= GGML_TYPE_COUNT || ggml_blck_size(ggml_type(weight_type)) <= 0 ||
        ggml_type_size(ggml_type(weight_type)) == 0) {
      return "damaged weights: tensor type " + num(weight_type);
    }
    std::uint64_t elements = 1;
    for (std::int32_t d = 0; d < dims; ++d) {
      std::int32_t ne = 0;
      if (!i32(ne)) return cut("weights");
      if (ne <= 0 || ne > (1 << 24)) return "damaged weights: a dimension of " + num(ne);
      elements *= static_cast<std::uint64_t>(ne);
    }
    if (name_len <= 0 || !walk.skip(static_cast<std::uint32_t>(name_len))) return cut("weights");
    // As whisper.cpp counts them.
    const auto bytes = elements * ggml_type_size(ggml_type(weight_type)) /
                       static_cast<std::uint64_t>(ggml_blck_size(ggml_type(weight_type)));
    if (!walk.skip(bytes)) return cut("weights");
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
  params.use_gpu = true;
  params.flash_attn = true;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  log::info(kTarget, "Whisper context: use_gpu={}, flash_attn={}", params.use_gpu, params.flash_attn);

  const std::string& path = model_path.native();
  if (!text::is_valid_utf8(path)) return error::fail(AppError::general("Invalid model path encoding"));

  if (auto problem = model_file_problem(path)) {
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
  // CPU that other work left idle while the model loaded.
  const int threads = decoding_threads(available_cpus(), probe_.idle_cpus());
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
