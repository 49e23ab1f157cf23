// Request round trips and job throughput of the checkpoint daemon against
// peers measured in the same run, interleaved round by round:
//  - a refused request (invalid id) against a bare HTTP responder on a Unix
//    socket that answers every request with a fixed line: the cost of the
//    daemon's parsing, validation and response over the transport floor;
//  - a job whose fake agent exits at once against starting and waiting for
//    the same agent directly: the daemon's overhead around the child;
//  - jobs per second with eight parallel clients against eight threads
//    starting the agent directly.
// Usage: daemon_bench SOCKET AGENT [ROUNDS]
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/interleave.h"
#include "tests/integration/daemon/daemon_fixture.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
using tavik::testing::HttpConnection;

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The peer of the refused request: accepts connections and answers every
// request head with the same short line, keep-alive.
class BareResponder {
 public:
  explicit BareResponder(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0) {
      std::perror("peer listen");
      std::exit(1);
    }
    std::thread([this] { Serve(); }).detach();
  }
  const std::string &path() const { return path_; }

 private:
  void Serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::thread([c] {
        static const std::string kBody = "invalid container id: 'a..b'\n";
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                                  std::to_string(kBody.size()) + "\r\n\r\n" + kBody;
        std::string in;
        char buf[4096];
        for (;;) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          in.append(buf, static_cast<std::size_t>(n));
          for (std::size_t end; (end = in.find("\r\n\r\n")) != std::string::npos;) {
            in.erase(0, end + 4);
            if (::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
          }
        }
        ::close(c);
      }).detach();
    }
  }
  std::string path_;
  int fd_ = -1;
};

// The peer of a job: the same agent with the same command line, started and
// waited for directly.
void SpawnAgent(const std::string &agent, const std::string &location, const std::string &id) {
  std::vector<std::string> args{agent, "checkpoint", "--image-path", location, id};
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, agent.c_str(), nullptr, nullptr, argv.data(), environ) != 0) std::exit(1);
  ::waitpid(pid, nullptr, 0);
}

std::string Expect(HttpConnection &conn, const std::string &target, const std::string &want) {
  auto resp = conn.Request("GET", target);
  if (!resp.ok() || resp->body != want) {
    std::fprintf(stderr, "unexpected answer to %s: %s\n", target.c_str(),
                 resp.ok() ? resp->body.c_str() : resp.error().message().c_str());
    std::exit(1);
  }
  return resp->body;
}

void Report(const char *what, const char *unit, const std::vector<double> &mine, const std::vector<double> &peer,
            const char *peer_name) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < mine.size() && i < peer.size(); ++i) ratios.push_back(mine[i] / peer[i]);
  std::printf("  %-34s median %9.1f %s   %-28s median %9.1f %s   ratio %6.2fx\n", what, tavik::bench::Median(mine),
              unit, peer_name, tavik::bench::Median(peer), unit, tavik::bench::Median(ratios));
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: daemon_bench SOCKET AGENT [ROUNDS]\n");
    return 2;
  }
  const std::string socket = argv[1], agent = argv[2];
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 300;
  char tmpl[] = "/tmp/daemon-bench-XXXXXX";
  const std::string scratch = ::mkdtemp(tmpl);
  BareResponder peer(scratch + "/peer.sock");

  HttpConnection daemon_conn, peer_conn;
  if (daemon_conn.Connect(socket) || peer_conn.Connect(peer.path())) {
    std::fprintf(stderr, "cannot connect\n");
    return 1;
  }

  // Refused request, both on keep-alive connections.
  const std::string refused = "/checkpoint?container_id=a..b&location=x";
  const std::string refusal = "invalid container id: 'a..b'\n";
  std::vector<double> mine, theirs;
  for (int r = 0; r < rounds * 10 + 50; ++r) {
    auto t0 = Clock::now();
    Expect(daemon_conn, refused, refusal);
    auto t1 = Clock::now();
    Expect(peer_conn, refused, refusal);
    auto t2 = Clock::now();
    if (r >= 50) {
      mine.push_back(Us(t1 - t0));
      theirs.push_back(Us(t2 - t1));
    }
  }
  std::printf("request round trips (%d rounds, interleaved)\n", rounds * 10);
  Report("refused request", "us", mine, theirs, "bare responder");

  // A job whose agent exits at once.
  mine.clear();
  theirs.clear();
  for (int r = 0; r < rounds + 10; ++r) {
    std::string n = std::to_string(r);
    auto t0 = Clock::now();
    Expect(daemon_conn, "/checkpoint?container_id=seq&location=seq/" + n,
           "checkpoint: seq into /var/lib/tavik/seq/" + n + ", return: <nil>\n");
    auto t1 = Clock::now();
    SpawnAgent(agent, scratch + "/direct-" + n, "seq");
    auto t2 = Clock::now();
    if (r >= 10) {
      mine.push_back(Us(t1 - t0));
      theirs.push_back(Us(t2 - t1));
    }
  }
  std::printf("job round trips (%d rounds, interleaved)\n", rounds);
  Report("job, agent exits at once", "us", mine, theirs, "agent started directly");

  // Throughput with eight parallel clients, alternating with the peer.
  constexpr int kClients = 8;
  const int per_client = std::max(rounds / 10, 5);
  std::vector<double> mine_rate, peer_rate;
  for (int batch = 0; batch < 5; ++batch) {
    for (int side = 0; side < 2; ++side) {
      std::vector<std::thread> threads;
      auto t0 = Clock::now();
      for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&, c] {
          HttpConnection conn;
          if (side == 0 && conn.Connect(socket)) std::exit(1);
          std::string id = "par" + std::to_string(c);
          for (int i = 0; i < per_client; ++i) {
            std::string loc = "b" + std::to_string(batch) + "/" + id + "/" + std::to_string(i);
            if (side == 0) {
              Expect(conn, "/checkpoint?container_id=" + id + "&location=" + loc,
                     "checkpoint: " + id + " into /var/lib/tavik/" + loc + ", return: <nil>\n");
            } else {
              SpawnAgent(agent, scratch + "/" + loc, id);
            }
          }
        });
      }
      for (auto &t : threads) t.join();
      double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      (side == 0 ? mine_rate : peer_rate).push_back(kClients * per_client / seconds);
    }
  }
  std::printf("throughput (%d clients x %d jobs, 5 alternating batches)\n", kClients, per_client);
  Report("jobs per second", "/s", mine_rate, peer_rate, "agents started directly");
  std::string rm = "rm -rf " + scratch;
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
