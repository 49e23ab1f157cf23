/*
 * Binds a runtime backend to one container and forwards pause, resume and state queries to it.
 * initRuntimeClient builds the backend through the replaceable getRuntime factory and asks it for
 * the container's state to learn the bundle and init pid. It then reads that bundle's spec; any
 * failure returns the error instead of a client. Each forwarding method returns the "not init"
 * error when no backend is set.
 */
#include "pkg/shim/runtime_client.h"

#include "pkg/shim/config.h"

namespace tavik::shim {
namespace {

Error NotInit() { return NewError("runtime client not init"); }

}  // namespace

RuntimeFactory getRuntime = runtime::GetRuntime;

Result<runtimeClient> initRuntimeClient(const std::string &id, const std::string &root,
                                        const std::vector<std::string> &env) {
  runtimeClient rc;
  rc.env = env;
  rc.client = getRuntime(Config().RuntimeBinary, root, env);
  auto state = rc.client->State(id);
  // A container the runtime cannot report fails the bind before any bundle is read.
  if (!state.ok()) return state.error();
  rc.bundle = state->Bundle;
  rc.pid = state->Pid;
  auto spec = readOCIConfig(rc.bundle);
  if (!spec.ok()) return spec.error();
  rc.conSpec = std::move(*spec);
  return rc;
}

Error runtimeClient::pause(const std::string &id) {
  if (client == nullptr) return NotInit();
  return client->Pause(id);
}

Error runtimeClient::resume(const std::string &id) {
  if (client == nullptr) return NotInit();
  return client->Resume(id);
}

Result<runtime::StateInfo> runtimeClient::status(const std::string &id) {
  // The error converts into the Result, so callers see a failed status rather than an empty state.
  if (client == nullptr) return NotInit();
  return client->State(id);
}

}  // namespace tavik::shim

namespace tavik::shim {

void runtimeClient::SetCallLimits(const runtime::CallLimits &limits) {
  if (client != nullptr) client->SetCallLimits(limits);
}

}  // namespace tavik::shim
