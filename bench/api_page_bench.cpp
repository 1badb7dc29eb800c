// The API page's files (index.html, the script bundle, the preset, the style sheet, the
// initializer and the document) fetched in turn by wrk over 16 connections and over one,
// against nginx serving the same bytes from a temp folder in the same run (4 workers, as our
// runtime has 4 threads), in alternating pairs. The ratio is of seconds per request: ours
// over nginx's, so 1.25 is 0.8 times nginx's throughput.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "commands/api.h"
#include "http/client.h"
#include "pairs.h"
#include "process.h"
#include "support/fake_app.h"
#include "wrk.h"

namespace {

namespace fs = std::filesystem;
using parlowen::bench::Wrk;
using parlowen::bench::wrk;
using parlowen::test::FakeApp;

// Every wrk run lasts this long, so a pair takes about 4 seconds and the 6 iterations of one
// benchmark about 24.
constexpr const char* kDuration = "2s";
// Each name serves three times: as the path fetched from our server, as the file under nginx's
// root and as the path in the wrk script. A name in a new subfolder needs that folder created in
// Setup, which makes only `api-docs`.
const char* const kFiles[] = {"index.html",     "swagger-ui-bundle.js",   "swagger-ui-standalone-preset.js",
                              "swagger-ui.css", "swagger-initializer.js", "api-docs/openapi.json"};

// Global rather than a member of Setup, so that die() can also stop nginx while Setup's
// constructor is still running; null before the spawn and after stop_nginx().
std::unique_ptr<parlowen::process::Child> g_nginx;

// Ends nginx (its master stops the workers) and waits for it.
void stop_nginx() {
  if (!g_nginx) return;
  (void)g_nginx->kill(SIGTERM);
  (void)g_nginx->wait();
  g_nginx.reset();
}

// abort() runs no destructors, so nginx has to be stopped here or it would outlive the benchmark.
[[noreturn]] void die(const std::string& what) {
  stop_nginx();
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

std::string fetch(const std::string& url) {
  parlowen::http::Config config;
  // The requests go to loopback, so a proxy set in the environment must not carry them.
  config.proxy_from_environment = false;
  auto client = parlowen::http::Client::create(config);
  if (!client) die(client.error());
  parlowen::http::Request req;
  req.url = url;
  std::string body;
  auto head = client->send(req, nullptr, [&](std::string_view d) {
    body.append(d);
    return true;
  });
  if (!head) die("fetch " + url + ": " + head.error().message);
  if (head->status != 200) die("fetch " + url + ": " + std::to_string(head->status));
  return body;
}

// Binding to port 0 lets the kernel pick an unused port, which getsockname() then reads back. The
// socket is closed before returning so that nginx can bind the port itself.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    die("no free port");
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Readiness probe: a connection succeeds once something listens on the port, and it is closed
// without sending a request.
bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

struct Setup {
  Setup() {
    spdlog::set_level(spdlog::level::warn);
    app = FakeApp::create();
    if (!app) die("no app");
    auto started = app->runtime().block_on(parlowen::commands::api::start_api_server(app, 0));
    if (!started) die(started.error());
    ours = "http://127.0.0.1:" + std::to_string(*started->port);

    // nginx's root holds the bytes our server answers, under the same names.
    // nginx's workers run as another user when it starts as root: they must read the files.
    const fs::path root = app->dir() / "nginx";
    fs::create_directories(root / "api-docs");
    const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
    // The temp folder itself is in the list because a worker must be able to pass through it to
    // reach the root below.
    for (const auto& d : {app->dir().path(), root, root / "api-docs"}) fs::permissions(d, readable);
    // Each temporary stream closes at the end of its statement, so the file is fully written
    // before nginx starts.
    for (const char* f : kFiles) std::ofstream(root / f, std::ios::binary) << fetch(ours + "/" + f);
    const auto port = free_port();
    // `daemon off` keeps nginx's master as our direct child, so the signal and the wait in
    // stop_nginx() reach it. The high `keepalive_requests` keeps nginx from closing wrk's
    // connections in the middle of a run.
    std::ofstream(app->dir() / "nginx.conf")
        << "daemon off;\nworker_processes 4;\npid " << (app->dir() / "nginx.pid").string() << ";\n"
        << "error_log " << (app->dir() / "nginx-error.log").string() << ";\n"
        << "events { worker_connections 1024; }\n"
        << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  keepalive_requests 1000000;\n"
        << "  types { text/html html; text/javascript js; text/css css; application/json json; }\n"
        << "  charset utf-8;\n  charset_types text/css text/javascript;\n"
        << "  client_body_temp_path " << (app->dir() / "nginx-tmp").string() << ";\n"
        << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << root.string() << ";\n  }\n}\n";
    parlowen::process::Command cmd("/usr/sbin/nginx",
                                   {"-p", app->dir().path().string(), "-c", (app->dir() / "nginx.conf").string(), "-e",
                                    (app->dir() / "nginx-error.log").string()});
    auto child = parlowen::process::spawn(std::move(cmd));
    if (!child) die("nginx: " + child.error().display());
    g_nginx = std::make_unique<parlowen::process::Child>(std::move(*child));
    // Waits up to about 10 seconds, 1,000 tries 10 ms apart.
    for (int i = 0; i < 1000 && !accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!accepts(port)) die("nginx did not start");
    reference = "http://127.0.0.1:" + std::to_string(port);
    if (fetch(reference + "/swagger-ui-bundle.js") != fetch(ours + "/swagger-ui-bundle.js")) die("different bytes");

    std::ofstream lua(app->dir() / "files.lua");
    lua << "local files = {";
    for (const char* f : kFiles) lua << "\"/" << f << "\",";
    // Lua arrays start at 1: with six files `i` goes 1, 2, up to 6, then 6 % 6 + 1 = 1 again.
    lua << "}\nlocal i = 0\nrequest = function()\n  i = i % #files + 1\n  return wrk.format(\"GET\", files[i])\nend\n";
    script = (app->dir() / "files.lua").string();
  }
  // The body runs before the members are destroyed, so nginx has ended before `app`, whose folder
  // holds its files, is released.
  ~Setup() { stop_nginx(); }

  std::shared_ptr<FakeApp> app;
  std::string ours, reference, script;
};

void page_files(benchmark::State& state, int connections) {
  // Built on the first call and shared by both benchmarks, outside the measured loop.
  static Setup s;  // nginx is stopped by its PID when the process ends
  parlowen::bench::Pairs pairs;
  for (auto _ : state) {
    Wrk a, b;
    if (pairs.ours_first_next()) {
      a = wrk(s.ours + "/", connections, kDuration, s.script);
      b = wrk(s.reference + "/", connections, kDuration, s.script);
    } else {
      b = wrk(s.reference + "/", connections, kDuration, s.script);
      a = wrk(s.ours + "/", connections, kDuration, s.script);
    }
    // With 8,000 requests per second against nginx's 10,000 this adds 125 µs and 100 µs, a ratio
    // of 1.25.
    pairs.add(1 / a.rps, 1 / b.rps);
    state.SetIterationTime(1 / a.rps);
    // Assigned anew in each iteration, so the reported rates are those of the last pair.
    state.counters["ours_rps"] = a.rps;
    state.counters["nginx_rps"] = b.rps;
  }
  pairs.report(state, "nginx");
}

void BM_PageFiles16Connections(benchmark::State& state) { page_files(state, 16); }
void BM_PageFiles1Connection(benchmark::State& state) { page_files(state, 1); }
// The iteration count is fixed because the manual time is one request's, mere microseconds, while
// an iteration really takes seconds: a count chosen by minimum time would run far too long.
BENCHMARK(BM_PageFiles16Connections)->Iterations(6)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageFiles1Connection)->Iterations(6)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
