#include "pkg/shim/checkpoint.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "pkg/glog/glog.h"
#include "pkg/layout/layout.h"
#include "pkg/osutil/osutil.h"
#include "pkg/osutil/scope_exit.h"
#include "pkg/pause/pause.h"
#include "pkg/process/run.h"
#include "pkg/shim/config.h"
#include "pkg/shim/dump_log.h"
#include "pkg/shim/frozen_gate.h"
#include "pkg/shim/manifest.h"
#include "pkg/shim/network_setup.h"
#include "pkg/shim/rootfs/rootfs.h"
#include "pkg/shim/runtime/runc.h"
#include "pkg/shim/runtime_client.h"
#include "pkg/shim/stop_signals.h"

namespace tavik::shim {
namespace {

using Clock = std::chrono::steady_clock;

// The export is meant to honour the frozen window itself and fail in time;
// the alarm this much later ends one that does not.
constexpr auto kEmergencyGrace = std::chrono::seconds(2);

// How much earlier than this process the export may see the deadline pass.
constexpr auto kClockSlack = std::chrono::milliseconds(100);

// Each runc resume is killed after this long and tried again; then the
// freezer cgroup is thawed directly.
constexpr auto kResumeAttempt = std::chrono::seconds(5);
constexpr int kResumeAttempts = 3;

std::int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

pause::Record MakeRecord(const shimArgs &args, const runtimeClient &rc) {
  pause::Record r;
  r.id = args.containerID;
  r.root = args.root;
  r.location = args.ckptPath;
  if (rc.pid > 0) {
    auto freezer = pause::FreezerOf(static_cast<pid_t>(rc.pid));
    if (freezer.ok()) {
      r.freezer = *freezer;
    } else {
      // Only the last resort of the resume needs it; runc does the rest.
      glog::Infof("find freezer cgroup of %s err: %v", r.id, freezer.error());
    }
  }
  r.owner_pid = ::getpid();
  auto start = pause::StartTime(r.owner_pid);
  r.owner_start = start.ok() ? *start : 0;
  r.paused_at_ms = NowMs();
  return r;
}

// The resume of every way out after the pause, bounded: runc through the
// record (retried, then the freezer), or the backend's own resume for one
// that does not run runc. The record goes once the container runs.
Error ResumeStep(runtimeClient &rc, const pause::Record &record) {
  rc.SetCallLimits({});
  if (dynamic_cast<runtime::RuncRuntime *>(rc.client.get()) != nullptr) {
    return pause::Resume(record, kResumeAttempt, kResumeAttempts);
  }
  if (Error err = rc.resume(record.id)) return err;
  if (Error err = pause::Remove(record)) glog::Infof("remove pause record err: %v", err);
  return {};
}

// Why a step inside the frozen window ended early, for the caller: the
// window's end or a stop signal, else the step's own error.
struct EarlyEnd {
  std::chrono::seconds window;
  const StopSignals &stop;

