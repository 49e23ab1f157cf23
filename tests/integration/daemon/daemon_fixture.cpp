/*
 * Supports the daemon integration tests: it reads /proc to count a process's descriptors and
 * threads and to find orphans reparented to the test, and it offers a keep-alive HTTP/1.1 client
 * for the daemon's Unix socket. The client keeps bytes read past one response in pending_, so the
 * next Request on the same connection starts from them. DaemonFixture::SetUp must run before
 * Start, WriteAgent or Output, because they all build paths under scratch_. Start records each
 * daemon pid in started_, WaitExit removes it again, and TearDown kills and reaps what is left.
 * All waits poll every 10 ms until a deadline.
 */
#include "tests/integration/daemon/daemon_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

namespace tavik::testing {
namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
  // Clamped at zero because poll treats a negative timeout as waiting forever, so a passed
  // deadline must give an immediate poll, not an endless one.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative char values
  // other than EOF.
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Children of this process that are not `keep`: orphans handed over to
// this subreaper.
std::vector<pid_t> ChildrenOfSelf() {
  // Scans every numeric /proc entry and keeps those whose parent pid is this process.
  std::vector<pid_t> out;
  DIR *dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  pid_t self = ::getpid();
  while (struct dirent *e = ::readdir(dir)) {
    char *end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Skips entries that are not wholly a number, such as "self", because strtol must consume the
    // entire name.
    if (end == e->d_name || *end != '\0') continue;
    std::string stat = ReadFile("/proc/" + std::string(e->d_name) + "/stat");
    // The command name in /proc/<pid>/stat is in parentheses and may itself hold spaces or ')', so
    // parsing starts after the last ')'. For "123 (sh) S 45 ...", the scan starts at "S" and reads
    // state 'S' and ppid 45. A process that has gone gives an empty read and is skipped here.
    auto paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + paren + 2, "%c %d", &state, &ppid) == 2 && ppid == self) {
      out.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(dir);
  return out;
}

}  // namespace

