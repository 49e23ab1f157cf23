#include "pkg/shim/runtime/runc.h"

#include <strings.h>

#include <nlohmann/json.hpp>

#include "pkg/glog/glog.h"
#include "pkg/layout/layout.h"
#include "pkg/osutil/osutil.h"
#include "pkg/shim/runtime/child.h"

namespace tavik::runtime {
namespace {

constexpr char kRunc[] = "runc";

Error NotInit() { return NewError("runc client not init"); }

// Fills `field` from `value` unless it is null; a value of another JSON type
// fails the whole state, as a wrong runc would.
template <class T>
Error Assign(const nlohmann::ordered_json &value, const char *key, T &field) {
  if (value.is_null()) return {};
  if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return Errorf("cannot unmarshal %s into state field %s", value.type_name(), key);
    field = value.get<std::string>();
  } else {
    if (!value.is_number_integer()) return Errorf("cannot unmarshal %s into state field %s", value.type_name(), key);
    field = value.get<T>();
  }
  return {};
}

Result<StateInfo> ParseState(const std::string &text) {
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception &e) {
    return NewError(e.what());
  }
  if (!doc.is_object()) return Errorf("cannot unmarshal %s into state", doc.type_name());
  StateInfo state;
  // Keys in document order, letters compared without case: a later key
  // spelled differently overrides an earlier one.
  for (const auto &[key, value] : doc.items()) {
    Error err;
    if (::strcasecmp(key.c_str(), "id") == 0) {
      err = Assign(value, "id", state.ID);
    } else if (::strcasecmp(key.c_str(), "pid") == 0) {
      err = Assign(value, "pid", state.Pid);
    } else if (::strcasecmp(key.c_str(), "status") == 0) {
      err = Assign(value, "status", state.Status);
    } else if (::strcasecmp(key.c_str(), "bundle") == 0) {
      err = Assign(value, "bundle", state.Bundle);
    } else if (::strcasecmp(key.c_str(), "rootfs") == 0) {
      err = Assign(value, "rootfs", state.Rootfs);
    }
    if (err) return err;
  }
  return state;
}

}  // namespace

std::unique_ptr<RuncRuntime> NewRuntimeRunc(std::vector<std::string> env) {
  return std::make_unique<RuncRuntime>(std::move(env));
}

void RuncRuntime::Init(const std::string &root) { client_ = Client{root, {}}; }

void RuncRuntime::SetCallLimits(const CallLimits &limits) {
  if (client_) client_->limits = limits;
}

Error RuncRuntime::run(const std::vector<std::string> &args, std::string *output,
                       const std::vector<std::string> &extra_env) {
  std::vector<std::string> full;
  if (!client_->root.empty()) full = {"--root", client_->root};
  full.insert(full.end(), args.begin(), args.end());
  // runc would otherwise tell systemd about our pause or dump.
  auto env = osutil::WithoutVariable(env_, "NOTIFY_SOCKET");
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  auto exit = RunChild(kRunc, full, env, output, client_->limits);
  if (!exit.ok()) return Errorf("%v: %s", exit.error(), "<nil>");
  if (exit->timed_out || exit->stopped) {
    // The cause stays, so the caller can tell the window's end or a stop
    // signal from runc's own failure.
    return Errorf("%w: %s", Errorf("%s %s killed: %w", kRunc, args.front(), exit->wait_error), *output);
  }
  if (exit->code != 0) {
    Error status =
        Errorf("%s did not terminate successfully: %w", kRunc, NewError(Sprintf("exit status %d", exit->code)));
    return Errorf("%v: %s", status, *output);
  }
  return {};
}

Error RuncRuntime::Pause(const std::string &id) {
  if (!client_) return NotInit();
  std::string output;
  return run({"pause", id}, &output);
}

Error RuncRuntime::Resume(const std::string &id) {
  if (!client_) return NotInit();
  std::string output;
  return run({"resume", id}, &output);
}

Result<StateInfo> RuncRuntime::State(const std::string &id) {
  if (!client_) return NotInit();
  std::string output;
  if (Error err = run({"state", id}, &output)) return err;
  // Both streams share the buffer, so a warning on standard error fails this
  // parse; that is runc misbehaving and is reported as such.
  return ParseState(output);
}

Error RuncRuntime::Checkpoint(const std::string &location, const std::string &id,
                              const std::vector<std::string> &extra_env) {
  if (!client_) return NotInit();
  const layout::Location files(location);
  const std::string image = files.ImageDir();
  const std::string work = files.WorkDir();
  if (Error err = osutil::MkdirAll(image, 0750)) {
    glog::Infof("Create image path: %s, err: %v", image, err);
    return err;
  }
  if (Error err = osutil::MkdirAll(work, 0750)) {
    glog::Infof("Create work path: %s, err: %v", work, err);
    return err;
  }
  // Written before the dump, so a failed dump still names its container.
  if (Error err = osutil::WriteFile(files.ContainerId(), id, 0640)) {
    glog::Infof("Create container id file: %s, err: %v", id, err);
    return err;
  }
  std::vector<std::string> args{"checkpoint", "--image-path",  image,          "--work-path",
                                work,         "--ext-unix-sk", "--file-locks", "--leave-running"};
  if (criu_.tcp_established) args.emplace_back("--tcp-established");
  args.push_back(id);
  std::string output;
  return run(args, &output, extra_env);
}

}  // namespace tavik::runtime
