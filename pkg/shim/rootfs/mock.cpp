// The rootfs backend that reads and writes nothing, for runs without
// containerd.
#include "pkg/shim/rootfs/rootfs.h"

namespace tavik::rootfs {
namespace {

// Fails only for an empty id or image path, or when phases.ready returns an error.
class MockRootfs : public RootfsSnapshot {
 public:
  explicit MockRootfs(std::string socket) : socket_(std::move(socket)) {}

  // Runs ready and then written, skipping hooks that are unset. An error from ready returns before
  // written runs, and success yields an empty digest.
  Result<std::string> Checkpoint(const std::string &, const std::string &id, const std::string &,
                                 std::chrono::steady_clock::time_point, const ExportPhases &phases) override {
    if (id.empty()) return NewError("mock rootfs error");
    if (phases.ready) {
      if (Error err = phases.ready()) return err;
    }
    if (phases.written) phases.written();
    return std::string();
  }

  Error Restore(const std::string &image_path, const std::string & /*target*/, const std::string & /*ns*/) override {
    if (image_path.empty()) return NewError("mock rootfs error");
    return {};
  }

 private:
  std::string socket_;  // kept, never used
};

}  // namespace

// Each call returns a new instance owned by the caller.
std::unique_ptr<RootfsSnapshot> NewMockRootfs(const std::string &socket) {
  return std::make_unique<MockRootfs>(socket);
}

}  // namespace tavik::rootfs
