#include "pkg/daemon/http_server.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "pkg/daemon/container.h"
#include "pkg/daemon/form.h"
#include "pkg/daemon/jobs.h"
#include "pkg/daemon/metrics.h"
#include "pkg/daemon/report.h"
#include "pkg/daemon/settings.h"
#include "pkg/glog/glog.h"
#include "pkg/osutil/osutil.h"

namespace tavik::daemon {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Local = asio::local::stream_protocol;

constexpr std::size_t kHeaderLimit = std::size_t{1} << 20;
constexpr const char *kTextPlain = "text/plain; charset=utf-8";
constexpr const char *kJson = "application/json";
constexpr const char *kPrometheusText = "text/plain; version=0.0.4; charset=utf-8";

using Response = http::response<http::string_body>;

std::string_view View(beast::string_view s) { return {s.data(), s.size()}; }

std::string ErrorText(const boost::system::error_code &ec) {
  if (ec.category() == boost::system::system_category()) return ErrnoText(ec.value());
  return ec.message();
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

class Session;

// The open connections and, oldest first, the idle ones among them: those
// waiting for the first byte of a request. When the cap is reached the
// oldest idle connection makes room for a new one, so that a flood of idle
// clients can never keep a real request out; only when no connection is
// idle is a new one refused. Shared by the I/O threads under `mu`.
struct Connections {
  explicit Connections(std::size_t max) : max(max) {}
  std::mutex mu;
  std::size_t max;
  std::size_t open = 0;
  std::list<std::weak_ptr<Session>> idle;
  bool full_logged = false;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Local::socket socket, Connections &connections, const HttpLimits &limits)
      : socket_(std::move(socket)),
        fd_(socket_.native_handle()),
        timer_(socket_.get_executor()),
        connections_(connections),
        limits_(limits) {}
  ~Session() {
    std::lock_guard<std::mutex> lock(connections_.mu);
    if (idle_pos_) connections_.idle.erase(*idle_pos_);
    if (counted_) --connections_.open;
  }

  void Start() { WaitForRequest(); }

  // Admits a new connection or refuses it (false). Evicts the oldest idle
  // connection when the cap is reached.
  static bool Admit(Connections &connections, std::shared_ptr<Session> *evicted) {
    // Let go of after the lock: a last reference runs ~Session, which
    // takes the lock itself.
    std::vector<std::shared_ptr<Session>> looked_at;
    std::lock_guard<std::mutex> lock(connections.mu);
    if (connections.open < connections.max) {
      if (connections.open < connections.max / 2) connections.full_logged = false;
      ++connections.open;
      return true;
    }
    if (!connections.full_logged) {
      connections.full_logged = true;
      glog::Infof("http: %d connections open, closing the oldest idle ones for new ones", connections.open);
    }
    bool dying = false;
    for (auto it = connections.idle.begin(); it != connections.idle.end(); ++it) {
      std::shared_ptr<Session> s = it->lock();
      // A session on its way out frees its place by itself.
      if (!s) {
        dying = true;
        continue;
      }
      // A request already on its way is not idle, only not yet seen.
      if (s->Pending()) {
        looked_at.push_back(std::move(s));
        continue;
      }
      connections.idle.erase(it);
      s->idle_pos_.reset();
      s->evicted_ = true;
      s->counted_ = false;
      *evicted = std::move(s);
      return true;
    }
    if (dying) {
      ++connections.open;
      return true;
    }
    return false;
  }

  // Ends the connection from its own strand.
  void Close() {
    timer_.cancel();
    beast::error_code ignored;
    socket_.close(ignored);
  }

  Local::socket::executor_type executor() { return socket_.get_executor(); }

 private:
  // Bytes wait unread. Asked from outside the connection's strand, so it
  // goes by the descriptor number: at worst a stale answer, never a fault.
  bool Pending() const {
    int n = 0;
    return ::ioctl(fd_, FIONREAD, &n) == 0 && n > 0;
  }

 public:
 private:
  // Idle until the first byte of the next request arrives, for at most the
  // idle time-out. The parser is not involved yet, so the wait costs no
  // buffer and an eviction loses nothing.
  void WaitForRequest() {
    if (buffer_.size() > 0) return ReadHeader();  // pipelined already
    {
      std::lock_guard<std::mutex> lock(connections_.mu);
      if (evicted_) return Close();
      idle_pos_ = connections_.idle.insert(connections_.idle.end(), weak_from_this());
    }
    Arm(limits_.idle);
    socket_.async_wait(Local::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      {
        std::lock_guard<std::mutex> lock(self->connections_.mu);
        if (self->idle_pos_) {
          self->connections_.idle.erase(*self->idle_pos_);
          self->idle_pos_.reset();
        }
        if (self->evicted_) return;
      }
      if (ec) return;  // the idle time-out closed it
      self->ReadHeader();
    });
  }

