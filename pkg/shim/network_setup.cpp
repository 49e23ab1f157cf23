#include "pkg/shim/network_setup.h"

#include <netinet/in.h>
#include <stdlib.h>

#include "pkg/glog/glog.h"
#include "pkg/layout/layout.h"
#include "pkg/osutil/osutil.h"
#include "pkg/shim/config.h"
#include "pkg/shim/criu_config.h"
#include "pkg/shim/netns_ip.h"

namespace tavik::shim {
namespace {

bool DefaultLoopbackAddress(const NetAddress &a) {
  return (a.family == AF_INET && a.address == "127.0.0.1" && a.prefix == 8) ||
         (a.family == AF_INET6 && a.address == "::1" && a.prefix == 128);
}

// The script CRIU runs for each of its actions; only "setup-namespaces"
// does anything. Its standard input is closed when CRIU starts it, and
// `ip` would take the descriptor of its netlink socket for it. The check of
// the namespace keeps it from ever changing the host's own network.
std::string NetworkScript(const std::string &nsenter, const std::string &ip, const std::string &batch) {
  return Sprintf(
      "#!/bin/sh\n"
      "# Sets up the network namespace of a restored container for CRIU's\n"
      "# setup-namespaces action; written by tavik-agent for this restore.\n"
      "exec </dev/null\n"
      "[ \"$CRTOOLS_SCRIPT_ACTION\" = setup-namespaces ] || exit 0\n"
      "ns=/proc/$CRTOOLS_INIT_PID/ns/net\n"
      "[ \"$(readlink \"$ns\")\" != \"$(readlink /proc/self/ns/net)\" ] || exit 0\n"
      "exec %s --net=\"$ns\" %s -batch %s\n",
      nsenter, ip, batch);
}

// CRIU locks a network namespace it dumps or restores: firewall rules that
// drop every packet, set and removed by iptables-restore runs while the
// tasks stand still, so that established TCP connections cannot change
// under it. Only connections taken into the image need that. Without them
// the lock guards nothing a restore relies on (no connection's state is in
// the image, and CRIU refuses a listening socket with connections waiting
// either way) and costs tens of milliseconds of downtime at each end.
std::string NetworkLockLine(TcpConnections tcp) { return tcp == TcpConnections::kKeep ? "" : "network-lock skip\n"; }

}  // namespace

Result<TcpConnections> checkpointTcpMode(const std::vector<std::string> &agent_env) {
  std::string asked = osutil::LookupIn(agent_env, kTcpConnectionsEnv);
  if (asked.empty()) asked = Config().TcpConnections;
  return parseTcpConnections(asked);
}

Error prepareCheckpointNetwork(const shimArgs &args, runtimeClient &rc) {
  auto tcp = checkpointTcpMode(args.env);
  if (!tcp.ok()) return tcp.error();
  NetworkRecord record;
  record.tcp = *tcp;
  record.own_namespace = rc.conSpec && getContainerNetns(args.containerID, *rc.conSpec).ok();
  if (record.own_namespace && rc.pid > 0) {
    auto interfaces = captureInterfaces(static_cast<pid_t>(rc.pid));
    if (interfaces.ok()) {
      record.interfaces = std::move(*interfaces);
    } else {
      // The restore still brings the loopback up; only extra addresses on it
      // would be missing.
      glog::Infof("read network of %s err: %v", args.containerID, interfaces.error());
    }
  }
  if (Error err = writeNetworkRecord(args.ckptPath, record)) {
    glog::Infof("write network record err: %v", err);
    return err;
  }
  glog::Infof("network of %s recorded: %d interfaces, tcp connections: %s", args.containerID, record.interfaces.size(),
              record.tcp == TcpConnections::kRefuse ? "refused" : tcpConnectionsName(*tcp));

  if (rc.client != nullptr) rc.client->SetCriuOptions({record.tcp == TcpConnections::kKeep});
  // runc has options for neither of these. CRIU's tcp-close leaves the
  // connections out of the image (the running container keeps them) and
  // marks the image, so that its restore must close them too.
  std::string criu_config = record.tcp == TcpConnections::kClose ? "tcp-close\n" : "";
  if (record.own_namespace) criu_config += NetworkLockLine(record.tcp);
  if (!criu_config.empty()) {
    if (Error err = CheckPlainPath(layout::Location(args.ckptPath).DumpCriuConfig())) return err;
    rc.dump_criu_config = std::move(criu_config);
  }
  return {};
}

std::string networkBatch(const std::optional<NetworkRecord> &record) {
  std::string batch = "link set dev lo up\n";
  if (!record) return batch;
  for (const auto &iface : record->interfaces) {
    if (!iface.loopback) continue;
    for (const auto &a : iface.addresses) {
      if (DefaultLoopbackAddress(a)) continue;
      // "replace" rather than "add": an address the namespace has already
      // is no failure.
      batch += Sprintf("address replace %s/%d dev lo\n", a.address, a.prefix);
    }
  }
  return batch;
}

Result<RestoreNetwork> prepareRestoreNetwork(const Spec &spec, const std::string &image_path,
                                             const std::string &root_name, const std::string &id) {
  auto record = readNetworkRecord(image_path);
  if (!record.ok()) {
    glog::Infof("read network record err: %v", record.error());
    return record.error();
  }
  RestoreNetwork out;
  std::string config;
  // Checkpoints made before the record existed never held a connection.
  const TcpConnections tcp = *record ? (*record)->tcp : TcpConnections::kRefuse;
  if (tcp == TcpConnections::kKeep) out.criu.tcp_established = true;
  if (tcp == TcpConnections::kClose) config += "tcp-close\n";

  if (!getContainerNetns(id, spec).ok()) {
    glog::Infof("container %s shares the host's network: nothing to set up", id);
  } else {
    if (*record) {
      for (const auto &iface : (*record)->interfaces) {
        if (iface.loopback || iface.addresses.empty()) continue;
        glog::Infof(
            "interface %s of the checkpointed container (%s/%d, ...) is left to the new container's network set-up",
            iface.name, iface.addresses.front().address, iface.addresses.front().prefix);
      }
    }
    auto nsenter = osutil::LookPath("nsenter");
    if (!nsenter.ok()) return Errorf("restore of %s needs nsenter to set up its network: %v", id, nsenter.error());
    auto ip = osutil::LookPath("ip");
    if (!ip.ok()) return Errorf("restore of %s needs ip (iproute2) to set up its network: %v", id, ip.error());
    const std::string batch = layout::RestoreNetworkBatch(root_name, id);
    const std::string script = layout::RestoreNetworkScript(root_name, id);
    for (const std::string *path : std::initializer_list<const std::string *>{&*nsenter, &*ip, &batch, &script}) {
      if (Error err = CheckPlainPath(*path)) return err;
    }
    if (Error err = osutil::MkdirAll(layout::RestoreDir(root_name, id), 0750)) return err;
    if (Error err = osutil::WriteFile(batch, networkBatch(*record), 0640)) return err;
    if (Error err = osutil::WriteFile(script, NetworkScript(*nsenter, *ip, batch), 0750)) return err;
    config += NetworkLockLine(tcp);
    out.script = script;
  }
  if (config.empty()) return out;
  const std::string config_path = layout::RestoreCriuConfig(root_name, id);
  if (Error err = CheckPlainPath(config_path)) return err;
  if (Error err = osutil::WriteFile(config_path, config, 0640)) return err;
  out.env.push_back(Sprintf("%s=%s", kCriuConfigFileEnv, config_path));
  return out;
}

}  // namespace tavik::shim