std::string ReadFile(const std::string &path) {
  // A file that cannot be opened yields an empty string, which Calls and Output rely on before
  // anything has been written.
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int CountEntries(const std::string &dir) {
  int n = 0;
  DIR *d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  while (struct dirent *e = ::readdir(d)) {
    // Names starting with '.' are skipped, which drops "." and ".."; an unreadable directory, such
    // as that of an ended process, gives -1.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

int FdCount(pid_t pid) { return CountEntries("/proc/" + std::to_string(pid) + "/fd"); }
int ThreadCount(pid_t pid) { return CountEntries("/proc/" + std::to_string(pid) + "/task"); }

std::string HttpResponse::Header(const std::string &name) const {
  std::istringstream in(head);
  // Matches "name:" case-insensitively only at the start of a line, so the status line never
  // matches. For "Content-Length:  42\r", the value is "  42\r", and trimming leaves "42". An
  // absent header gives "".
  std::string want = Lower(name) + ":";
  for (std::string line; std::getline(in, line);) {
    if (Lower(line).rfind(want, 0) == 0) {
      std::string value = line.substr(want.size());
      value.erase(0, value.find_first_not_of(' '));
      while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
      return value;
    }
  }
  return "";
}

HttpConnection::~HttpConnection() { Close(); }
// The source's fd_ is set to -1 so that its destructor does not close the socket now owned here.
HttpConnection::HttpConnection(HttpConnection &&other) noexcept : fd_(other.fd_), pending_(std::move(other.pending_)) {
  other.fd_ = -1;
}
HttpConnection &HttpConnection::operator=(HttpConnection &&other) noexcept {
  if (this != &other) {
    // Closes any socket this object already holds so it is not leaked; the self-check keeps a
    // self-move from closing its own descriptor.
    Close();
    fd_ = other.fd_;
    pending_ = std::move(other.pending_);
    other.fd_ = -1;
  }
  return *this;
}

void HttpConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Error HttpConnection::Connect(const std::string &path) {
  // Drops any earlier connection, so Connect can be called again on the same object.
  Close();
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return SysError("socket", "");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sockaddr_un is zero-initialized and at most size minus one bytes are copied, so the path
  // always keeps a terminating NUL.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    Error err = SysError("connect", path);
    // On failure, fd_ goes back to -1, so a later Request reports "not connected".
    Close();
    return err;
  }
  return {};
}

Error HttpConnection::SendAll(const std::string &data, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < data.size()) {
    pollfd p{fd_, POLLOUT, 0};
    // Shares one deadline with the response reading in Request; a poll timeout (0) and a poll
    // error (-1) both end as "send timed out".
    if (::poll(&p, 1, RemainingMs(deadline)) <= 0) return NewError("send timed out");
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would kill the test process.
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("send", "");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<HttpResponse> HttpConnection::Request(const std::string &method, const std::string &target,
                                             const std::string &body, const std::string &content_type,
                                             std::chrono::milliseconds timeout) {
  if (fd_ < 0) return NewError("not connected");
  auto deadline = Clock::now() + timeout;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  if (!content_type.empty()) req += "Content-Type: " + content_type + "\r\n";
  // A POST always gets a Content-Length, "0" when the body is empty, while other methods with no
  // body send none.
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  if (Error err = SendAll(req, deadline)) return err;

  // Aliases pending_, so bytes that arrive after this response stay buffered for the next request
  // on this keep-alive connection.
  std::string &in = pending_;
  auto read_more = [&]() -> Error {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, RemainingMs(deadline)) <= 0) return NewError("response timed out");
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return SysError("recv", "");
    if (n == 0) return NewError("connection closed");
    in.append(buf, static_cast<std::size_t>(n));
    return {};
  };
  std::size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    if (Error err = read_more()) return err;
  }
  HttpResponse resp;
  // head keeps the CRLF of the last header line, and the erase also drops the blank line, so `in`
  // then starts at the body.
  resp.head = in.substr(0, end + 2);
  in.erase(0, end + 4);
  // The version digits are skipped; if the status line does not match, status stays 0.
  std::sscanf(resp.head.c_str(), "HTTP/%*d.%*d %d", &resp.status);
  std::size_t length = 0;
  std::string cl = resp.Header("Content-Length");
  if (!cl.empty()) length = std::stoul(cl);
  // A HEAD answer carries the Content-Length of the GET body but sends no bytes, so waiting for
  // them would only run into the timeout. A response without Content-Length is read as having an
  // empty body.
  if (method == "HEAD") length = 0;
  while (in.size() < length) {
    if (Error err = read_more()) return err;
  }
  resp.body = in.substr(0, length);
  in.erase(0, length);
  return resp;
}

bool HttpConnection::PeerClosed(std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  // No readable event within `wait` counts as still open; only a readable socket whose peeked recv
  // returns 0 (end of stream) counts as closed.
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char c;
  // MSG_PEEK leaves any byte that is present in the socket for the next Request.
  return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
}

Result<HttpResponse> HttpRequest(const std::string &method, const std::string &target, const std::string &body,
                                 const std::string &content_type) {
  // Uses a fresh connection per call, closed by its destructor on return, with Request's default
  // 30 s timeout.
  HttpConnection conn;
  if (Error err = conn.Connect(DaemonFixture::kSocket)) return err;
  return conn.Request(method, target, body, content_type);
}

Error DaemonFixture::SetUp() {
  // Orphaned agents come here, where they are reaped.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  for (const char *dir : {"/var/run/tavik", "/var/lib/tavik"}) {
    std::filesystem::create_directories(dir);
    // A new tmpfs over each directory gives every test an empty runtime and state tree.
    if (::mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) return SysError("mount tmpfs", dir);
  }
  char tmpl[] = "/tmp/daemon-test-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return SysError("mkdtemp", tmpl);
  scratch_ = tmpl;
  std::filesystem::create_directory(scratch_ + "/bin");
  // scratch_/bin comes first, so the daemon finds the fake tavik-agent that WriteAgent puts there.
  std::string path = scratch_ + "/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  ::setenv("PATH", path.c_str(), 1);
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("TAVIK_MAX_RESTORE_DIRS");
  // The variables above are removed because Start copies this process's environment into every
  // daemon.
  return {};
}

