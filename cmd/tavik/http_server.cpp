/*
 * Serves HTTP/1.x on the daemon's Unix stream socket with Boost.Asio and Beast. Server accepts
 * connections, backs off on passing accept errors and stops the io_context on any other. Each
 * accepted socket gets a Session that reads the header, applies the form size limit, answers
 * "Expect: 100-continue", reads the body, then replies with the greeting or admits a checkpoint
 * job. The job runs on a detached thread and posts its reply back to the socket's executor. After
 * a reply the session reads the next request while keep-alive holds, and otherwise half-closes the
 * socket.
 */
#include "cmd/tavik/http_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>

#include "cmd/tavik/container.h"
#include "cmd/tavik/form.h"
#include "cmd/tavik/settings.h"
#include "pkg/glog/glog.h"

namespace tavik::daemon {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Local = asio::local::stream_protocol;

// A larger request line plus fields ends the header read with a Beast parse error, which OnHeader
// answers with 400.
constexpr std::size_t kHeaderLimit = std::size_t{1} << 20;

// No copy: the result points into the parser's message and is valid only while that message lives.
std::string_view View(beast::string_view s) { return {s.data(), s.size()}; }

// System-category codes carry an errno and are worded by ErrnoText; Asio's misc and Beast's http
// codes use their own message.
std::string ErrorText(const boost::system::error_code &ec) {
  if (ec.category() == boost::system::system_category()) return ErrnoText(ec.value());
  return ec.message();
}

// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT"; gmtime_r because two I/O threads may call
// this at once.
std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return buf;
}

struct Target {
  std::string path;  // decoded; empty when it cannot be decoded
  std::string query;
};

Target SplitTarget(std::string_view target) {
  // The absolute form "http://host/path?query" names the same resource.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.substr(0, scheme.size()) == scheme) {
      auto slash = target.find_first_of("/?", scheme.size());
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      break;
    }
  }
  Target t;
  auto q = target.find('?');
  if (q != std::string_view::npos) t.query = std::string(target.substr(q + 1));
  Result<std::string> path = Unescape(target.substr(0, q), false);
  if (path.ok()) t.path = std::move(path).value();
  return t;
}

