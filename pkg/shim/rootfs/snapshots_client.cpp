#include "pkg/shim/rootfs/snapshots_client.h"

#include <fcntl.h>
#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include "pkg/shim/rootfs/log.h"
#include "snapshots.grpc.pb.h"

namespace tavik::rootfs {
namespace {

namespace pb = containerd::services::snapshots::v1;

constexpr int kMessageLimit = 16 * 1024 * 1024;
constexpr auto kDialTimeout = std::chrono::seconds(10);
constexpr int kMaxReconnectBackoffMs = 3000;

// gRPC writes its own diagnostics to standard error, which for the agent is
// runc's standard error as containerd reads it.
void SilenceGrpc() {
  static std::once_flag once;
  std::call_once(once, [] { gpr_set_log_function([](gpr_log_func_args *) {}); });
}

// A metadata value with a control character makes gRPC abort the process, so
// the namespace is refused before any call carries it.
bool ValidMetadataValue(const std::string &value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// Errors on which a dial is not worth repeating, as containerd's own client
// judges them.
bool TemporaryDialError(int err) {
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
  if (path.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  int rc = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  int err = rc == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

Error StatusError(const grpc::Status &status) {
  std::string text = status.error_message();
  if (text.empty()) text = Sprintf("rpc error: code = %d", static_cast<int>(status.error_code()));
  return Error::Make(std::move(text),
                     status.error_code() == grpc::StatusCode::ALREADY_EXISTS ? ErrSnapshotExists : Error{});
}

std::vector<Mount> FromProto(const google::protobuf::RepeatedPtrField<containerd::types::Mount> &list) {
  std::vector<Mount> out;
  for (const auto &m : list) out.push_back(Mount{m.type(), m.source(), {m.options().begin(), m.options().end()}});
  return out;
}

class GrpcSnapshotService : public SnapshotService {
 public:
  GrpcSnapshotService(std::shared_ptr<pb::Snapshots::Stub> stub, std::string ns, std::string snapshotter,
                      const bool *cancelled)
      : stub_(std::move(stub)), ns_(std::move(ns)), snapshotter_(std::move(snapshotter)), cancelled_(cancelled) {}

  Result<std::string> Stat(const std::string &key) override {
    pb::StatSnapshotRequest req;
    req.set_snapshotter(snapshotter_);
    req.set_key(key);
    pb::StatSnapshotResponse resp;
    if (Error err = Call(&pb::Snapshots::Stub::Stat, req, &resp)) return err;
    return resp.info().parent();
  }

  Result<std::vector<Mount>> View(const std::string &key, const std::string &parent) override {
    pb::ViewSnapshotRequest req;
    req.set_snapshotter(snapshotter_);
    req.set_key(key);
    req.set_parent(parent);
    pb::ViewSnapshotResponse resp;
    if (Error err = Call(&pb::Snapshots::Stub::View, req, &resp)) return err;
    return FromProto(resp.mounts());
  }

  Result<std::vector<Mount>> Mounts(const std::string &key) override {
    pb::MountsRequest req;
    req.set_snapshotter(snapshotter_);
    req.set_key(key);
    pb::MountsResponse resp;
    if (Error err = Call(&pb::Snapshots::Stub::Mounts, req, &resp)) return err;
    return FromProto(resp.mounts());
  }

  Error Remove(const std::string &key) override {
    pb::RemoveSnapshotRequest req;
    req.set_snapshotter(snapshotter_);
    req.set_key(key);
    google::protobuf::Empty resp;
    return Call(&pb::Snapshots::Stub::Remove, req, &resp);
  }

 private:
  template <class Method, class Req, class Resp>
  Error Call(Method method, const Req &req, Resp *resp) {
    if (*cancelled_) return Error::Make("context canceled");
    grpc::ClientContext ctx;
    ctx.AddMetadata("containerd-namespace", ns_);
    grpc::Status status = ((*stub_).*method)(&ctx, req, resp);
    if (!status.ok()) return StatusError(status);
    return {};
  }

  std::shared_ptr<pb::Snapshots::Stub> stub_;
  std::string ns_;
  std::string snapshotter_;
  const bool *cancelled_;
};

class GrpcContainerdClient : public ContainerdClient {
 public:
  GrpcContainerdClient(std::shared_ptr<grpc::Channel> channel, std::string ns)
      : channel_(std::move(channel)), stub_(pb::Snapshots::NewStub(channel_)), ns_(std::move(ns)) {}
  ~GrpcContainerdClient() override {
    Cancel();
    Close();
  }

  std::unique_ptr<rootfs::SnapshotService> SnapshotService(const std::string &snapshotter) override {
    return std::make_unique<GrpcSnapshotService>(stub_, ns_, snapshotter, &cancelled_);
  }
  void Cancel() override { cancelled_ = true; }
  void Close() override {
    stub_.reset();
    channel_.reset();
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<pb::Snapshots::Stub> stub_;
  std::string ns_;
  bool cancelled_ = false;
};

}  // namespace

const Error ErrSnapshotExists = NewError("already exists");

Result<std::unique_ptr<ContainerdClient>> newContainerdClient(const std::string &ns, const std::string &address) {
  if (!ValidMetadataValue(ns)) return Errorf("namespace %q: not a valid request metadata value", ns);
  std::string path = address.rfind("unix://", 0) == 0 ? address.substr(7) : address;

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
  auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);

  const auto deadline = std::chrono::system_clock::now() + kDialTimeout;
  for (;;) {
    grpc_connectivity_state state = channel->GetState(true);
    if (state == GRPC_CHANNEL_READY) break;
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE) {
      // gRPC keeps retrying on its own; a refused or missing socket will not
      // heal, so give up at once as containerd's client does.
      int err = ProbeConnect(path);
      if (err != 0 && !TemporaryDialError(err)) {
        return Errorf("failed to dial %q: %w", path,
                      Error::Make(Sprintf("connection error: desc = \"transport: error while dialing: dial unix %s: "
                                          "connect: %s\"",
                                          path, ErrnoText(err))));
      }
    }
    if (!channel->WaitForStateChange(state, deadline)) {
      return Errorf("failed to dial %q: %w", path, Error::Make("context deadline exceeded"));
    }
  }
  return std::unique_ptr<ContainerdClient>(std::make_unique<GrpcContainerdClient>(std::move(channel), ns));
}

Result<std::unique_ptr<ContainerdClient>> getSnapshotClient(const std::string &socket, const std::string &ns) {
  auto client = newContainerdClient(ns, socket);
  if (!client.ok()) Logf("Failed to connect to containerd, error: %v", client.error());
  return client;
}

}  // namespace tavik::rootfs
