#pragma once

// The recordings for the pages' media elements: WebKitGTK's media player cannot load the
// UI scheme, so the shell serves the recordings folder over loopback HTTP. The HTTP
// library stays inside recordings_server.cpp.

#include <boost/asio/io_context.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "config/security.h"
#include "error.h"

namespace parlowen::shell {

// 127.0.0.1 on a port the system picks; every URL begins with a random 256-bit token;
// GET and HEAD only; each request answered by the asset resolver under `scope`, the file
// streamed from the descriptor the resolver opened, with `page_origin` as the allowed
// cross-origin origin.
class RecordingsServer {
 public:
  static Expected<std::unique_ptr<RecordingsServer>> start(boost::asio::io_context::executor_type executor,
                                                           config::AssetScope scope, std::string page_origin);
  // Stops listening and closes every connection; does not wait for them.
  ~RecordingsServer();
  RecordingsServer(const RecordingsServer&) = delete;
  RecordingsServer& operator=(const RecordingsServer&) = delete;

  // "http://127.0.0.1:<port>", the source the pages' media policy names.
  const std::string& origin() const { return origin_; }
  // The URL of a file: the origin, the token, then the path percent-encoded as one segment.
  std::string url_for(std::string_view file_path) const;

  struct Core;

 private:
  RecordingsServer(std::shared_ptr<Core> core, std::string origin, std::string token);

  std::shared_ptr<Core> core_;
  std::string origin_;
  std::string token_;
};

}  // namespace parlowen::shell