  Error Exceeded(const char *step) const {
    return Errorf("frozen window of %ds exceeded during %s", static_cast<long long>(window.count()), step);
  }
  Error Stopped(const char *step) const {
    return Errorf("checkpoint stopped by %s during %s", StopSignalName(stop.received()), step);
  }
  // The step's error as the caller should read it.
  Error Explain(const Error &err, const char *step) const {
    if (Is(err, process::ErrStopped)) return Stopped(step);
    if (Is(err, process::ErrDeadlineExceeded)) return Exceeded(step);
    return err;
  }
  bool Early(const Error &err) const { return Is(err, process::ErrStopped) || Is(err, process::ErrDeadlineExceeded); }
};

// After a dump that CRIU stopped and resumed itself: the container runs,
// and its record goes. The freezer is thawed in case a killed CRIU left it
// frozen (a thawed one stays as it is); without one, runc resumes.
Error EnsureRunning(runtimeClient &rc, const pause::Record &record) {
  if (!record.freezer.empty() && !pause::Thaw(record.freezer)) {
    if (Error err = pause::Remove(record)) glog::Infof("remove pause record err: %v", err);
    return {};
  }
  return ResumeStep(rc, record);
}

// A failed dump leaves no root file system diff, as when the export came
// after it: the one taken beside it goes.
void RemoveExport(const std::string &location) {
  const layout::Location files(location);
  for (const std::string &path : {files.RootfsDiff(), files.RootfsDiffPartial(), files.RootfsDigest()}) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      glog::Infof("remove %s err: %v", path, SysError("unlink", path));
  }
}

// The checkpoint without a pause before it: runc starts CRIU on the running
// container, CRIU stops the tasks when it is ready to dump, and the gate's
// plug-in reports that moment; the rootfs export runs then, beside the dump,
// and CRIU lets the tasks run again only after both are done. Memory and root
// file system are still taken at one stopped instant, but CRIU's start-up,
// runc's pause and resume, and the export's own length no longer add up
// inside it. The pause record is written first all the same: whatever ends
// this process, someone resumes the container through it.
Error GatedCheckpoint(shimArgs &args, runtimeClient &rc, FrozenGate &gate, const StopSignals &stop,
                      const EarlyEnd &early, ManifestFacts &manifest) {
  const std::string &id = args.containerID;
  const pause::Record record = MakeRecord(args, rc);
  if (Error err = pause::Write(record)) {
    glog::Infof("write pause record err: %v", err);
    return Errorf("write pause record %s: %w", pause::RecordPath(record), err);
  }
  // The window counts from runc's start, so CRIU's start-up is inside it:
  // the tasks are never stopped longer than the window.
  const Clock::time_point deadline = Clock::now() + early.window;
  rc.SetCallLimits({deadline, stop.fd()});
  // The dump's environment, the gate's variables last: they win.
  auto dump_env = rc.buildCkptEnv(args.ckptPath);
  if (!dump_env.ok()) {
    glog::Infof("runtime checkpoint err: %v", dump_env.error());
    if (Error rm = pause::Remove(record)) glog::Infof("remove pause record err: %v", rm);
    return dump_env.error();
  }
  for (std::string &entry : gate.Env()) dump_env->push_back(std::move(entry));
  manifest.pausing_at = manifest.paused_at = Clock::now();

  // The export starts at once and gets ready while CRIU starts up; it
  // writes the changeset only once CRIU holds the tasks, and lets them go
  // as soon as the bytes are written (and CRIU is done).
  gate.SetBounds(deadline, stop.fd());
  Error exported;
  bool written_while_held = false, export_gave_up = false;
  Clock::time_point written_at{};
  // Where the export stands, for naming what held a window that ran out.
  std::atomic<bool> export_waiting{false}, export_done{false};
  std::thread exporter([&] {
    rootfs::ExportPhases phases;
    phases.ready = [&]() -> Error {
      export_waiting = true;
      const bool held = gate.WaitStopped();
      export_waiting = false;
      if (held) return {};
      export_gave_up = true;
      return NewError("the dump never held the container");
    };
    phases.written = [&] {
      written_at = Clock::now();
      written_while_held = gate.outcome().stopped;
      gate.Release();
    };
    // Inside the plug-in this thread cannot watch for a signal or the
    // clock; the emergency stop does (see stop_signals.h): ending this
    // process closes the gate, and CRIU lets the tasks go.
    StopSignals &signals = const_cast<StopSignals &>(stop);
    signals.ArmEmergency(record.freezer, pause::RecordPath(record), deadline + kEmergencyGrace,
                         early.Exceeded("rootfs export").message());
    exported = rootfsCheckpoint(args, osutil::BaseName(args.root), deadline, phases);
    signals.DisarmEmergency();
    export_done = true;
    // An export that ended early still lets CRIU finish and go.
    gate.Release();
  });
  Error dump = rc.client->Checkpoint(args.ckptPath, id, *dump_env);
  dump = dump ? withCriuCause(dump, layout::Location(args.ckptPath).DumpLog()) : checkDumpLogForNpuError(args.ckptPath);
  // Still at work (not waiting for CRIU) when runc ended: the export.
  const bool export_busy = !export_done && !export_waiting;
  gate.Done();
  exporter.join();
  const FrozenGate::Outcome &gated = gate.outcome();
  // The steps overlap here: the export writes while CRIU dumps. The record
  // keeps them in the pause-first order: no pause of its own (CRIU stops
  // the tasks), the dump until its end was read, the export for as long as
  // it held the tasks after that, then their release.
  if (gated.stopped) manifest.pausing_at = manifest.paused_at = gated.stopped_at;
  manifest.dumped_at = gated.dumped ? gated.dumped_at : Clock::now();
  manifest.exported_at = std::max(manifest.dumped_at, written_at);

  Error result;
  bool ended_early = false;
  if (dump) {
    glog::Infof("runtime checkpoint err: %v", dump);
    ended_early = early.Early(dump);
    // Cut short while the export still worked: the export is what held it.
    const bool in_export = export_busy || (exported && !export_gave_up);
    result = early.Explain(dump, in_export ? "rootfs export" : "runc checkpoint");
    RemoveExport(args.ckptPath);
  } else if (stop.received() != 0) {
    ended_early = true;
    result = early.Stopped("runc checkpoint");
  } else if (exported) {
    glog::Infof("rootfs checkpoint err: %v", exported);
    ended_early = Clock::now() + kClockSlack >= deadline;
    result = ended_early ? Errorf("%v: %v", early.Exceeded("rootfs export"), exported) : exported;
  } else if (!gated.dumped || !written_while_held) {
    // The export could not be shown to see the tasks stopped with the dump.
    result = Errorf("the dump of %s ended without CRIU's report of %s: root file system not exported with it", id,
                    gated.stopped ? "its end" : "its stopped tasks");
    glog::Infof("runtime checkpoint err: %v", result);
    RemoveExport(args.ckptPath);
  }
  Error resume = EnsureRunning(rc, record);
  manifest.resumed_at = gated.dumped ? gated.released_at : Clock::now();
  if (resume) {
    glog::Infof("resume container: %s failed: %v", id, resume);
    if (result) return Errorf("original err: %v and resume err: %v", result, resume);
    return Errorf("checkpoint of %s written to %s, but the container could not be resumed: %w", id, args.ckptPath,
                  resume);
  }
  if (ended_early) result = Errorf("%w, container resumed", result);
  return result;
}

}  // namespace