void DaemonFixture::TearDown() {
  for (pid_t pid : started_) {
    // kill fails for a daemon that already ended, and then no wait is attempted.
    if (::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
  }
  started_.clear();
  // Agents left by the daemons, and their children, in turn.
  for (auto end = Clock::now() + 10s; Clock::now() < end;) {
    std::vector<pid_t> orphans = ChildrenOfSelf();
    if (orphans.empty()) break;
    for (pid_t pid : orphans) ::kill(pid, SIGKILL);
    for (pid_t pid : orphans) ::waitpid(pid, nullptr, 0);
  }
  // MNT_DETACH lets the mounts go even while something still uses them.
  for (const char *dir : {"/var/run/tavik", "/var/lib/tavik"}) ::umount2(dir, MNT_DETACH);
  // An empty scratch_ means SetUp failed before mkdtemp, so there is nothing to remove.
  if (!scratch_.empty()) std::filesystem::remove_all(scratch_);
}

pid_t DaemonFixture::Start(const std::vector<std::string> &args, const std::vector<std::string> &env,
                           mode_t umask_value) {
  std::string binary = std::string(::getenv("TAVIK_BUILD_DIR")) + "/cmd/tavik/tavik";
  std::string out = scratch_ + "/daemon-" + std::to_string(started_.size()) + ".out";
  std::vector<std::string> argv_s{binary};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char *> argv;
  // These pointers point into argv_s and env_s, which stay alive until after posix_spawn.
  for (auto &a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (char **e = environ; *e; ++e) env_s.emplace_back(*e);
  env_s.insert(env_s.end(), env.begin(), env.end());
  std::vector<char *> envp;
  for (auto &e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // stderr is a dup of the same open file, so both streams interleave in one output file.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // The child takes its umask from the parent at spawn time; the umask is restored right after so
  // the test's own files keep the old mask.
  mode_t old = ::umask(umask_value);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  ::umask(old);
  posix_spawn_file_actions_destroy(&actions);
  // A failed spawn returns -1 and is not recorded in started_.
  if (rc != 0) return -1;
  started_.push_back(pid);
  // Outputs are found by pid.
  std::filesystem::create_symlink(out, scratch_ + "/out-" + std::to_string(pid));
  return pid;
}

std::optional<int> DaemonFixture::WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
  for (auto end = Clock::now() + timeout; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      started_.erase(std::remove(started_.begin(), started_.end(), pid), started_.end());
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // A death by signal is reported shell-style: SIGKILL (9) gives 137.
      return 128 + WTERMSIG(status);
    }
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // The pid is dropped from started_ on both paths, so TearDown never signals a pid that may since
  // have been reused.
  started_.erase(std::remove(started_.begin(), started_.end(), pid), started_.end());
  return std::nullopt;
}

// Reads through the out-<pid> symlink that Start made; an unknown pid gives an empty string.
std::string DaemonFixture::Output(pid_t pid) const { return ReadFile(scratch_ + "/out-" + std::to_string(pid)); }

bool DaemonFixture::WaitForOutput(pid_t pid, const std::string &text, std::chrono::milliseconds timeout) const {
  for (auto end = Clock::now() + timeout; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
    // The whole file is reread on each 10 ms poll.
    if (Output(pid).find(text) != std::string::npos) return true;
  }
  return false;
}

bool DaemonFixture::WaitForSocket(std::chrono::milliseconds timeout) const {
  for (auto end = Clock::now() + timeout; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
    HttpConnection conn;
    // An empty Error means the connect succeeded; that probe connection closes again at the end of
    // the iteration.
    if (!conn.Connect(kSocket)) return true;
  }
  return false;
}

void DaemonFixture::WriteAgent(const std::string &body) const {
  std::string path = scratch_ + "/bin/tavik-agent";
  std::string tmp = path + ".new";
  // Each run first appends one line to scratch_/calls. For example, "checkpoint --image-path
  // /var/lib/tavik/head1 head1" with that checkpoint path records "checkpoint --image-path
  // /var/lib/tavik/head1 head1|/var/lib/tavik/head1".
  std::ofstream(tmp) << "#!/bin/sh\necho \"$*|$TAVIK_CHECKPOINT_PATH\" >> " << scratch_ << "/calls\n" << body << "\n";
  ::chmod(tmp.c_str(), 0755);
  // Atomic, so that a job looking the agent up never sees half a script.
  std::filesystem::rename(tmp, path);
}

std::vector<std::string> DaemonFixture::Calls() const {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(scratch_ + "/calls"));
  // One entry per line of calls, in the order the agents appended them.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace tavik::testing
