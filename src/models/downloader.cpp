#include "models/downloader.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "files.h"
#include "http/client.h"
#include "logging.h"
#include "paths.h"
#include "record.h"
#include "text.h"

namespace parlowen::models::downloader {

namespace {

constexpr const char* kTarget = "parlowen_lib::models::downloader";
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

using Done = runtime::Done<Result<void>>;

AppError io_error(int err, std::string detail) {
  return error::IoError{std::error_code(err, std::system_category()), std::move(detail)};
}

// The partial file, closed on every path.
class PartFile {
 public:
  PartFile() = default;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<void> open(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return error::fail(io_error(errno, "create " + path.string()));
    return {};
  }

  Result<void> write_all(std::string_view data) {
    if (auto ec = files::write_all(fd_, data)) return error::fail(io_error(ec.value(), "write"));
    return {};
  }

  // Flushed to the disk, then closed.
  Result<void> close() {
    const int fd = std::exchange(fd_, -1);
    if (fd < 0) return {};
    if (::fsync(fd) != 0) {
      const int err = errno;
      ::close(fd);
      return error::fail(io_error(err, "flush"));
    }
    if (::close(fd) != 0 && errno != EINTR) return error::fail(io_error(errno, "close"));
    return {};
  }

 private:
  int fd_ = -1;
};

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_) EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
  }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256() { EVP_MD_CTX_free(ctx_); }

  void update(std::string_view data) {
    if (ctx_) EVP_DigestUpdate(ctx_, data.data(), data.size());
  }

  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ctx_ || EVP_DigestFinal_ex(ctx_, md, &len) != 1) return {};
    return text::hex(md, len);
  }

 private:
  EVP_MD_CTX* ctx_;
};

struct Job {
  std::string url;
  std::filesystem::path target_dir;
  std::string file_name;
  std::optional<std::string> expected_sha256;
  std::string model_id;
  ProgressCallback on_progress;
  Options options;
};

