#!/usr/bin/env python3
"""Checks the Kubernetes manifest offline: every document against a schema of
the fields it uses (unknown fields are refused, so a typo that the API server
would drop in silence fails here), and what a tavik node needs: the socket
and work directory on the host, containerd's runtime through BinaryName, no
API access.

Usage: check-daemonset.py MANIFEST; prints one line per fault, exit 1 if any.
"""
import subprocess
import sys

import jsonschema
import yaml

STR = {"type": "string", "minLength": 1}
STRS = {"type": "array", "items": STR}
BOOL = {"type": "boolean"}
INT = {"type": "integer", "minimum": 0}
LABELS = {"type": "object", "additionalProperties": STR}
METADATA = {"type": "object", "required": ["name"], "additionalProperties": False,
            "properties": {"name": STR, "namespace": STR, "labels": LABELS}}


def closed(required, **props):
    return {"type": "object", "required": required, "additionalProperties": False, "properties": props}


VOLUME_MOUNT = closed(["name", "mountPath"], name=STR, mountPath={"type": "string", "pattern": "^/"},
                      readOnly=BOOL,
                      mountPropagation={"enum": ["None", "HostToContainer", "Bidirectional"]})
CONTAINER = closed(
    ["name", "image"], name=STR, image=STR, command=STRS, args=STRS,
    env={"type": "array", "items": closed(["name", "value"], name=STR, value={"type": "string"})},
    securityContext=closed([], privileged=BOOL),
    livenessProbe=closed(["exec"], exec=closed(["command"], command=STRS), periodSeconds=INT, timeoutSeconds=INT),
    resources=closed([], requests=closed([], cpu=STR, memory=STR), limits=closed([], cpu=STR, memory=STR)),
    volumeMounts={"type": "array", "items": VOLUME_MOUNT})
HOST_PATH = closed(["path"], path={"type": "string", "pattern": "^/"},
                   type={"enum": ["", "DirectoryOrCreate", "Directory", "FileOrCreate", "File", "Socket"]})
VOLUME = {"type": "object", "required": ["name"], "additionalProperties": False,
          "properties": {"name": STR, "hostPath": HOST_PATH, "configMap": closed(["name"], name=STR)},
          "oneOf": [{"required": ["hostPath"]}, {"required": ["configMap"]}]}
POD_SPEC = closed(
    ["containers"], automountServiceAccountToken=BOOL, hostPID=BOOL, priorityClassName=STR,
    tolerations={"type": "array", "items": closed([], operator={"enum": ["Exists", "Equal"]}, key=STR,
                                                  effect=STR, value=STR)},
    terminationGracePeriodSeconds=INT,
    initContainers={"type": "array", "items": CONTAINER},
    containers={"type": "array", "minItems": 1, "items": CONTAINER},
    volumes={"type": "array", "items": VOLUME})
DAEMONSET = closed(
    ["apiVersion", "kind", "metadata", "spec"], apiVersion={"const": "apps/v1"}, kind={"const": "DaemonSet"},
    metadata=METADATA,
    spec=closed(["selector", "template"], selector=closed(["matchLabels"], matchLabels=LABELS),
                updateStrategy=closed(["type"], type={"enum": ["RollingUpdate", "OnDelete"]},
                                      rollingUpdate=closed([], maxUnavailable=INT)),
                template=closed(["metadata", "spec"], metadata=closed(["labels"], labels=LABELS), spec=POD_SPEC)))
SCHEMAS = {
    "Namespace": closed(["apiVersion", "kind", "metadata"], apiVersion={"const": "v1"}, kind=STR, metadata=METADATA),
    "ConfigMap": closed(["apiVersion", "kind", "metadata", "data"], apiVersion={"const": "v1"}, kind=STR,
                        metadata=METADATA, data={"type": "object", "additionalProperties": {"type": "string"}}),
    "DaemonSet": DAEMONSET,
}


def check(path):
    faults = []
    with open(path) as f:
        docs = [d for d in yaml.safe_load_all(f) if d is not None]
    by_kind = {}
    for doc in docs:
        kind = doc.get("kind") if isinstance(doc, dict) else None
        if kind not in SCHEMAS:
            faults.append(f"kind {kind!r} is not expected here (no RBAC or other objects are needed)")
            continue
        for err in jsonschema.Draft7Validator(SCHEMAS[kind]).iter_errors(doc):
            where = "/".join(str(p) for p in err.absolute_path)
            faults.append(f"{kind} {where}: {err.message}")
        by_kind[kind] = doc
    ds, cm = by_kind.get("DaemonSet"), by_kind.get("ConfigMap")
    if not ds or not cm:
        return faults + ["a DaemonSet and its ConfigMap are both needed"]
    if faults:
        return faults

    spec = ds["spec"]["template"]["spec"]
    labels = ds["spec"]["template"]["metadata"]["labels"]
    for k, v in ds["spec"]["selector"]["matchLabels"].items():
        if labels.get(k) != v:
            faults.append(f"selector {k}={v} does not match the pod template's labels")
    if spec.get("automountServiceAccountToken") is not False:
        faults.append("the pod needs no API access: automountServiceAccountToken must be false")
    if not spec.get("hostPID"):
        faults.append("CRIU dumps the node's processes: hostPID must be true")
    volumes = {v["name"]: v for v in spec.get("volumes", [])}
    for c in spec.get("initContainers", []) + spec["containers"]:
        for m in c.get("volumeMounts", []):
            if m["name"] not in volumes:
                faults.append(f"container {c['name']} mounts undeclared volume {m['name']}")
    for v in volumes.values():
        if "configMap" in v and v["configMap"]["name"] != cm["metadata"]["name"]:
            faults.append(f"volume {v['name']} names ConfigMap {v['configMap']['name']}, which is not here")
    daemon = next((c for c in spec["containers"] if c["name"] == "tavik"), None)
    if daemon is None:
        return faults + ["no container named tavik"]
    mounted = {m["mountPath"]: volumes.get(m["name"], {}) for m in daemon.get("volumeMounts", [])}
    for path in ["/var/run/tavik", "/var/lib/tavik", "/run/containerd", "/var/lib/containerd"]:
        host = mounted.get(path, {}).get("hostPath", {}).get("path")
        if host != path:
            faults.append(f"{path} must be the host's {path} (is {host})")
    if "-disable-checkpoint=false" not in daemon.get("command", []):
        faults.append("the daemon's command must switch its HTTP service on (-disable-checkpoint=false)")
    env = {e["name"]: e["value"] for e in daemon.get("env", [])}
    if not env.get("PATH", "").startswith("/opt/tavik-criu/bin:"):
        faults.append("the project's CRIU must come first on the daemon's PATH")
    if 'BinaryName = "/usr/local/bin/tavik-agent"' not in cm["data"].get("tavik.toml", ""):
        faults.append("the containerd drop-in must set runc's BinaryName to the agent")
    try:
        import tomllib
        tomllib.loads(cm["data"]["tavik.toml"])
    except ImportError:
        pass
    except Exception as e:  # noqa: BLE001
        faults.append(f"tavik.toml is not valid TOML: {e}")
    script = cm["data"].get("install.sh", "")
    r = subprocess.run(["sh", "-n"], input=script, text=True, capture_output=True)
    if r.returncode != 0:
        faults.append(f"install.sh: {r.stderr.strip()}")
    return faults


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    faults = check(sys.argv[1])
    for f in faults:
        print(f"{sys.argv[1]}: {f}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