// One connection. Every pending operation's handler holds shared_from_this, so the Session (and
// its socket) lives until a handler returns without starting another; it must be created by
// make_shared.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(Local::socket socket) : socket_(std::move(socket)) {}

  void Start() { ReadHeader(); }

 private:
  // A Beast parser handles one message, so each request gets a fresh one; buffer_ persists,
  // keeping bytes of a pipelined request already read.
  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The limit is applied once the whole header is there: a parser that
    // meets a long Content-Length stops before the fields that follow it.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) {
      // A client that hangs up between requests is the normal end.
      if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
          ec != asio::error::operation_aborted && ec.category() != boost::system::system_category()) {
        // Only non-system errors reach here, such as Beast's header_limit or a malformed request
        // line; the reply has no length and the half-close ends it.
        WriteRaw(
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
            "400 Bad Request");
      }
      return;
    }
    // A declared length above kMaxFormSize is refused without reading the body; too_large also
    // turns keep-alive off in Handle.
    if (auto length = parser_->content_length(); length && *length > kMaxFormSize) return Handle(true);
    // Within the limit, or for a chunked body, the limit now applies as the body is read and shows
    // up as body_limit in ReadBody.
    parser_->body_limit(std::uint64_t{kMaxFormSize});
    const auto &req = parser_->get();
    bool wants_continue = beast::iequals(req[http::field::expect], "100-continue");
    // A request with no body left is handled at once without the interim response.
    if (wants_continue && !parser_->is_done()) {
      // The client holds its body back until it is asked for it.
      auto reply = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      asio::async_write(socket_, asio::buffer(*reply),
                        [self = shared_from_this(), reply](beast::error_code wec, std::size_t) {
                          if (!wec) self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    // Done already when the header announced no body.
    if (parser_->is_done()) return Handle(false);
    http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec == http::error::body_limit) return self->Handle(true);
      // Any other read error drops the connection: no handler is queued, so the Session is
      // destroyed.
      if (ec) return;
      self->Handle(false);
    });
  }

  void Handle(bool too_large) {
    const auto &req = parser_->get();
    head_ = req.method() == http::verb::head;
    version_ = req.version();
    // The rest of an oversized body is never read, so the connection
    // cannot carry another request.
    keep_alive_ = req.keep_alive() && !too_large;
    Target target = SplitTarget(View(req.target()));
    // Every other path, including one that could not be unescaped, and any method get the
    // greeting.
    if (target.path != "/checkpoint") return Reply("This is tavik.\n");

    Result<FormValues> form = ParseForm(View(req.method_string()), target.query, View(req[http::field::content_type]),
                                        View(req.body()), too_large);
    // Either a ready answer (bad form, bad id, bad location or timeout, token refused) or a job
    // holding the container's admission token.
    auto admitted = admitCheckpoint(form);
    if (auto *body = std::get_if<std::string>(&admitted)) return Reply(*body);

    // The job blocks for as long as the agent runs: it gets a thread of its
    // own while the I/O threads go on serving every other connection.
    auto job = std::make_shared<CheckpointJob>(std::move(std::get<CheckpointJob>(admitted)));
    // The job sits in a shared_ptr so that it is still reachable in the catch below when the
    // thread cannot be created and the lambda is gone.
    try {
      std::thread([self = shared_from_this(), job] {
        std::string body = runCheckpoint(std::move(*job));
        // No other operation of this session is pending while the job runs, so the posted Reply is
        // the only code touching the socket.
        asio::post(self->socket_.get_executor(), [self, body = std::move(body)] { self->Reply(body); });
      }).detach();
    } catch (const std::system_error &e) {
      // Same answer format as runCheckpoint; releasing the token lets the next request for this
      // container be admitted.
      Error err = Errorf("start job: %v", Error::Make(ErrnoText(e.code().value())));
      std::string body = Sprintf("checkpoint: %s into %s, return: %v\n", job->id, job->location, err);
      job->token.Release();
      Reply(body);
    }
  }

  // Always 200: the outcome is in the body. HTTP/1.1 is persistent by default, so only "close" is
  // stated; HTTP/1.0 closes by default, so only "keep-alive" is. A HEAD reply keeps the body's
  // Content-Length but omits the body.
  void Reply(const std::string &body) {
    std::string out = version_ == 10 ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.1 200 OK\r\n";
    out += "Content-Type: text/plain; charset=utf-8\r\nDate: " + HttpDate() + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (!keep_alive_ && version_ != 10) out += "Connection: close\r\n";
    if (keep_alive_ && version_ == 10) out += "Connection: keep-alive\r\n";
    out += "\r\n";
    if (!head_) out += body;
    auto reply = std::make_shared<std::string>(std::move(out));
    asio::async_write(socket_, asio::buffer(*reply),
                      [self = shared_from_this(), reply](beast::error_code ec, std::size_t) {
                        if (ec) return;
                        // ReadHeader emplaces a new parser, dropping the message that body and
                        // target viewed.
                        if (self->keep_alive_) return self->ReadHeader();
                        beast::error_code ignored;
                        // Half-close marks the end for the client; the Session and socket then go
                        // with the last handler.
                        self->socket_.shutdown(Local::socket::shutdown_send, ignored);
                      });
  }

  // For replies without Content-Length: the half-close after the write ends the body, whether or
  // not the write succeeded.
  void WriteRaw(std::string text) {
    auto reply = std::make_shared<std::string>(std::move(text));
    asio::async_write(socket_, asio::buffer(*reply),
                      [self = shared_from_this(), reply](beast::error_code, std::size_t) {
                        beast::error_code ignored;
                        self->socket_.shutdown(Local::socket::shutdown_send, ignored);
                      });
  }

  Local::socket socket_;
  beast::flat_buffer buffer_;
  // Optional so that it can be emplaced anew per request.
  std::optional<http::request_parser<http::string_body>> parser_;
  bool head_ = false;
  bool keep_alive_ = true;
  unsigned version_ = 11;
};

