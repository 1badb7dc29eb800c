/*
 * Serves scripted replies over HTTP or HTTPS on the loopback address, so that client code can be
 * tested against slow, cut, stalled and odd responses. The constructor makes a throwaway
 * certificate authority and server certificate, takes a free port and starts one thread that runs
 * the network work as coroutines. A connection carries one request: it is read, recorded, matched
 * to a handler by path, and answered as the Reply says. Tests add routes and read the records from
 * their own threads, under the mutex that guards those maps. Large bodies come from a repeating
 * byte pattern that a test can recompute or hash by itself.
 */
#include "support/https_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <fstream>
#include <stdexcept>
#include <type_traits>

namespace parlowen::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Both the period of the pattern and the largest piece sent in one write: 1048576 bytes.
constexpr std::size_t kBlock = 1 << 20;

// kBlock pseudo-random bytes, twice over, so any window of up to kBlock is contiguous.
const std::string& pattern_block() {
  // Built once, on first use, and read-only afterwards, so the server thread and the tests can
  // share it. The fixed seed gives the same bytes in each run.
  static const std::string block = [] {
    std::string b(2 * kBlock, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i < kBlock; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b[i] = static_cast<char>(x >> 56);
    }
    // With the second copy, a window of 3 bytes at offset 1048575 reads the last byte of the block
    // and then its first two, with no wrap to handle.
    std::copy(b.begin(), b.begin() + kBlock, b.begin() + kBlock);
    return b;
  }();
  return block;
}

// ---- certificates ----

struct Pki {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
};

// Setup errors throw, so a test stops at the cause and not at a later handshake.
[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("test certificate: ") + what); }

EVP_PKEY* new_key() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) fail("key");
  return k;
}

// The context names both certificates because some values are computed from them: "hash" from the
// subject's public key, "keyid" from the issuer's key identifier. The key and the issuer's
// identifier must therefore be in place before the call.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) fail("extension");
  // The certificate takes a copy, so the extension made here is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Leaves the issuer name, the extensions and the signature to the caller, who also frees the
// result.
X509* new_cert(EVP_PKEY* key, const char* cn, long serial) {
  X509* c = X509_new();
  // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Valid from an hour ago, so a slightly slow clock does not reject it, until a week from now.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 7 * 24 * 3600);
  // The certificate takes its own reference; the caller still frees its key.
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return c;
}

template <class F>
std::string to_pem(F write) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!write(bio)) fail("pem");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's memory, so the text is copied before the BIO is freed.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// The order matters: the authority gets its key identifier before the server certificate refers to
// it, and each certificate is signed last because the signature covers the names and extensions
// set before.
Pki make_pki() {
  EVP_PKEY* ca_key = new_key();
  X509* ca = new_cert(ca_key, "Parlowen Test CA", 1);
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  add_ext(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(ca, ca, NID_subject_key_identifier, "hash");
  if (X509_sign(ca, ca_key, EVP_sha256()) == 0) fail("sign ca");

  EVP_PKEY* key = new_key();
  X509* cert = new_cert(key, "127.0.0.1", 2);
  X509_set_issuer_name(cert, X509_get_subject_name(ca));
  add_ext(cert, ca, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert, ca, NID_key_usage, "critical,digitalSignature");
  add_ext(cert, ca, NID_ext_key_usage, "serverAuth");
  // Clients connect by IP address, and host checking then looks for an IP entry here; the common
  // name would not do.
  add_ext(cert, ca, NID_subject_alt_name, "IP:127.0.0.1");
  add_ext(cert, ca, NID_authority_key_identifier, "keyid");
  if (X509_sign(cert, ca_key, EVP_sha256()) == 0) fail("sign server");

  Pki pki;
  pki.ca_pem = to_pem([&](BIO* b) { return PEM_write_bio_X509(b, ca) == 1; });
  pki.cert_pem = to_pem([&](BIO* b) { return PEM_write_bio_X509(b, cert) == 1; });
  pki.key_pem =
      to_pem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr) == 1; });
  X509_free(cert);
  EVP_PKEY_free(key);
  X509_free(ca);
  EVP_PKEY_free(ca_key);
  return pki;
}