  // Closes the connection when `limit` passes before Disarm.
  void Arm(std::chrono::milliseconds limit) {
    timer_.expires_after(limit);
    // Weak: a connection whose I/O has ended goes at once, not when its
    // time-out would have passed.
    timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      auto self = weak.lock();
      // A time-out that fired just as the timer was set anew is stale.
      if (ec || !self || self->timer_.expiry() > std::chrono::steady_clock::now()) return;
      beast::error_code ignored;
      self->socket_.close(ignored);
    });
  }

  void Disarm() { timer_.cancel(); }

  void ReadHeader() {
    // A client that started a request has the request time-out to finish
    // it, so one that trickles its header in keeps no place for ever.
    Arm(limits_.request);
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
          ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor &&
          ec.category() != boost::system::system_category()) {
        RefuseBadRequest();
      }
      return;
    }
    if (auto length = parser_->content_length(); length && *length > kMaxFormSize) return Handle(true);
    parser_->body_limit(std::uint64_t{kMaxFormSize});
    const auto &req = parser_->get();
    bool wants_continue = beast::iequals(req[http::field::expect], "100-continue");
    if (wants_continue && !parser_->is_done()) {
      // The client holds its body back until it is asked for it.
      auto reply = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      http::async_write(socket_, *reply, [self = shared_from_this(), reply](beast::error_code wec, std::size_t) {
        if (!wec) self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    if (parser_->is_done()) return Handle(false);
    http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec == http::error::body_limit) return self->Handle(true);
      if (ec) return;
      self->Handle(false);
    });
  }

  void Handle(bool too_large) {
    // The request is read; a job may now take as long as it takes.
    Disarm();
    const auto &req = parser_->get();
    head_ = req.method() == http::verb::head;
    version_ = req.version();
    // The rest of an oversized body is never read, so the connection
    // cannot carry another request.
    keep_alive_ = req.keep_alive() && !too_large;
    Target target = SplitTarget(View(req.target()));
    // Beside the checkpoint service, what operators watch: a probe, the
    // numbers and the jobs running now. Any other path keeps its greeting.
    if (target.path == "/healthz") return Reply("ok\n");
    if (target.path == "/metrics") return Reply(metrics::Render(), kPrometheusText);
    if (target.path == "/jobs") return Reply(RunningJobsJson(), kJson);
    if (target.path != "/checkpoint") return Reply("This is tavik.\n");

    const bool json = WantsJson(std::string(View(req[http::field::accept])));
    Result<FormValues> form = ParseForm(View(req.method_string()), target.query, View(req[http::field::content_type]),
                                        View(req.body()), too_large);
    auto admitted = AdmitCheckpoint(form);
    if (auto *body = std::get_if<std::string>(&admitted)) {
      return json ? Reply(RefusalJson(*body), kJson) : Reply(*body);
    }

    // The job blocks for as long as the agent runs: it gets a thread of its
    // own while the I/O threads go on serving every other connection.
    auto job = std::make_shared<CheckpointJob>(std::move(std::get<CheckpointJob>(admitted)));
    try {
      std::thread([self = shared_from_this(), job, json] {
        JobReport report = RunCheckpointReport(std::move(*job));
        std::string body = json ? ReportJson(report) : std::move(report.body);
        asio::post(self->socket_.get_executor(),
                   [self, body = std::move(body), json] { self->Reply(body, json ? kJson : kTextPlain); });
      }).detach();
    } catch (const std::system_error &e) {
      Error err = Errorf("start job: %v", NewError(ErrnoText(e.code().value())));
      std::string body = Sprintf("checkpoint: %s into %s, return: %v\n", job->id, job->location, err);
      job->token.Release();
      if (json) {
        JobReport report(job->id, job->ns, job->location, err);
        return Reply(ReportJson(report), kJson);
      }
      Reply(body);
    }
  }

  void Reply(const std::string &body, const char *content_type = kTextPlain) {
    // HTTP/1.0 is answered in kind, every later version as HTTP/1.1.
    auto reply = std::make_shared<Response>(http::status::ok, version_ == 10 ? 10 : 11);
    reply->set(http::field::content_type, content_type);
    reply->set(http::field::date, osutil::UtcNow("%a, %d %b %Y %H:%M:%S GMT"));
    // A HEAD answer names the length of the body it leaves out.
    reply->content_length(body.size());
    // "Connection: close" for HTTP/1.1, "Connection: keep-alive" for 1.0.
    reply->keep_alive(keep_alive_);
    if (!head_) reply->body() = body;
    // A client that reads nothing does not hold the connection for ever.
    Arm(limits_.request);
    http::async_write(socket_, *reply, [self = shared_from_this(), reply](beast::error_code ec, std::size_t) {
      self->Disarm();
      // Beast reports an answer that ends the connection as end_of_stream.
      if (ec && ec != http::error::end_of_stream) return;
      if (self->keep_alive_) return self->WaitForRequest();
      beast::error_code ignored;
      self->socket_.shutdown(Local::socket::shutdown_send, ignored);
    });
  }

  // A request that cannot be parsed ends the connection: the body is
  // delimited by the close, as the parser cannot know where the next
  // request would start.
  void RefuseBadRequest() {
    auto reply = std::make_shared<Response>(http::status::bad_request, 11);
    reply->set(http::field::content_type, kTextPlain);
    reply->keep_alive(false);
    reply->body() = "400 Bad Request";
    Arm(limits_.request);
    http::async_write(socket_, *reply, [self = shared_from_this(), reply](beast::error_code, std::size_t) {
      self->Disarm();
      beast::error_code ignored;
      self->socket_.shutdown(Local::socket::shutdown_send, ignored);
    });
  }

  Local::socket socket_;
  const int fd_;
  asio::steady_timer timer_;
  Connections &connections_;
  const HttpLimits &limits_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool head_ = false;
  bool keep_alive_ = true;
  unsigned version_ = 11;
  // Guarded by connections_.mu.
  std::optional<std::list<std::weak_ptr<Session>>::iterator> idle_pos_;
  bool evicted_ = false;
  bool counted_ = true;  // Admit counted it in `open`
};

