/*
 * Sends one HTTP request to the daemon over a Unix socket and reads the whole answer. Encoded
 * percent-encodes the form pairs and joins them. Send puts them in a urlencoded body for POST, or
 * after the path as a query for any other method. Each call opens its own connection and asks the
 * daemon to close it. Any failure, returned or thrown, comes back as an error that names the
 * socket.
 */
#include "pkg/client/client.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstdio>

namespace tavik::client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Local = asio::local::stream_protocol;

// Joins the pairs as key=value with '&' between them, both sides encoded, so {{"a
// b","1"},{"c","2"}} gives "a%20b=1&c=2"; an empty form gives an empty string.
std::string Encoded(const std::vector<std::pair<std::string, std::string>> &form) {
  std::string out;
  for (const auto &[key, value] : form) {
    if (!out.empty()) out += '&';
    out += FormEncode(key) + "=" + FormEncode(value);
  }
  return out;
}

}  // namespace

std::string FormEncode(const std::string &text) {
  std::string out;
  for (unsigned char c : text) {
    // Letters, digits and "-_.~/" pass as they are; every other byte becomes '%' and two uppercase
    // hex digits, so a space becomes "%20", not '+'.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      // Room for '%', two hex digits and the terminating NUL.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

Result<Response> Send(const std::string &socket_path, const Request &request) {
  try {
    asio::io_context io;
    Local::socket socket(io);
    beast::error_code ec;
    socket.connect(Local::endpoint(socket_path), ec);
    if (ec) return Errorf("connect to %s: %s", socket_path, ec.message());

    std::string target = request.path;
    http::verb verb = http::string_to_verb(request.method);
    if (verb == http::verb::unknown) return Errorf("unknown method %s", request.method);
    // Version 11 is HTTP/1.1; the target is set below, once it is known whether the form goes into
    // the query.
    http::request<http::string_body> req(verb, "", 11);
    std::string form = Encoded(request.form);
    if (verb == http::verb::post) {
      req.set(http::field::content_type, "application/x-www-form-urlencoded");
      req.body() = form;
    } else if (!form.empty()) {
      target += "?" + form;
    }
    req.target(target);
    req.set(http::field::host, "tavik");
    req.set(http::field::connection, "close");
    if (!request.accept.empty()) req.set(http::field::accept, request.accept);
    // Sets Content-Length from the body, including an empty one.
    req.prepare_payload();
    http::write(socket, req, ec);
    if (ec) return Errorf("send to %s: %s", socket_path, ec.message());

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // The body of an answer may be at most 64 MiB (64 << 20 bytes); a larger one makes the read
    // fail.
    parser.body_limit(std::uint64_t{64} << 20);
    http::read(socket, buffer, parser, ec);
    if (ec) return Errorf("read the answer from %s: %s", socket_path, ec.message());
    Response out;
    out.status = static_cast<int>(parser.get().result_int());
    out.content_type = std::string(parser.get()[http::field::content_type]);
    out.body = parser.get().body();
    return out;
  } catch (const std::exception &e) {
    return Errorf("request to %s: %s", socket_path, e.what());
  }
}

}  // namespace tavik::client
