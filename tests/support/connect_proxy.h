#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace parlowen::test {

// An HTTP proxy on 127.0.0.1 (a free port) that answers CONNECT with
// "HTTP/1.1 200 Connection established" and then relays bytes both ways.
class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::string url() const;
  // Tunnels opened so far.
  std::size_t tunnels() const;

  // Routes this process's https requests through the proxy (https_proxy set, no_proxy
  // cleared) until destroyed, then puts back what was there.
  class Use {
   public:
    explicit Use(const ConnectProxy& proxy);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    struct Saved {
      const char* name;
      std::optional<std::string> value;
    };
    Saved saved_[4];
  };

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace parlowen::test