// What the file at `path` should have been when it is not of `kind` (a text with one {} for
// the file's name); none when it is.
std::optional<std::string> not_of_kind(const std::filesystem::path& path, FileKind kind) {
  if (kind == FileKind::Any) return std::nullopt;
  unsigned char head[8] = {};
  std::size_t got = 0;
  if (const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    while (got < sizeof head) {
      const auto n = ::read(fd, head + got, sizeof head - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  auto word = [&](std::size_t at) {
    return static_cast<std::uint32_t>(head[at]) | static_cast<std::uint32_t>(head[at + 1]) << 8 |
           static_cast<std::uint32_t>(head[at + 2]) << 16 | static_cast<std::uint32_t>(head[at + 3]) << 24;
  };
  if (kind == FileKind::Whisper) {
    if (got >= 4 && word(0) == 0x67676d6c) return std::nullopt;
    return std::string("a Whisper model: {} does not begin with a ggml header");
  }
  if (got >= 8 && std::string_view(reinterpret_cast<const char*>(head), 4) == "GGUF" && (word(4) == 2 || word(4) == 3))
    return std::nullopt;
  return std::string("a language model: {} does not begin with a GGUF header and version");
}

void report(const Job& job, const DownloadProgress& p) {
  if (!job.on_progress) return;
  try {
    job.on_progress(p);
  } catch (...) {
    // A failing listener does not end the download.
  }
}

// The transfer itself, on the download's own thread.
Result<void> transfer(const Job& job, std::stop_token stop_token) {
  const auto final_path = job.target_dir / job.file_name;
  const auto part_path = job.target_dir / (job.file_name + ".part");

  http::Config config;
  config.stall_limit = job.options.stall;
  config.low_speed = job.options.low_speed;
  config.max_body = job.options.max_bytes;
  auto client = http::Client::create(std::move(config));
  if (!client) return error::fail(AppError::general("Failed to create HTTP client: " + client.error()));

  std::optional<AppError> stop;  // why a callback ended the transfer
  std::optional<std::uint64_t> total;
  std::uint64_t received = 0;
  Sha256 digest;
  PartFile part;
  auto last_report = std::chrono::steady_clock::now() - kProgressInterval;

  auto on_head = [&](const http::Head& head) {
    if (head.status < 200 || head.status > 299) {
      stop = AppError::general("Download failed with status: " + http::status_text(head.status));
      return false;
    }
    total = head.content_length;
    if (total) {
      if (auto short_of = files::lacks_space(job.target_dir, *total)) {
        stop = AppError::general("Not enough disk space for " + job.file_name + ": " + *short_of);
        return false;
      }
    }
    if (auto opened = part.open(part_path); !opened) {
      stop = opened.error();
      return false;
    }
    return true;
  };
  auto on_data = [&](std::string_view chunk) {
    if (auto written = part.write_all(chunk); !written) {
      stop = written.error();
      return false;
    }
    digest.update(chunk);
    received += chunk.size();
    const auto now = std::chrono::steady_clock::now();
    if (now - last_report >= kProgressInterval) {
      last_report = now;
      report(job, {job.model_id, received, total,
                   total ? static_cast<double>(received) / static_cast<double>(*total) : 0.0});
    }
    return true;
  };

  auto sent = client->send(http::Request{"GET", job.url, {}, std::nullopt, std::move(stop_token)}, on_head, on_data);
  if (!sent) {
    const auto& f = sent.error();
    // What passed a bound is of no use to anyone.
    if (f.limit == http::Failure::Limit::TooLarge) {
      std::error_code ignored;
      std::filesystem::remove(part_path, ignored);
    }
    switch (f.stage) {
      case http::Failure::Stage::Stopped:
        if (stop) return error::fail(*stop);
        return error::fail(AppError::general("Download stream error: " + f.message));
      case http::Failure::Stage::Request:
        return error::fail(AppError::general("Download request failed: " + f.message));
      case http::Failure::Stage::Body:
        return error::fail(AppError::general("Download stream error: " + f.message));
    }
  }

  report(job, {job.model_id, received, total,
               total ? static_cast<double>(received) / static_cast<double>(*total) : 1.0});

  PW_TRY(closed, part.close());

  // Checked on the partial file, so a bad transfer never replaces a good copy.
  std::error_code ec;
  if (total) {
    const auto size = std::filesystem::file_size(part_path, ec);
    if (ec) return error::fail(error::IoError{ec, "size of " + part_path.string()});
    if (size != *total) {
      std::filesystem::remove(part_path, ec);
      return error::fail(AppError::general("File size mismatch: expected " + std::to_string(*total) + " bytes, got " +
                                           std::to_string(size) + " bytes"));
    }
  }
  const auto computed = digest.hex();
  if (job.expected_sha256) {
    if (computed != *job.expected_sha256) {
      std::filesystem::remove(part_path, ec);
      return error::fail(AppError::general("SHA-256 mismatch: expected " + *job.expected_sha256 + ", got " + computed +
                                           ". The download may be corrupted."));
    }
    log::info(kTarget, "SHA-256 verified for {}", job.file_name);
  } else if (auto why = not_of_kind(part_path, job.options.kind)) {
    std::filesystem::remove(part_path, ec);
    return error::fail(AppError::general("Downloaded file is not " + fmt::format(fmt::runtime(*why), job.file_name)));
  }

  std::filesystem::rename(part_path, final_path, ec);
  if (ec) return error::fail(error::IoError{ec, "rename " + part_path.string()});
  if (auto synced = files::sync_dir(job.target_dir))
    return error::fail(error::IoError{synced, "flush " + job.target_dir.string()});
  return {};
}

Result<void> transfer_catching(const Job& job, std::stop_token stop) {
  try {
    return transfer(job, std::move(stop));
  } catch (const std::exception& e) {
    return error::fail(AppError::general(std::string("Download stream error: ") + e.what()));
  } catch (...) {
    return error::fail(AppError::general("Download stream error"));
  }
}

// Downloads in progress, by partial file: who else is waiting for each.
struct Flight {
  std::string url;
  std::optional<std::string> expected_sha256;
  std::vector<Done> waiters;
};
struct Flights {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Flight>> by_file;
};
// Never destroyed: a download thread may still run while the process exits.
Flights& flights() {
  static auto* f = new Flights();
  return *f;
}

void land(const std::string& key, const Result<void>& result) {
  std::vector<Done> waiters;
  {
    auto& f = flights();
    std::lock_guard<std::mutex> lk(f.mutex);
    auto it = f.by_file.find(key);
    if (it != f.by_file.end()) {
      waiters = std::move(it->second->waiters);
      f.by_file.erase(it);
    }
  }
  for (auto& w : waiters) w(result);
}

}  // namespace

nlohmann::ordered_json to_json(const DownloadProgress& p) {
  using record::field;
  return record::write(p, field("model_id", &DownloadProgress::model_id),
                       field("downloaded_bytes", &DownloadProgress::downloaded_bytes),
                       field("total_bytes", &DownloadProgress::total_bytes),
                       field("progress", &DownloadProgress::progress));
}

FileKind kind_of(std::string_view model_type) {
  if (model_type == "transcription") return FileKind::Whisper;
  if (model_type == "summarization") return FileKind::Gguf;
  return FileKind::Any;
}

std::uint64_t model_bound(std::optional<std::int64_t> catalogue_size) {
  if (!catalogue_size || *catalogue_size <= 0) return http::limits::kModelMaxBytes;
  return static_cast<std::uint64_t>(*catalogue_size) * http::limits::kModelSizeFactor;
}

Result<std::string> file_name_from_url(std::string_view url) {
  auto path = url.substr(0, url.find_first_of("?#"));
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!paths::is_plain_file_name(name)) {
    return error::fail(AppError::general("Invalid file name in download URL: " + std::string(url)));
  }
  return std::string(name);
}

runtime::Task<Result<void>> download_model(std::string url, std::filesystem::path target_dir, std::string file_name,
                                           std::optional<std::string> expected_sha256, std::string model_id,
                                           ProgressCallback on_progress, Options options) {
  if (!paths::is_plain_file_name(file_name)) {
    co_return error::fail(AppError::general("Invalid download file name: " + file_name));
  }
  std::error_code ec;
  std::filesystem::create_directories(target_dir, ec);
  if (ec) co_return error::fail(error::IoError{ec, "create " + target_dir.string()});

  auto key_path = std::filesystem::weakly_canonical(target_dir / (file_name + ".part"), ec);
  const std::string key = ec ? (target_dir / (file_name + ".part")).lexically_normal().string() : key_path.string();

  Job job{std::move(url), std::move(target_dir), std::move(file_name), std::move(expected_sha256), std::move(model_id),
          std::move(on_progress), options};

  for (;;) {
    // Join the running download of this file, or wait for it and start over.
    bool joined = false;
    bool owner = false;
    auto look = runtime::await_done<Result<void>>([&](Done done) {
      auto& f = flights();
      std::lock_guard<std::mutex> lk(f.mutex);
      auto it = f.by_file.find(key);
      if (it != f.by_file.end()) {
        joined = it->second->url == job.url && it->second->expected_sha256 == job.expected_sha256;
        it->second->waiters.push_back(std::move(done));
        return;
      }
      owner = true;
      f.by_file.emplace(key, std::make_shared<Flight>(Flight{job.url, job.expected_sha256, {}}));
      done({});  // nothing to wait for
    });
    auto waited = co_await std::move(look);
    if (joined) co_return waited;
    if (!owner) continue;

    Result<void> result;
    try {
      // The thread hands the result to the waiters itself: at the runtime's end this task
      // is not resumed.
      auto fetch = runtime::run_on_thread([&job, key](std::stop_token stop) {
        auto r = transfer_catching(job, std::move(stop));
        land(key, r);
        return r;
      });
      result = co_await std::move(fetch);
    } catch (const std::system_error& e) {
      result = error::fail(error::IoError{e.code(), "start download thread"});
      land(key, result);
    }
    co_return result;
  }
}

}  // namespace parlowen::models::downloader
