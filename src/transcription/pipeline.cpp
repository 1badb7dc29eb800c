/*
 * Turns a WAV file into cleaned mono samples at the mixer's target rate and passes them to the
 * Whisper engine, whose segments become database rows for one session. libsndfile reads through
 * callbacks on a heap-held Source, which can overlay a corrected data length without touching the
 * file on disk. The decoding helpers pull blocks of whole frames from the reader until a read
 * answers 0, then close it, so a reader yields its samples once. Failures travel back as error
 * values: plain text from opening the file, wrapped into an application error further up.
 */
#include "transcription/pipeline.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include "audio/mixer.h"
#include "logging.h"
#include "transcription/engine.h"

namespace parlowen::transcription::pipeline {

namespace {

constexpr const char* kTarget = "parlowen_lib::transcription::pipeline";
constexpr int kMinSampleRate = 1000;
constexpr int kMaxSampleRate = 768000;
// Samples per read: whole frames of up to this many samples.
constexpr std::size_t kBlock = 1 << 16;

// Builds the value byte by byte, so the result does not depend on the host's byte order. Each byte
// is widened before its shift, because a promoted int would overflow when p[3] is 128 or more.
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

// The file as libsndfile reads it: its bytes, with a repaired data length laid over the
// header when the stored one is 0.
struct WavReader::Source {
  int fd = -1;
  sf_count_t size = 0;
  // Position of the next read as libsndfile sees it. The descriptor's own offset plays no part,
  // since pread is given its position each time.
  sf_count_t pos = 0;
  sf_count_t patch_at = -1;  // offset of the four bytes below, or -1
  std::array<unsigned char, 4> patch{};

  ~Source() {
    if (fd >= 0) ::close(fd);
  }

  // A RIFF/WAVE file whose data chunk says 0 bytes while bytes follow it gets the length
  // up to the end of the file.
  void repair_header() {
    // Walks the chunk list from byte 12. With a 16-byte format chunk first, the next header is at
    // 12 + 8 + 16 = 36; if that is an empty data chunk in a file of 1044 bytes, rest is 1000 and
    // the bytes E8 03 00 00 are laid over offset 40. Any failed read or unexpected tag leaves the
    // file as it was.
    unsigned char head[12];
    if (::pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return;
    if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) return;
    sf_count_t at = 12;
    while (at + 8 <= size) {
      unsigned char chunk[8];
      if (::pread(fd, chunk, sizeof chunk, at) != static_cast<ssize_t>(sizeof chunk)) return;
      const std::uint32_t len = le32(chunk + 4);
      if (std::memcmp(chunk, "data", 4) == 0) {
        const sf_count_t rest = size - (at + 8);
        if (len == 0 && rest > 0) {
          // The length field has only 32 bits, so a longer remainder is capped at the largest
          // value it can hold.
          const auto fixed = static_cast<std::uint32_t>(std::min<sf_count_t>(rest, 0xFFFFFFFF));
          patch = {static_cast<unsigned char>(fixed & 0xFF), static_cast<unsigned char>((fixed >> 8) & 0xFF),
                   static_cast<unsigned char>((fixed >> 16) & 0xFF), static_cast<unsigned char>((fixed >> 24) & 0xFF)};
          patch_at = at + 4;
        }
        return;
      }
      // Chunks are padded to an even length: one of 5 bytes takes 8 + 5 + 1 = 14. The step is at
      // least 8, so the walk ends even when lengths are 0.
      at += 8 + static_cast<sf_count_t>(len) + static_cast<sf_count_t>(len & 1);
    }
  }

  static sf_count_t get_filelen(void* self) { return static_cast<Source*>(self)->size; }

  static sf_count_t seek(sf_count_t offset, int whence, void* self) {
    auto* s = static_cast<Source*>(self);
    // SEEK_SET needs no branch, as the offset is already absolute. A target before the start is
    // refused and leaves pos unchanged; one past the end is accepted, and reads there get 0 bytes.
    sf_count_t to = offset;
    if (whence == SEEK_CUR) to = s->pos + offset;
    if (whence == SEEK_END) to = s->size + offset;
    if (to < 0) return -1;
    s->pos = to;
    return to;
  }

