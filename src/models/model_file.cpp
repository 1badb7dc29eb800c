#include "models/model_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <tuple>
#include <vector>

#include "files.h"

namespace parlowen::models::model_file {

namespace {

std::uint32_t le32(const unsigned char* b) {
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

// Reads a file front to back through a small buffer; reading or skipping past its end fails.
class FileWalk {
 public:
  FileWalk(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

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
  bool i32(std::int32_t& v) {
    unsigned char b[4];
    if (!read(b, sizeof b)) return false;
    v = static_cast<std::int32_t>(le32(b));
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

}  // namespace

Kind kind_of(std::string_view model_type) {
  if (model_type == "transcription") return Kind::Whisper;
  if (model_type == "summarization") return Kind::Gguf;
  return Kind::Any;
}

std::optional<std::string> not_of_kind(const std::filesystem::path& path, Kind kind) {
  if (kind == Kind::Any) return std::nullopt;
  unsigned char head[8] = {};
  std::size_t got = 0;
  if (const files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); fd) {
    while (got < sizeof head) {
      const auto n = ::read(fd.get(), head + got, sizeof head - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  if (kind == Kind::Whisper) {
    if (got >= 4 && le32(head) == kWhisperMagic) return std::nullopt;
    return std::string("a Whisper model: {} does not begin with a ggml header");
  }
  if (got >= 8 && std::string_view(reinterpret_cast<const char*>(head), 4) == kGgufMagic &&
      std::ranges::find(kGgufVersions, le32(head + 4)) != std::end(kGgufVersions))
    return std::nullopt;
  return std::string("a language model: {} does not begin with a GGUF header and version");
}

// The bounds below follow the loader of whisper.cpp 1.7.5 (the sources of nodejs-whisper
// 0.2.9, pinned in deps/package.json); read its whisper_model_load again when the pin moves.
// That loader trusts a model file: a damaged header makes it abort, divide by zero or read
// far past the end, none of which can be caught; and it reads on past the end of a cut file,
// so one that ends inside its vocabulary sizes buffers from bytes it never read, one that ends
// before its weights loads as an empty model and one that ends inside its last weights loads
// with them unread. So the whole layout is walked first: the header (the magic, eleven
// hyperparameters and the mel filter bank's two dimensions, all 32-bit little-endian), the
// filter bank, the vocabulary and each weight's record, to the file's last byte.
std::optional<std::string> whisper_problem(const std::filesystem::path& path, const WeightTypes& types) {
  constexpr std::int32_t kMaxAudioCtx = 1500;  // 30 s windows
  constexpr std::int32_t kMaxTextCtx = 448;
  constexpr std::int32_t kMaxLayers = 128;  // the largest Whisper has 32
  constexpr std::int32_t kFftBins = 201;    // 1 + WHISPER_N_FFT / 2
  const auto failed = [](int err) {
    return "cannot read the model file: " + std::error_code(err, std::generic_category()).message();
  };

  const files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return failed(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(errno);
  FileWalk walk(fd.get(), static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0)));

  std::array<std::int32_t, 14> v{};
  std::size_t got = 0;
  while (got < v.size() && walk.i32(v[got])) ++got;
  if (walk.error() != 0) return failed(walk.error());
  const auto [magic, n_vocab, audio_ctx, audio_state, audio_head, audio_layer, text_ctx, text_state, text_head,
              text_layer, n_mels, ftype, filter_mels, filter_bins] = v;
  const auto bad = [](const std::string& what) { return "damaged model header: " + what; };
  const auto num = [](auto x) { return std::to_string(x); };

  if (got < 1 || static_cast<std::uint32_t>(magic) != kWhisperMagic) {
    return std::string("not a ggml Whisper model file (bad magic)");
  }
  if (got < v.size()) return std::string("the file is too short for a Whisper model header");
  // English, multilingual, and large-v3 with its 100th language.
  if (n_vocab < 51864 || n_vocab > 51866) return bad("vocabulary size " + num(n_vocab));
  if (audio_ctx <= 0 || audio_ctx > kMaxAudioCtx) return bad("audio context " + num(audio_ctx));
  if (text_ctx <= 0 || text_ctx > kMaxTextCtx) return bad("text context " + num(text_ctx));
  for (const auto& [name, state, heads, layers] : {std::tuple{"audio", audio_state, audio_head, audio_layer},
                                                   std::tuple{"text", text_state, text_head, text_layer}}) {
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
  if (!walk.i32(tokens)) return cut("vocabulary");
  if (tokens < 0 || tokens > n_vocab) return "damaged vocabulary: " + num(tokens) + " tokens for " + num(n_vocab);
  for (std::int32_t i = 0; i < tokens; ++i) {
    std::int32_t len = 0;
    if (!walk.i32(len) || !walk.skip(static_cast<std::uint32_t>(len))) return cut("vocabulary");
  }
  if (walk.left() == 0) return std::string("the model file is incomplete: it holds no weights");

  // Each weight: dimensions, name length and type, the dimensions' sizes, the name, the data.
  while (walk.left() > 0) {
    std::int32_t dims = 0, name_len = 0, weight_type = 0;
    if (!walk.i32(dims) || !walk.i32(name_len) || !walk.i32(weight_type)) return cut("weights");
    if (dims < 1 || dims > 4) return "damaged weights: a tensor of " + num(dims) + " dimensions";
    const auto stored = types(weight_type);
    if (!stored || stored->block == 0 || stored->bytes == 0) return "damaged weights: tensor type " + num(weight_type);
    std::uint64_t elements = 1;
    for (std::int32_t d = 0; d < dims; ++d) {
      std::int32_t ne = 0;
      if (!walk.i32(ne)) return cut("weights");
      if (ne <= 0 || ne > (1 << 24)) return "damaged weights: a dimension of " + num(ne);
      elements *= static_cast<std::uint64_t>(ne);
    }
    if (name_len <= 0 || !walk.skip(static_cast<std::uint32_t>(name_len))) return cut("weights");
    // As the loader counts them.
    if (!walk.skip(elements * stored->bytes / stored->block)) return cut("weights");
  }
  return std::nullopt;
}

}  // namespace parlowen::models::model_file