class Server {
 public:
  Server(asio::io_context &io, Local::acceptor acceptor, const HttpLimits &limits)
      : io_(io), acceptor_(std::move(acceptor)), retry_(io), limits_(limits), connections_(limits.max_connections) {}

  void Accept() {
    // Each connection on a strand of its own: its time-out and its I/O
    // never run at once on the two I/O threads.
    acceptor_.async_accept(asio::make_strand(io_),
                           [this](beast::error_code ec, Local::socket socket) { OnAccept(ec, std::move(socket)); });
  }

  const Error &failure() const { return failure_; }

 private:
  void OnAccept(beast::error_code ec, Local::socket socket) {
    if (ec) {
      int e = ec.category() == boost::system::system_category() ? ec.value() : 0;
      // Running out of descriptors or memory passes; back off and go on.
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == ECONNABORTED || e == EINTR || e == EAGAIN ||
          e == EPROTO) {
        delay_ =
            delay_.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay_ * 2, std::chrono::milliseconds(1000));
        glog::Infof("http: Accept error: %v; retrying in %dms", NewError(ErrorText(ec)), delay_.count());
        retry_.expires_after(delay_);
        retry_.async_wait([this](beast::error_code) { Accept(); });
        return;
      }
      failure_ = Errorf("accept unix %s: %v", kSocketPath, NewError(ErrorText(ec)));
      io_.stop();
      return;
    }
    delay_ = std::chrono::milliseconds(0);
    std::shared_ptr<Session> evicted;
    {
      // The descriptor limit may be lowered while the daemon runs.
      std::lock_guard<std::mutex> lock(connections_.mu);
      connections_.max = ConnectionCap(limits_.max_connections);
    }
    if (Session::Admit(connections_, &evicted)) {
      if (evicted) asio::post(evicted->executor(), [evicted] { evicted->Close(); });
      std::make_shared<Session>(std::move(socket), connections_, limits_)->Start();
    } else {
      // Every place is taken by a request in progress: this one goes.
      beast::error_code ignored;
      socket.close(ignored);
    }
    Accept();
  }

  asio::io_context &io_;
  Local::acceptor acceptor_;
  asio::steady_timer retry_;
  const HttpLimits &limits_;
  Connections connections_;
  std::chrono::milliseconds delay_{0};
  Error failure_;
};

}  // namespace

Result<int> ListenUnix(const std::string &path) {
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

std::size_t ConnectionCap(std::size_t wanted) {
  // Room is kept for what the daemon opens besides connections: the
  // listening socket, logs, the jobs' pipes and records.
  constexpr rlim_t kReserve = 64;
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return wanted;
  rlim_t room = lim.rlim_cur > 2 * kReserve ? lim.rlim_cur - kReserve : lim.rlim_cur / 2;
  return std::max<std::size_t>(1, std::min<std::size_t>(wanted, room));
}

Error ServeHttp(int listen_fd, const HttpLimits &limits) {
  asio::io_context io;
  Local::acceptor acceptor(io);
  acceptor.assign(Local(), listen_fd);
  Server server(io, std::move(acceptor), limits);
  server.Accept();
  // Two I/O threads for two cores; jobs run on threads of their own. One
  // thread alone still serves, only slower.
  std::thread helper;
  try {
    helper = std::thread([&io] { io.run(); });
  } catch (const std::system_error &) {
  }
  io.run();
  if (helper.joinable()) helper.join();
  return server.failure();
}

Error runHttpServer() {
  Result<int> fd = ListenUnix(kSocketPath);
  if (!fd.ok()) {
    glog::Infof("Init listen socket failed: %v.", fd.error());
    return fd.error();
  }
  Error err = ServeHttp(*fd, HttpLimits{});
  glog::Infof("Start tavik failed: %v", err);
  return err;
}

}  // namespace tavik::daemon
