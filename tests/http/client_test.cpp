/*
 * Runs the HTTP client against a local plain-HTTP server to pin down how a request ends when no
 * answer comes and when redirects are turned off. It also checks the text given for a status code.
 */
#include "http/client.h"

#include <gtest/gtest.h>

#include "support/https_server.h"

namespace parlowen::http {
namespace {

using test::HttpsServer;

TEST(HttpClient, TotalLimitEndsARequestThatGetsNoAnswer) {
  HttpsServer server(HttpsServer::Scheme::Http);
  HttpsServer::Reply mute;
  mute.mute = true;
  server.route("/health", mute);
  Config config;
  config.total_limit = std::chrono::milliseconds(300);
  auto client = Client::create(config);
  ASSERT_TRUE(client) << client.error();
  Request request;
  request.url = server.url("/health");
  const auto r = client->send(request, nullptr, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, Failure::Stage::Request);
  EXPECT_EQ(r.error().message, "no complete answer within 300 ms");
  // The limit is told in a field of its own, so a caller can recognise the timeout without reading
  // the message.
  EXPECT_EQ(r.error().limit, Failure::Limit::Total);
}

TEST(HttpClient, NoRedirectsAnswersTheRedirectItself) {
  HttpsServer server(HttpsServer::Scheme::Http);
  server.route("/old", HttpsServer::Reply::with(308, "moved", {{"Location", "/new"}}));
  server.route("/new", HttpsServer::Reply::with(200, "here"));
  Config config;
  config.max_redirects = 0;
  auto client = Client::create(config);
  ASSERT_TRUE(client) << client.error();
  Request request;
  request.method = "POST";
  request.url = server.url("/old");
  request.body = "secret";
  std::string body;
  const auto r = client->send(request, nullptr, [&](std::string_view d) {
    body.append(d);
    return true;
  });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 308);
  EXPECT_EQ(body, "moved");
  // A 308 keeps the method and the body, so following it would have posted the body again to /new.
  // No hit there shows that it went only to /old.
  EXPECT_EQ(server.hits("/new"), 0u);
}

TEST(HttpClient, StatusTexts) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  // 299 has no registered reason phrase, so the number stands alone.
  EXPECT_EQ(status_text(299), "299");
}

}  // namespace
}  // namespace parlowen::http