// Routes ignore query and fragment: "/a?x=1" is looked up as "/a". With neither present,
// find_first_of gives npos and the whole target is kept.
std::string path_of(std::string_view target) { return std::string(target.substr(0, target.find_first_of("?#"))); }

const char* reason(unsigned status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

// The gate wakes nobody; respond() polls is_open() from the server thread and goes on at its next
// look.
void Gate::open() {
  std::lock_guard<std::mutex> lk(mutex_);
  open_ = true;
}

bool Gate::is_open() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return open_;
}

struct HttpsServer::Impl {
  // Run by a single thread, so the coroutines never run at the same moment and need no lock among
  // themselves. Declared first and so destroyed last, after the acceptor that uses it.
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;
  bool plain = false;

  // Guards the three maps below, which the test's threads and the server thread share.
  mutable std::mutex mutex;
  std::map<std::string, Handler> routes;
  std::map<std::string, std::size_t> hits;
  std::map<std::string, std::vector<Received>> received;

  // Counts and records the request even when the path has no route. The handler is returned as a
  // copy and called after the lock is released, so it may itself call route() or hits().
  Handler find(const std::string& path, Received request) {
    std::lock_guard<std::mutex> lk(mutex);
    ++hits[path];
    received[path].push_back(std::move(request));
    auto it = routes.find(path);
    if (it != routes.end()) return it->second;
    return [](const std::string&) { return Reply::with(404, "not found"); };
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Each connection gets its own coroutine, so a held or slow reply does not keep others from
      // being accepted.
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    try {
      if (plain) {
        // Without TLS the same socket is both the stream to talk on and the one to close.
        co_await exchange(socket, socket);
      } else {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
        co_await exchange(stream, stream.next_layer());
      }
    } catch (...) {
      // The client went away or the server is stopping.
    }
  }

  template <class Stream>
  asio::awaitable<void> exchange(Stream& stream, tcp::socket& lowest) {
    asio::steady_timer guard(io);
    // One limit for the whole exchange, from handshake to the end of the reply. When it passes,
    // closing the socket makes the pending read or write fail, and the coroutine unwinds into
    // serve(). A cancelled timer reports an error code, so the socket is then left alone.
    guard.expires_after(std::chrono::seconds(60));
    guard.async_wait([&lowest](boost::system::error_code ec) {
      if (!ec) lowest.close();
    });
    if constexpr (!std::is_same_v<Stream, tcp::socket>) {
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    }
    // The head is read as raw bytes first, so that it can be kept as it came.
    std::string raw;
    // The read may go past the blank line, so `raw` can already hold part of the body; head_size
    // marks where the head ends.
    const std::size_t head_size =
        co_await asio::async_read_until(stream, asio::dynamic_buffer(raw), "\r\n\r\n", asio::use_awaitable);
    http::request_parser<http::string_body> parser;
    // Lets put() go on into the body after the head. If 2 bytes of a 5-byte body came with the
    // head, the loop consumes them and the async_read below fetches the other 3.
    parser.eager(true);
    boost::system::error_code ec;
    std::size_t used = 0;
    while (used < raw.size() && !parser.is_done()) {
      const std::size_t n = parser.put(asio::buffer(raw.data() + used, raw.size() - used), ec);
      if (ec == http::error::need_more) break;
      if (ec) throw boost::system::system_error(ec);
      if (n == 0) break;
      used += n;
    }
    if (!parser.is_done()) {
      boost::beast::flat_buffer buffer;
      // Bytes the parser did not take are moved to the new buffer; they have left the socket and
      // would otherwise be lost.
      const auto rest = raw.size() - used;
      buffer.commit(asio::buffer_copy(buffer.prepare(rest), asio::buffer(raw.data() + used, rest)));
      co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
    }
    const auto& req = parser.get();
    const std::string target(req.target());
    // The reply is kept by value, so replacing the route meanwhile does not change an answer under
    // way.
    const Reply r = find(path_of(target), Received{raw.substr(0, head_size), req.body()})(target);
    co_await respond(stream, lowest, r);
    guard.cancel();
  }