// Lives on runHttpServer's stack; handlers capture a raw this, which holds because io.run returns
// before the Server is destroyed.
class Server {
 public:
  Server(asio::io_context &io, Local::acceptor acceptor) : io_(io), acceptor_(std::move(acceptor)), retry_(io) {}

  void Accept() {
    acceptor_.async_accept([this](beast::error_code ec, Local::socket socket) { OnAccept(ec, std::move(socket)); });
  }

  const Error &failure() const { return failure_; }

 private:
  void OnAccept(beast::error_code ec, Local::socket socket) {
    if (ec) {
      int e = ec.category() == boost::system::system_category() ? ec.value() : 0;
      // Running out of descriptors or memory passes; back off and go on.
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == ECONNABORTED || e == EINTR || e == EAGAIN ||
          e == EPROTO) {
        // Delays run 5, 10, 20 … 640, then 1000 ms for every further error; a successful accept
        // resets it to 0.
        delay_ =
            delay_.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay_ * 2, std::chrono::milliseconds(1000));
        glog::Infof("http: Accept error: %v; retrying in %dms", Error::Make(ErrorText(ec)), delay_.count());
        retry_.expires_after(delay_);
        retry_.async_wait([this](beast::error_code) { Accept(); });
        return;
      }
      // Any other error is final: stopping io_context makes both run() calls return, and
      // runHttpServer reports failure_.
      failure_ = Errorf("accept unix %s: %v", kSocketPath, Error::Make(ErrorText(ec)));
      io_.stop();
      return;
    }
    delay_ = std::chrono::milliseconds(0);
    // The session starts before the next accept is queued, so one connection never waits for
    // another.
    std::make_shared<Session>(std::move(socket))->Start();
    Accept();
  }

  asio::io_context &io_;
  Local::acceptor acceptor_;
  asio::steady_timer retry_;
  std::chrono::milliseconds delay_{0};
  Error failure_;
};

}  // namespace

// The path must leave room for its NUL in sun_path. On failure the descriptor is closed; after a
// failed listen the file bind created is also unlinked. A file already at path makes bind fail
// with EADDRINUSE.
Result<int> listenUnix(const std::string &path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path)
    return Errorf("listen unix %s: %v", path, SysError("bind", "", ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("listen unix %s: %v", path, SysError("socket", "", errno));
  auto fail = [&](const char *op, int e) -> Error {
    ::close(fd);
    return Errorf("listen unix %s: %v", path, SysError(op, "", e));
  };
  // Linux creates the socket file with the mode of the socket's own inode
  // less the umask, so the file is 0700 from the moment it exists. Setting
  // the umask instead would be process-wide while other threads run.
  if (::fchmod(fd, 0700) != 0) return fail("fchmod", errno);
  if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return fail("bind", errno);
  if (::listen(fd, SOMAXCONN) != 0) {
    Error err = fail("listen", errno);
    ::unlink(path.c_str());
    return err;
  }
  return fd;
}

Error runHttpServer() {
  Result<int> fd = listenUnix(kSocketPath);
  if (!fd.ok()) {
    glog::Infof("Init listen socket failed: %v.", fd.error());
    return fd.error();
  }
  asio::io_context io;
  Local::acceptor acceptor(io);
  // The acceptor owns the descriptor from here and closes it when destroyed.
  acceptor.assign(Local(), *fd);
  Server server(io, std::move(acceptor));
  server.Accept();
  // Two I/O threads for two cores; jobs run on threads of their own. One
  // thread alone still serves, only slower.
  std::thread helper;
  try {
    helper = std::thread([&io] { io.run(); });
  } catch (const std::system_error &) {
  }
  io.run();
  // Joined before server and acceptor go out of scope, since the helper thread runs their
  // handlers.
  if (helper.joinable()) helper.join();
  Error err = server.failure();
  glog::Infof("Start tavik failed: %v", err);
  return err;
}

}  // namespace tavik::daemon
