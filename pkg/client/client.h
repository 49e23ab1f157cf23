// A client of the daemon's HTTP service on its Unix socket, for tavikctl
// and for tests: one request per connection, the whole answer read.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"

namespace tavik::client {

struct Response {
  int status = 0;
  std::string content_type;
  std::string body;
};

struct Request {
  std::string method = "GET";
  std::string path = "/";
  // Sent urlencoded: in the body for POST, else in the query.
  std::vector<std::pair<std::string, std::string>> form;
  std::string accept;  // empty: no Accept field
};

// Sends `request` to the daemon at `socket_path` and reads the answer.
// Waits as long as the daemon takes (a checkpoint job answers when it ends).
Result<Response> Send(const std::string &socket_path, const Request &request);

// Percent-encoding of a form value.
std::string FormEncode(const std::string &text);

}  // namespace tavik::client
