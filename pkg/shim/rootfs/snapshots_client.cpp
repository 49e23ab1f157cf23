/*
 * Wraps containerd's snapshots and leases services, reached by gRPC over a Unix socket, behind the
 * ContainerdClient and SnapshotService interfaces. newContainerdClient checks the namespace and
 * the socket's access, builds a channel, and drives it to READY within 10 seconds or the deadline,
 * whichever comes first. GrpcContainerdClient owns the channel, both stubs and one CallState. Each
 * GrpcSnapshotService it hands out shares the snapshots stub and points at that CallState, so
 * Cancel and SetDeadline reach every later call of every service. All calls pass through Invoke,
 * which attaches the metadata and turns a gRPC status into an Error.
 */
#include "pkg/shim/rootfs/snapshots_client.h"

#include <fcntl.h>
#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>

#include "leases.grpc.pb.h"
#include "pkg/shim/rootfs/log.h"
#include "snapshots.grpc.pb.h"

namespace tavik::rootfs {
namespace {

namespace pb = containerd::services::snapshots::v1;
namespace leasespb = containerd::services::leases::v1;

// Its value is set by CreateLease as the Rfc3339 text of the expiry.
constexpr char kLeaseExpireLabel[] = "containerd.io/gc.expire";

// Applied to both receive and send, so a mount list or lease reply larger than 16 MiB fails the
// call.
constexpr int kMessageLimit = 16 * 1024 * 1024;
// The dial waits at most this long; an earlier client deadline shortens it.
constexpr auto kDialTimeout = std::chrono::seconds(10);
// Caps gRPC's reconnect backoff, so that while the dial loop waits, the socket is retried at least
// every 3 s.
constexpr int kMaxReconnectBackoffMs = 3000;

// gRPC writes its own diagnostics to standard error, which for the agent is
// runc's standard error as containerd reads it.
void SilenceGrpc() {
  // Many clients may be made in one process; the no-op log function is installed only by the
  // first.
  static std::once_flag once;
  std::call_once(once, [] { gpr_set_log_function([](gpr_log_func_args *) {}); });
}

// A metadata value with a control character makes gRPC abort the process, so
// the namespace is refused before any call carries it.
bool ValidMetadataValue(const std::string &value) {
  // Only printable ASCII, 0x20 to 0x7e, passes: "k8s.io" is accepted and "a\n" is refused. An
  // empty value passes because the loop never runs.
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// Errors on which a dial is not worth repeating, as containerd's own client
// judges them.
bool TemporaryDialError(int err) {
  // True for the errnos the dial loop treats as passing, so it keeps waiting; any other errno,
  // such as ECONNREFUSED or ENOENT, ends the dial at once.
  switch (err) {
    case EINTR:
    case EMFILE:
    case ENFILE:
    case ECONNRESET:
    case ECONNABORTED:
    case EAGAIN:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// Connects once to learn why gRPC could not: 0 when the socket accepts.
int ProbeConnect(const std::string &path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path plus its NUL, so a path of sizeof sun_path bytes or more is
  // refused rather than cut short.
  if (path.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  int rc = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  // errno is taken before close so that close cannot overwrite it.
  int err = rc == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

// What every call of one client shares: its cancellation and its deadline.
struct CallState {
  // Set by Cancel; once true, every later Invoke fails without reaching gRPC.
  bool cancelled = false;
  // Replaced by SetDeadline and read afresh by each call.
  Deadline deadline;
};

// RFC 3339 in UTC, the form containerd parses "containerd.io/gc.expire" in.
std::string Rfc3339(std::chrono::system_clock::time_point at) {
  // to_time_t drops fractions of a second, and gmtime_r gives UTC. The 20 characters of the result
  // fit in buf.
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A lease id of our own, so that a lease left by a killed agent is easy to
// tell from others in `ctr leases ls`.
std::string NewLeaseId() {
  // 8 random bytes become 16 hex digits. If getrandom fails or returns short, the bytes of the
  // steady clock's count are used instead, so the id is always filled.
  unsigned char bytes[8] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::memcpy(bytes, &now, sizeof bytes);
  }
  std::string id = "tavik-agent-export-";
  // Each byte becomes two lowercase hex digits (0x0a becomes "0a"), so the 19-character prefix
  // gives a 35-character id.
  for (unsigned char b : bytes) id += Sprintf("%02x", static_cast<unsigned>(b));
  return id;
}

// Keeps containerd's message as the text. When the message is empty, the numeric code stands in
// for it. ALREADY_EXISTS also gets ErrSnapshotExists as its cause, so callers can match on it.
Error StatusError(const grpc::Status &status) {
  std::string text = status.error_message();
  if (text.empty()) text = Sprintf("rpc error: code = %d", static_cast<int>(status.error_code()));
  return NewError(std::move(text),
                  status.error_code() == grpc::StatusCode::ALREADY_EXISTS ? ErrSnapshotExists : Error{});
}

// Runs one unary call with the namespace, the lease when given, and the
// client's deadline.
template <class Stub, class Method, class Req, class Resp>
Error Invoke(Stub &stub, Method method, const char *name, const CallState &state, const std::string &ns,
             const std::string &lease, const Req &req, Resp *resp) {
  // Both checks come before a context is built, so a cancelled or expired client never sends
  // anything.
  if (state.cancelled) return NewError("context canceled");
  if (Error err = state.deadline.Check(Sprintf("containerd %s", name))) return err;
  grpc::ClientContext ctx;
  ctx.AddMetadata("containerd-namespace", ns);
  if (!lease.empty()) ctx.AddMetadata("containerd-lease", lease);
  // Without a deadline the gRPC call is unbounded.
  if (!state.deadline.none()) ctx.set_deadline(state.deadline.WallTime());
  // Calls the synchronous unary method through the member pointer, so one template serves both
  // stubs.
  grpc::Status status = (stub.*method)(&ctx, req, resp);
  if (status.ok()) return {};
  // Our own deadline cut the call short, not containerd.
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED && state.deadline.Passed()) {
    return Errorf("containerd %s: %w", name, ErrDeadlinePassed);
  }
  return StatusError(status);
}

// Copies type, source and options of each mount, keeping containerd's order.
std::vector<Mount> FromProto(const google::protobuf::RepeatedPtrField<containerd::types::Mount> &list) {
  std::vector<Mount> out;
  for (const auto &m : list) out.push_back(Mount{m.type(), m.source(), {m.options().begin(), m.options().end()}});
  return out;
}

class GrpcSnapshotService : public SnapshotService {
 public:
  // state is borrowed from the client that made this service, so the service must not outlive it.
  GrpcSnapshotService(std::shared_ptr<pb::Snapshots::Stub> stub, std::string ns, std::string snapshotter,
                      const CallState *state)
      : stub_(std::move(stub)), ns_(std::move(ns)), snapshotter_(std::move(snapshotter)), state_(state) {}

  Result<std::string> Stat(const std::string &key) override {
    pb::StatSnapshotRequest req;
    req.set_snapshotter(snapshotter_);
    req.set_key(key);
    pb::StatSnapshotResponse resp;
    // Stat carries no lease and returns only the parent, which is empty for a snapshot without
    // one.
    if (Error err = Call(&pb::Snapshots::Stub::Stat, "Stat", "", req, &resp)) return err;
    return resp.info().parent();
  }

  Result<std::vector<Mount>> View(const std::string &key, const std::string &parent,
                                  const std::string &lease) override {
    pb::ViewSnapshotRequest req;
    req.set_snapshotter(snapshotter_);
    req.set_key(key);
    req.set_parent(parent);
    pb::ViewSnapshotResponse resp;
    // View is the only snapshot call that passes a lease, so only the views it makes belong to
    // that lease.
    if (Error err = Call(&pb::Snapshots::Stub::View, "View", lease, req, &resp)) return err;
    return FromProto(resp.mounts());
  }

  Result<std::vector<Mount>> Mounts(const std::string &key) override {
    pb::MountsRequest req;
    req.set_snapshotter(snapshotter_);
    req.set_key(key);
    pb::MountsResponse resp;
    if (Error err = Call(&pb::Snapshots::Stub::Mounts, "Mounts", "", req, &resp)) return err;
    return FromProto(resp.mounts());
  }

  Error Remove(const std::string &key) override {
    pb::RemoveSnapshotRequest req;
    req.set_snapshotter(snapshotter_);
    req.set_key(key);
    google::protobuf::Empty resp;
    return Call(&pb::Snapshots::Stub::Remove, "Remove", "", req, &resp);
  }

 private:
  template <class Method, class Req, class Resp>
  Error Call(Method method, const char *name, const std::string &lease, const Req &req, Resp *resp) {
    return Invoke(*stub_, method, name, *state_, ns_, lease, req, resp);
  }

  std::shared_ptr<pb::Snapshots::Stub> stub_;
  std::string ns_;
  std::string snapshotter_;
  const CallState *state_;
};

class GrpcContainerdClient : public ContainerdClient {
 public:
  // Both stubs are built on the one channel, which channel_ also keeps.
  GrpcContainerdClient(std::shared_ptr<grpc::Channel> channel, std::string ns, Deadline deadline)
      : channel_(std::move(channel)),
        stub_(pb::Snapshots::NewStub(channel_)),
        leases_(leasespb::Leases::NewStub(channel_)),
        ns_(std::move(ns)) {
    state_.deadline = deadline;
  }
  // Cancel comes first, then Close, in the order the interface asks of its callers.
  ~GrpcContainerdClient() override {
    Cancel();
    Close();
  }

  std::unique_ptr<rootfs::SnapshotService> SnapshotService(const std::string &snapshotter) override {
    // The service shares stub_, so Close's reset of this pointer does not stop its calls. It reads
    // state_, so Cancel and SetDeadline do affect it.
    return std::make_unique<GrpcSnapshotService>(stub_, ns_, snapshotter, &state_);
  }
  // There is no lock; the new deadline is read by the next Invoke.
  void SetDeadline(Deadline deadline) override { state_.deadline = deadline; }

  Result<std::string> CreateLease(std::chrono::system_clock::time_point expire) override {
    // After Close, leases_ is null, and the call reports cancellation instead of dereferencing it.
    if (!leases_) return NewError("context canceled");
    leasespb::CreateRequest req;
    req.set_id(NewLeaseId());
    (*req.mutable_labels())[kLeaseExpireLabel] = Rfc3339(expire);
    leasespb::CreateResponse resp;
    // Lease calls themselves carry no lease metadata.
    if (Error err = Invoke(*leases_, &leasespb::Leases::Stub::Create, "lease Create", state_, ns_, "", req, &resp)) {
      return err;
    }
    return resp.lease().id();
  }

  Error DeleteLease(const std::string &id) override {
    if (!leases_) return NewError("context canceled");
    leasespb::DeleteRequest req;
    req.set_id(id);
    google::protobuf::Empty resp;
    return Invoke(*leases_, &leasespb::Leases::Stub::Delete, "lease Delete", state_, ns_, "", req, &resp);
  }

  // Only sets the flag; each later call then fails in Invoke.
  void Cancel() override { state_.cancelled = true; }
  void Close() override {
    stub_.reset();
    leases_.reset();
    channel_.reset();
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<pb::Snapshots::Stub> stub_;
  std::unique_ptr<leasespb::Leases::Stub> leases_;
  std::string ns_;
  CallState state_;
};

}  // namespace

// Compared as the cause of errors built by StatusError, never as their text.
const Error ErrSnapshotExists = NewError("already exists");

Result<std::unique_ptr<ContainerdClient>> newContainerdClient(const std::string &ns, const std::string &address,
                                                              Deadline deadline) {
  // Refused here, before any metadata is built, so gRPC never sees the value.
  if (!ValidMetadataValue(ns)) return Errorf("namespace %q: not a valid request metadata value", ns);
  std::string path = address.rfind("unix://", 0) == 0 ? address.substr(7) : address;

  // AT_EACCESS checks with the effective ids, as the header promises.
  if (::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) != 0) {
    return Errorf("access containerd socket %q, err: %s", path, ErrnoText(errno));
  }

  SilenceGrpc();
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMessageLimit);
  args.SetMaxSendMessageSize(kMessageLimit);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kMaxReconnectBackoffMs);
  // gRPC reads "unix://" followed by an absolute path; a relative path needs
  // the "unix:" form.
  std::string target = (path.starts_with("/") ? "unix://" : "unix:") + path;
  // Creating the channel does not connect; the loop below drives it.
  auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);

  // containerd that accepts connections but does not answer (stopped) must
  // not hold a frozen container past its deadline.
  auto dial_limit = std::chrono::system_clock::now() + kDialTimeout;
  // Example: a deadline 4 s away makes dial_limit now+4 s, and a timeout reports
  // ErrDeadlinePassed. A deadline 30 s away, or none, keeps 10 s and reports "context deadline
  // exceeded".
  const bool bounded_by_deadline = !deadline.none() && deadline.WallTime() < dial_limit;
  if (bounded_by_deadline) dial_limit = deadline.WallTime();
  for (;;) {
    // Passing true asks an idle channel to start connecting.
    grpc_connectivity_state state = channel->GetState(true);
    if (state == GRPC_CHANNEL_READY) break;
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE) {
      // gRPC keeps retrying on its own; a refused or missing socket will not
      // heal, so give up at once as containerd's client does.
      int err = ProbeConnect(path);
      // A probe that succeeds, or one that fails with a temporary errno, lets the wait go on.
      if (err != 0 && !TemporaryDialError(err)) {
        return Errorf("failed to dial %q: %w", path,
                      NewError(Sprintf("connection error: desc = \"transport: error while dialing: dial unix %s: "
                                       "connect: %s\"",
                                       path, ErrnoText(err))));
      }
    }
    // Returns false when dial_limit passes with the state unchanged.
    if (!channel->WaitForStateChange(state, dial_limit)) {
      if (bounded_by_deadline) return Errorf("failed to dial %q: %w", path, Errorf("connect: %w", ErrDeadlinePassed));
      return Errorf("failed to dial %q: %w", path, NewError("context deadline exceeded"));
    }
  }
  return std::unique_ptr<ContainerdClient>(std::make_unique<GrpcContainerdClient>(std::move(channel), ns, deadline));
}

Result<std::unique_ptr<ContainerdClient>> getSnapshotClient(const std::string &socket, const std::string &ns,
                                                            Deadline deadline) {
  // The arguments are passed in swapped order, because newContainerdClient takes the namespace
  // first. The result is returned unchanged after logging.
  auto client = newContainerdClient(ns, socket, deadline);
  if (!client.ok()) Logf("Failed to connect to containerd, error: %v", client.error());
  return client;
}

}  // namespace tavik::rootfs