Error runtimeClient::checkpoint(const std::string &location, const std::string &id) {
  if (client == nullptr) return NewError("runtime client not init");
  auto criu_env = buildCkptEnv(location);
  if (!criu_env.ok()) return criu_env.error();
  if (Error err = client->Checkpoint(location, id, *criu_env)) {
    return withCriuCause(err, layout::Location(location).DumpLog());
  }
  return checkDumpLogForNpuError(location);
}

Error rootfsCheckpoint(const shimArgs &args, const std::string &ns, Clock::time_point deadline,
                       const rootfs::ExportPhases &phases) {
  auto snapshot = rootfs::GetRootfsSnaptshot(Config().EngineName, Config().EngineSocket);
  auto digest = snapshot->Checkpoint(args.ckptPath, args.containerID, ns, deadline, phases);
  if (!digest.ok()) {
    glog::Infof("Cannot create containerd rootfs diff, error: %v", digest.error());
    return digest.error();
  }
  if (Error err = osutil::WriteFile(layout::Location(args.ckptPath).RootfsDigest(), *digest, 0640)) {
    glog::Infof("Create rootfs digest file: %s, err: %v", *digest, err);
    return err;
  }
  return {};
}

Error scheckpoint(shimArgs &args) {
  const std::string &id = args.containerID;
  glog::Infof("begin checkpoint for %s", id);
  // From here on SIGTERM, SIGINT and SIGHUP no longer end the agent where it
  // stands: each way out below resumes what it paused.
  StopSignals stop;
  const std::chrono::seconds window = Config().FrozenWindow();
  const EarlyEnd early{window, stop};

  auto rc = initRuntimeClient(id, args.root, args.env);
  if (!rc.ok()) {
    glog::Infof("init container err: %v", rc.error());
    return rc.error();
  }
  // Loading the rootfs plug-in takes long enough to matter inside the frozen
  // window, so it happens first. A failure here shows again, with its log
  // line, at the rootfs step, which is where the command reports it.
  if (Config().EngineName != "mock") (void)rootfs::Preload();
  // Asked before the pause: runc and CRIU answer outside the frozen window.
  ManifestFacts manifest = GatherManifestFacts(args, rc->conSpec ? rc->conSpec->image_name : "");
  if (Error err = prepareCheckpointNetwork(args, *rc)) {
    glog::Infof("prepare network of %s err: %v", id, err);
    return err;
  }
  if (stop.received() != 0) return early.Stopped("start-up, before the pause");

  // CRIU stops the tasks itself where the gate can hold them for the export;
  // without it (no export to take, another backend, no plug-in) the container
  // is paused first.
  if (Config().EngineName != "mock" && dynamic_cast<runtime::RuncRuntime *>(rc->client.get()) != nullptr) {
    auto gate = FrozenGate::Open(rc->env);
    if (gate.ok()) {
      Error result = GatedCheckpoint(args, *rc, **gate, stop, early, manifest);
      if (!result && stop.received() != 0) {
        result = Errorf("checkpoint of %s written to %s, but %s came before its end; container resumed", id,
                        args.ckptPath, StopSignalName(stop.received()));
      }
      if (!result) result = WriteManifest(args, manifest);
      return result;
    }
    glog::Infof("checkpoint without CRIU's gate, pausing first: %v", gate.error());
  }

  // Written before the pause, so that the container is never frozen without
  // a record that someone else can act on when this process dies.
  const pause::Record record = MakeRecord(args, *rc);
  if (Error err = pause::Write(record)) {
    glog::Infof("write pause record err: %v", err);
    return Errorf("write pause record %s: %w", pause::RecordPath(record), err);
  }
  const Clock::time_point deadline = Clock::now() + window;
  rc->SetCallLimits({deadline, stop.fd()});
  manifest.pausing_at = Clock::now();
  if (Error err = rc->pause(id)) {
    glog::Infof("pause container err: %v", err);
    if (!early.Early(err)) {
      // runc refused: nothing was frozen.
      if (Error rm = pause::Remove(record)) glog::Infof("remove pause record err: %v", rm);
      return err;
    }
    // Killed half-way, the pause may have frozen it all the same.
    Error result = early.Explain(err, "runc pause");
    if (Error resume = ResumeStep(*rc, record)) {
      glog::Infof("resume container: %s failed: %v", id, resume);
      return Errorf("original err: %v and resume err: %v", result, resume);
    }
    return Errorf("%w, container resumed", result);
  }

  manifest.paused_at = Clock::now();
  Error result;
  bool ended_early = false;
  {
    // From the pause on, every way out lets the container run again.
    osutil::ScopeExit resume([&] {
      Error err = ResumeStep(*rc, record);
      manifest.resumed_at = Clock::now();
      if (!err) {
        if (ended_early) result = Errorf("%w, container resumed", result);
        return;
      }
      glog::Infof("resume container: %s failed: %v", id, err);
      if (result) {
        result = Errorf("original err: %v and resume err: %v", result, err);
      } else {
        // The checkpoint is complete and stays, but a caller told "success"
        // would leave its container frozen.
        result = Errorf("checkpoint of %s written to %s, but the container could not be resumed: %w", id, args.ckptPath,
                        err);
      }
    });
    // Both the dump and the export must see the same frozen state.
    if (Error err = rc->checkpoint(args.ckptPath, id)) {
      glog::Infof("runtime checkpoint err: %v", err);
      ended_early = early.Early(err);
      result = early.Explain(err, "runc checkpoint");
    } else if (stop.received() != 0) {
      ended_early = true;
      result = early.Stopped("runc checkpoint");
    } else if (Clock::now() >= deadline) {
      ended_early = true;
      result = early.Exceeded("runc checkpoint");
    } else {
      manifest.dumped_at = Clock::now();
      // Inside the plug-in this thread cannot watch for a signal or the
      // clock; the emergency stop does (see stop_signals.h).
      stop.ArmEmergency(record.freezer, pause::RecordPath(record), deadline + kEmergencyGrace,
                        early.Exceeded("rootfs export").message());
      Error err = rootfsCheckpoint(args, osutil::BaseName(args.root), deadline);
      stop.DisarmEmergency();
      manifest.exported_at = Clock::now();
      if (err) {
        glog::Infof("rootfs checkpoint err: %v", err);
        // The export's own clocks (gRPC's among them) may call the deadline
        // a little before ours does.
        ended_early = Clock::now() + kClockSlack >= deadline;
        result = ended_early ? Errorf("%v: %v", early.Exceeded("rootfs export"), err) : err;
      }
    }
  }
  // A stop signal that came too late to cut a step short still ends the
  // command as a failure naming it: whoever sent it asked the agent to stop.
  if (!result && stop.received() != 0) {
    result = Errorf("checkpoint of %s written to %s, but %s came before its end; container resumed", id, args.ckptPath,
                    StopSignalName(stop.received()));
  }
  if (!result) result = WriteManifest(args, manifest);
  return result;
}

}  // namespace tavik::shim