  // Until the client hangs up (or the guard closes the connection).
  template <class Stream>
  static asio::awaitable<void> hold(Stream& stream) {
    char byte;
    // A hang-up comes back as an error code and not as an exception, so the caller returns
    // normally. A byte from the client also ends the wait.
    co_await stream.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
  }

  template <class Stream>
  asio::awaitable<void> respond(Stream& stream, tcp::socket& lowest, const Reply& r) {
    if (r.mute) {
      co_await hold(stream);
      co_return;
    }
    // A generated size takes precedence over a literal body.
    const std::uint64_t size = r.generated > 0 ? r.generated : r.body.size();
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
    for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
    // The stated length may differ from the real one: a 10-byte body announced as 20 leaves the
    // client waiting for bytes that never come.
    if (r.send_length) head += "Content-Length: " + std::to_string(r.content_length.value_or(size)) + "\r\n";
    if (r.chunked) head += "Transfer-Encoding: chunked\r\n";
    head += "Connection: close\r\n\r\n";
    co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
    if (r.silent) {
      co_await hold(stream);
      co_return;
    }

    // The earliest stop wins. With a size of 1000, a cut at 300 and a hang at 500, 300 bytes go
    // out; since the hang is tested first below, the connection is then held and not cut.
    const std::uint64_t limit = std::min({size, r.cut_after.value_or(size), r.hang_after.value_or(size)});
    // At least 1, or the loop would not advance; at most kBlock, or a window could run past the
    // doubled pattern.
    const std::size_t piece = std::max<std::size_t>(1, std::min(r.piece, kBlock));
    asio::steady_timer timer(io);
    std::uint64_t sent = 0;
    bool first = true;
    while (sent < limit) {
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, limit - sent));
      // Shortens the piece so that a write ends on each cut inside it, whatever their order. With
      // pieces of 100, a limit of 250 and cuts at 30 and 120, the writes are 30, 90, 100 and 30
      // bytes.
      for (const std::size_t cut : r.cuts) {
        if (cut > sent && cut - sent < n) n = static_cast<std::size_t>(cut - sent);
      }
      std::string_view data = r.generated > 0
                                  ? std::string_view(pattern_block()).substr(static_cast<std::size_t>(sent % kBlock), n)
                                  : std::string_view(r.body).substr(static_cast<std::size_t>(sent), n);
      if (r.chunked) {
        char size_line[32];
        // The chunk size goes out in hexadecimal: 255 bytes are announced as "ff".
        const int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        co_await asio::async_write(stream, asio::buffer(size_line, static_cast<std::size_t>(len)), asio::use_awaitable);
      }
      co_await asio::async_write(stream, asio::buffer(data.data(), data.size()), asio::use_awaitable);
      if (r.chunked) co_await asio::async_write(stream, asio::buffer("\r\n", 2), asio::use_awaitable);
      sent += n;
      // Held after the first piece, so the client already has part of the body; an empty body does
      // not reach the gate. Waiting on the timer leaves the thread free for other connections. The
      // 60 s guard keeps running, so a gate opened later than that finds the connection closed.
      if (first && r.gate) {
        // Held until the test opens the gate (at most 3 min, so a forgotten gate ends).
        for (int i = 0; i < 18000 && !r.gate->is_open(); ++i) {
          timer.expires_after(std::chrono::milliseconds(10));
          co_await timer.async_wait(asio::use_awaitable);
        }
      }
      first = false;
      if (r.pause.count() > 0 && sent < limit) {
        timer.expires_after(r.pause);
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
    // A stop at or beyond the full size has no effect, and the reply ends normally.
    if (r.hang_after && *r.hang_after < size) {
      co_await hold(stream);
      co_return;
    }
    if (r.cut_after && *r.cut_after < size) {
      lowest.close();  // no close_notify: a truncated body
      co_return;
    }
    // The zero-size chunk marks a complete body, so the held and cut replies above leave without
    // it.
    if (r.chunked) co_await asio::async_write(stream, asio::buffer("0\r\n\r\n", 5), asio::use_awaitable);
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      lowest.shutdown(tcp::socket::shutdown_send);
    } else {
      // Send close_notify; do not wait long for the client's.
      timer.expires_after(std::chrono::seconds(1));
      // Whichever finishes first cancels the other, and errors arrive as values, so a client that
      // has already gone does no harm.
      co_await (stream.async_shutdown(asio::as_tuple(asio::use_awaitable)) ||
                timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    }
  }
};

