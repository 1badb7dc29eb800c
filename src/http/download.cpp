/*
 * Streams one URL into a part file through a client of its own, whose two callbacks do the disk
 * work. The head callback accepts or refuses the answer and opens the file; the data callback then
 * writes, hashes and reports each piece. A callback that ends the transfer first leaves its reason
 * in `refused`, which is looked at before the client's own failure. Once the body has ended, the
 * length on disk is compared with the announced one before the digest is finished.
 */
#include "http/download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "files.h"
#include "text.h"

namespace parlowen::http {

namespace {

constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// Owns its OpenSSL context, so copying is deleted: two owners would free it twice. hex() finalises
// the context, so it is called once, after the last update().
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

// A failing listener does not end the download.
template <class F, class... Args>
void tell(const F& listener, Args... args) {
  if (!listener) return;
  try {
    listener(args...);
  } catch (...) {
  }
}

DownloadFailure file_failure(int err, std::string step) {
  DownloadFailure f;
  f.kind = DownloadFailure::Kind::File;
  f.error = std::error_code(err, std::system_category());
  f.step = std::move(step);
  return f;
}

}  // namespace

std::expected<Downloaded, DownloadFailure> download(const std::string& url, const std::filesystem::path& part,
                                                    const DownloadBounds& bounds, const DownloadListener& listener,
                                                    std::stop_token stop) {
  Config config;
  config.stall_limit = bounds.stall;
  config.low_speed = bounds.low_speed;
  config.max_body = bounds.max_bytes;
  auto client = Client::create(std::move(config));
  if (!client) return std::unexpected(DownloadFailure{.kind = DownloadFailure::Kind::Client, .text = client.error()});

  const auto dir = part.parent_path().empty() ? std::filesystem::path(".") : part.parent_path();
  std::optional<DownloadFailure> refused;  // why a callback ended the transfer
  std::optional<std::uint64_t> total;
  Downloaded got;
  Sha256 digest;
  files::Fd file;
  // Set one interval back so that the first piece is reported at once. After a report at 0 ms, a
  // piece at 60 ms stays silent and one at 110 ms is reported.
  auto last_report = std::chrono::steady_clock::now() - kProgressInterval;

  auto on_head = [&](const Head& head) {
    if (head.status < 200 || head.status > 299) {
      refused = DownloadFailure{.kind = DownloadFailure::Kind::Status, .status = head.status};
      return false;
    }
    total = head.content_length;
    if (total) {
      if (auto short_of = files::lacks_space(dir, *total)) {
        refused = DownloadFailure{.kind = DownloadFailure::Kind::NoRoom, .text = *short_of};
        return false;
      }
    }
    // Opened only after the checks above, because O_TRUNC empties a part file left by an earlier
    // attempt; a refused status or a full disk leaves that file as it was.
    file.reset(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file) {
      refused = file_failure(errno, "create");
      return false;
    }
    tell(listener.on_start, total);
    return true;
  };
  auto on_data = [&](std::string_view piece) {
    if (auto ec = files::write_all(file.get(), piece)) {
      refused = file_failure(ec.value(), "write");
      return false;
    }
    if (bounds.sha256) digest.update(piece);
    tell(listener.on_piece, piece);
    got.bytes += piece.size();
    const auto now = std::chrono::steady_clock::now();
    if (now - last_report >= kProgressInterval) {
      last_report = now;
      tell(listener.on_progress, got.bytes, total, false);
    }
    return true;
  };

  auto sent = client->send(Request{"GET", url, {}, std::nullopt, std::move(stop)}, on_head, on_data);
  // A callback's false also makes the send fail, but only as a stopped transfer; the reason kept
  // here is the more precise one, so it goes first.
  if (refused) return std::unexpected(std::move(*refused));
  if (!sent) {
    // What passed a bound is of no use to anyone.
    if (sent.error().limit == Failure::Limit::TooLarge) {
      file.reset();
      // A failed removal is dropped so that the caller still gets the transfer's failure.
      std::error_code ignored;
      std::filesystem::remove(part, ignored);
    }
    return std::unexpected(
        DownloadFailure{.kind = DownloadFailure::Kind::Transfer, .transfer = std::move(sent.error())});
  }
  tell(listener.on_progress, got.bytes, total, true);

  // The length as the disk has it, not as it was counted.
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(file_failure(errno, "size of"));
  // Closed explicitly because the system may report a write error only at this point.
  if (auto ec = file.close()) return std::unexpected(file_failure(ec.value(), "close"));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // With 1000 bytes announced and 900 on disk, this gives Short with `bytes` 900 and `announced`
  // 1000. Without an announced length there is nothing to compare.
  if (total && size != *total) {
    return std::unexpected(DownloadFailure{.kind = DownloadFailure::Kind::Short, .bytes = size, .announced = *total});
  }
  if (bounds.sha256) got.sha256 = digest.hex();
  return got;
}

}  // namespace parlowen::http