  static sf_count_t read(void* ptr, sf_count_t count, void* self) {
    auto* s = static_cast<Source*>(self);
    auto* out = static_cast<unsigned char*>(ptr);
    sf_count_t done = 0;
    // pread may deliver less than asked, so this repeats until the request is filled, the file
    // ends or an error occurs. An interrupted call is retried; after other errors the bytes read
    // so far still count.
    while (done < count) {
      const ssize_t n = ::pread(s->fd, out + done, static_cast<std::size_t>(count - done), s->pos + done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += n;
    }
    // Replaces only those patch bytes that fall inside this read, so a read may begin or end in
    // the middle of the length field. With patch_at 40, a read of 8 bytes from 36 gets them at
    // out[4] to out[7], while one starting at 42 gets just the last two. This must come before pos
    // moves on.
    if (s->patch_at >= 0) {
      for (sf_count_t i = 0; i < 4; ++i) {
        const sf_count_t at = s->patch_at + i;
        if (at >= s->pos && at < s->pos + done) out[at - s->pos] = s->patch[static_cast<std::size_t>(i)];
      }
    }
    s->pos += done;
    return done;
  }

  static sf_count_t write(const void*, sf_count_t, void*) { return 0; }

  static sf_count_t tell(void* self) { return static_cast<Source*>(self)->pos; }
};

Expected<WavReader> WavReader::open(const std::filesystem::path& path) {
  auto source = std::make_unique<Source>();
  source->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (source->fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  struct stat st {};
  if (::fstat(source->fd, &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  if (st.st_size == 0) return std::unexpected(std::string("the file is empty"));
  source->size = st.st_size;
  // Has to run before libsndfile opens the file, because the header is parsed during that call.
  source->repair_header();

  SF_VIRTUAL_IO io{&Source::get_filelen, &Source::seek, &Source::read, &Source::write, &Source::tell};
  SF_INFO info{};
  SNDFILE* file = sf_open_virtual(&io, SFM_READ, &info, source.get());
  if (file == nullptr) return std::unexpected(std::string(sf_strerror(nullptr)));

  // The reader takes ownership before the checks below, so each early return closes the libsndfile
  // handle and then the descriptor through its destructor.
  WavReader reader;
  reader.source_ = std::move(source);
  reader.file_ = file;

  // libsndfile opens many other audio formats as well, so a successful open does not yet mean a
  // WAV file.
  const int major = info.format & SF_FORMAT_TYPEMASK;
  if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX && major != SF_FORMAT_RF64) {
    return std::unexpected(std::string("not a WAV file"));
  }
  WavFormat& f = reader.format_;
  f.channels = static_cast<std::uint16_t>(info.channels);
  f.sample_rate = static_cast<std::uint32_t>(info.samplerate);
  // Every rate becomes 16 kHz in one allocation: a 200 kB file declaring 1 Hz would need 6 GB.
  if (info.samplerate < kMinSampleRate || info.samplerate > kMaxSampleRate) {
    return std::unexpected("sample rate " + std::to_string(info.samplerate) + " Hz is outside " +
                           std::to_string(kMinSampleRate) + " to " + std::to_string(kMaxSampleRate) + " Hz");
  }
  switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_S8:
      f.bits_per_sample = 8;
      break;
    case SF_FORMAT_PCM_16:
      f.bits_per_sample = 16;
      break;
    case SF_FORMAT_PCM_24:
      f.bits_per_sample = 24;
      break;
    case SF_FORMAT_PCM_32:
      f.bits_per_sample = 32;
      break;
    case SF_FORMAT_FLOAT:
      f.bits_per_sample = 32;
      f.sample_format = SampleFormat::Float;
      break;
    case SF_FORMAT_DOUBLE:
      f.bits_per_sample = 64;
      f.sample_format = SampleFormat::Float;
      break;
    default:
      return std::unexpected(std::string("unsupported sample encoding (only PCM and IEEE float are read)"));
  }
  // The header's count is a hint: a damaged one must not make us reserve a fortune.
  const sf_count_t frame_bytes = std::max(info.channels, 1) * std::max(f.bits_per_sample / 8, 1);
  reader.frames_ = std::clamp<sf_count_t>(info.frames, 0, reader.source_->size / frame_bytes);
  return reader;
}

// libsndfile holds the raw address of the Source; moving the unique_ptr leaves that object where
// it is, so the handle stays valid. Clearing the other reader's file_ prevents a second sf_close.
WavReader::WavReader(WavReader&& other) noexcept
    : source_(std::move(other.source_)),
      file_(std::exchange(other.file_, nullptr)),
      format_(other.format_),
      frames_(other.frames_) {}

WavReader::~WavReader() { close(); }

// The handle goes first, since libsndfile may still use the callbacks while closing and they need
// the Source. Repeated calls do nothing, and later reads answer 0.
void WavReader::close() {
  if (file_ != nullptr) sf_close(file_);
  file_ = nullptr;
  source_.reset();
}

// Counts samples, not frames: room for 10 samples with 4 channels reads up to 2 frames and answers
// 8. A span shorter than one frame answers 0, just like the end of the file.
std::size_t WavReader::read_int(std::span<std::int32_t> out) {
  if (file_ == nullptr || format_.channels == 0) return 0;
  const auto frames = static_cast<sf_count_t>(out.size() / format_.channels);
  const sf_count_t got = sf_readf_int(file_, out.data(), frames);
  return got > 0 ? static_cast<std::size_t>(got) * format_.channels : 0;
}

std::size_t WavReader::read_float(std::span<float> out) {
  if (file_ == nullptr || format_.channels == 0) return 0;
  const auto frames = static_cast<sf_count_t>(out.size() / format_.channels);
  const sf_count_t got = sf_readf_float(file_, out.data(), frames);
  return got > 0 ? static_cast<std::size_t>(got) * format_.channels : 0;
}

namespace {

// Hands every decodable sample to `take` as 32-bit floats, a block of whole frames at a
// time, then closes the reader.
template <class Take>
void for_each_block(WavReader& reader, Take take) {
  const WavFormat f = reader.format();
  if (f.channels == 0) {
    reader.close();
    return;
  }
  // Rounds down to whole frames: 6 channels give 65536 - 4 = 65532. A 16-bit channel count is at
  // most 65535, so the block always holds at least one frame.
  const std::size_t block = kBlock - kBlock % f.channels;
  std::vector<float> floats(block);
  if (f.sample_format == SampleFormat::Int) {
    // libsndfile hands integers left-aligned in 32 bits; shift back to the file's width.
    const int shift = 32 - f.bits_per_sample;
    // For 16 bits the shift is 16 and the divisor 32768, so 0x40000000 becomes 16384 and then 0.5.
    // The 64-bit 1 is needed at 32 bits, where shifting by 31 would not fit an int.
    const auto divisor = static_cast<float>(std::int64_t{1} << (f.bits_per_sample - 1));
    std::vector<std::int32_t> ints(block);
    for (std::size_t n; (n = reader.read_int(ints)) != 0;) {
      for (std::size_t i = 0; i < n; ++i) floats[i] = static_cast<float>(ints[i] >> shift) / divisor;
      take(std::span<const float>(floats.data(), n));
    }
  } else if (f.bits_per_sample == 32) {
    for (std::size_t n; (n = reader.read_float(floats)) != 0;) take(std::span<const float>(floats.data(), n));
  }
  // Floats of any other width do not decode: no samples.
  reader.close();
}

// Appends the mean of each whole frame of `in` to `out`.
void mix_frames(std::span<const float> in, std::uint16_t channels, std::vector<float>& out) {
  const std::size_t frames = in.size() / channels;
  // Blocks arrive one after another, so the new means go behind those already in out. A stereo
  // frame of 0.5 and -0.25 adds 0.125. The channel count must not be 0; callers handle 0 and 1
  // themselves.
  const std::size_t at = out.size();
  out.resize(at + frames);
  const auto divisor = static_cast<float>(channels);
  for (std::size_t i = 0; i < frames; ++i) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) sum += in[i * channels + c];
    out[at + i] = sum / divisor;
  }
}

}  // namespace

std::vector<float> read_wav_samples(WavReader& reader) {
  std::vector<float> out;
  // Only a starting capacity; the vector still grows if more samples decode than the header
  // announced.
  out.reserve(static_cast<std::size_t>(reader.frames()) * reader.format().channels);
  for_each_block(reader, [&](std::span<const float> block) { out.insert(out.end(), block.begin(), block.end()); });
  return out;
}

std::vector<float> read_mono_samples(WavReader& reader) {
  const std::uint16_t channels = reader.format().channels;
  if (channels <= 1) return read_wav_samples(reader);
  std::vector<float> mono;
  mono.reserve(static_cast<std::size_t>(reader.frames()));
  for_each_block(reader, [&](std::span<const float> block) { mix_frames(block, channels, mono); });
  return mono;
}

std::vector<float> downmix(std::vector<float> samples, std::uint16_t channels) {
  if (channels <= 1) return samples;
  std::vector<float> mono;
  mix_frames(samples, channels, mono);
  return mono;
}

std::size_t sanitize(std::span<float> samples) {
  std::size_t invalid = 0;
  for (float& s : samples) {
    // Tested before clamping, because std::clamp would let NaN through and turn an infinity into
    // full scale instead of silence.
    if (!std::isfinite(s)) {
      ++invalid;
      s = 0.0f;
    } else {
      s = std::clamp(s, -1.0f, 1.0f);
    }
  }
  return invalid;
}

Result<std::vector<float>> load_samples(const std::filesystem::path& wav_path) {
  auto reader = WavReader::open(wav_path);
  if (!reader) return error::fail(AppError::general("Failed to open WAV file: " + reader.error()));
  const WavFormat format = reader->format();

  std::vector<float> samples = read_mono_samples(*reader);
  if (format.sample_rate != audio::mixer::kTargetRate) {
    PW_TRY(resampled, audio::mixer::resample(samples, format.sample_rate));
    samples = std::move(*resampled);
  }

  log::info(kTarget, "Loaded {} samples ({:.1f}s at 16kHz)", samples.size(),
            static_cast<double>(samples.size()) / 16000.0);
  if (samples.empty()) return error::fail(AppError::general("WAV file contains no audio samples"));

  // Comes after resampling, so the range and finiteness hold for the samples actually returned,
  // and the logged count refers to those.
  const std::size_t invalid = sanitize(samples);
  if (invalid != 0) log::warn(kTarget, "{} invalid (NaN/Inf) samples found, replacing with 0.0", invalid);
  return samples;
}

Result<PipelineResult> transcribe_wav(const std::filesystem::path& model_path, const std::filesystem::path& wav_path,
                                      std::int64_t session_id, const std::optional<std::string>& language) {
  log::info(kTarget, "Starting transcription: model={}, wav={}", model_path.string(), wav_path.string());
  // The recording is read before the model is loaded, so an unusable WAV file fails without the
  // cost of loading.
  PW_TRY(samples, load_samples(wav_path));

  log::info(kTarget, "Loading Whisper model from: {}", model_path.string());
  PW_TRY(engine, engine::WhisperEngine::load(model_path));
  log::info(kTarget, "Whisper model loaded successfully");
  log::info(kTarget, "Starting Whisper inference...");

  PW_TRY(transcript, engine->transcribe(*samples, language));
  log::info(kTarget, "Transcription complete: {} segments", transcript->first.size());

  PipelineResult result;
  result.segments.reserve(transcript->first.size());
  for (auto& s : transcript->first) {
    result.segments.push_back(
        db::segments::NewSegment{session_id, std::nullopt, s.start_ms, s.end_ms, std::move(s.text), std::nullopt});
  }
  result.language = std::move(transcript->second);
  return result;
}

}  // namespace parlowen::transcription::pipeline