HttpsServer::HttpsServer(Scheme scheme) : impl_(std::make_unique<Impl>()), scheme_(scheme) {
  impl_->plain = scheme == Scheme::Http;
  const Pki pki = make_pki();
  ca_file_ = dir_ / "ca.pem";
  std::ofstream(ca_file_) << pki.ca_pem;
  impl_->tls.use_certificate_chain(asio::buffer(pki.cert_pem));
  impl_->tls.use_private_key(asio::buffer(pki.key_pem), asio::ssl::context::pem);

  // Port 0 lets the system choose a free port, so servers can run side by side; the number is read
  // back after the bind.
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Queued before the thread starts, since run() returns at once when it has no work. The socket
  // is already listening, so a client may connect as soon as the constructor returns.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

HttpsServer::~HttpsServer() {
  // Stopping makes run() return even with replies held; the join must come before impl_ goes, as
  // the thread uses it.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void HttpsServer::route(const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lk(impl_->mutex);
  // A second call for the same path replaces the handler, also while the server runs.
  impl_->routes[path] = std::move(handler);
}

void HttpsServer::route(const std::string& path, Reply reply) {
  route(path, [reply = std::move(reply)](const std::string&) { return reply; });
}

// The number in the path is the count of redirects: prefix/3 leads to /2, /1 and then /0, which
// gives `last`. Chains go up to 32.
void HttpsServer::redirect_chain(const std::string& prefix, Reply last) {
  route(prefix + "/0", std::move(last));
  for (int i = 1; i <= 32; ++i) {
    route(prefix + "/" + std::to_string(i),
          Reply::with(302, "moved", {{"Location", prefix + "/" + std::to_string(i - 1)}}));
  }
}

std::string HttpsServer::url(std::string_view path) const {
  const char* prefix = scheme_ == Scheme::Http ? "http://127.0.0.1:" : "https://127.0.0.1:";
  return prefix + std::to_string(port_) + std::string(path);
}

std::size_t HttpsServer::hits(const std::string& path) const {
  std::lock_guard<std::mutex> lk(impl_->mutex);
  // Looked up with find(), so asking about an unknown path adds no entry.
  auto it = impl_->hits.find(path);
  return it == impl_->hits.end() ? 0 : it->second;
}

std::vector<HttpsServer::Received> HttpsServer::received(const std::string& path) const {
  std::lock_guard<std::mutex> lk(impl_->mutex);
  auto it = impl_->received.find(path);
  return it == impl_->received.end() ? std::vector<Received>{} : it->second;
}

// Gives the bytes a generated reply carries at these offsets. For offset 1048570 and n of 10, one
// append reads across the seam into the second copy; the loop repeats only when n is larger than
// kBlock.
std::string HttpsServer::pattern(std::uint64_t offset, std::size_t n) {
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    const auto at = static_cast<std::size_t>((offset + out.size()) % kBlock);
    const auto take = std::min(n - out.size(), kBlock);
    out.append(pattern_block(), at, take);
  }
  return out;
}

std::string HttpsServer::pattern_sha256(std::uint64_t n) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  const auto& block = pattern_block();
  for (std::uint64_t done = 0; done < n;) {
    // Only the last step can be shorter than a block, so each one starts at the beginning of the
    // pattern.
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, n - done));
    EVP_DigestUpdate(ctx, block.data() + done % kBlock, take);
    done += take;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    // High half first: the byte 0xaf becomes "af".
    hex.push_back(kDigits[md[i] >> 4]);
    hex.push_back(kDigits[md[i] & 0x0f]);
  }
  return hex;
}

}  // namespace parlowen::test
