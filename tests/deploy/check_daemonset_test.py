"""The DaemonSet manifest passes the offline check, and the check catches the
faults that would break a node: each row changes the shipped manifest in one
way and names the fault it must report."""
import copy
import importlib.util
import os
import sys
import tempfile
import unittest

import yaml

SOURCE = os.environ.get("TAVIK_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
MANIFEST = os.path.join(SOURCE, "deploy", "kubernetes", "tavik-daemonset.yaml")
spec = importlib.util.spec_from_file_location("check", os.path.join(SOURCE, "scripts", "check-daemonset.py"))
check = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check)


def pod(docs):
    return next(d for d in docs if d["kind"] == "DaemonSet")["spec"]["template"]["spec"]


def daemon(docs):
    return next(c for c in pod(docs)["containers"] if c["name"] == "tavik")


def mount(docs, path):
    return next(m for m in daemon(docs)["volumeMounts"] if m["mountPath"] == path)


def set_hostpath(docs, volume, path):
    next(v for v in pod(docs)["volumes"] if v["name"] == volume)["hostPath"]["path"] = path


def cm(docs):
    return next(d for d in docs if d["kind"] == "ConfigMap")["data"]


CASES = [
    ("misspelt field", lambda d: daemon(d).update(volumeMount=[]), "Additional properties"),
    ("socket not on the host", lambda d: set_hostpath(d, "run-tavik", "/tmp/tavik"), "/var/run/tavik must be"),
    ("work dir elsewhere", lambda d: mount(d, "/var/lib/tavik").update(name="log"), "/var/lib/tavik must be"),
    ("undeclared volume", lambda d: mount(d, "/run/containerd").update(name="nope"), "undeclared volume nope"),
    ("RBAC added", lambda d: d.append({"apiVersion": "rbac.authorization.k8s.io/v1", "kind": "ClusterRole",
                                       "metadata": {"name": "x"}}), "kind 'ClusterRole'"),
    ("API token mounted", lambda d: pod(d).update(automountServiceAccountToken=True), "automountServiceAccountToken"),
    ("no BinaryName", lambda d: cm(d).update({"tavik.toml": "[plugins]\n"}), "BinaryName"),
    ("broken TOML", lambda d: cm(d).update({"tavik.toml": cm(d)["tavik.toml"] + "[x\n"}), "not valid TOML"),
    ("broken install script", lambda d: cm(d).update({"install.sh": "if then\n"}), "install.sh"),
    ("HTTP service off", lambda d: daemon(d).update(command=["/usr/bin/tavik"]), "-disable-checkpoint=false"),
    ("CRIU not first", lambda d: daemon(d)["env"][0].update(value="/usr/bin:/opt/tavik-criu/bin"), "CRIU"),
    ("selector off", lambda d: next(x for x in d if x["kind"] == "DaemonSet")["spec"]["selector"]["matchLabels"]
     .update({"app.kubernetes.io/name": "other"}), "does not match"),
]


class CheckDaemonSetTest(unittest.TestCase):
    def setUp(self):
        with open(MANIFEST) as f:
            self.docs = [d for d in yaml.safe_load_all(f) if d]

    def check(self, docs):
        with tempfile.NamedTemporaryFile("w", suffix=".yaml") as f:
            yaml.safe_dump_all(docs, f)
            f.flush()
            return check.check(f.name)

    def test_shipped_manifest_passes(self):
        self.assertEqual(check.check(MANIFEST), [])

    def test_each_fault_is_named(self):
        for name, change, want in CASES:
            with self.subTest(name):
                docs = copy.deepcopy(self.docs)
                change(docs)
                faults = self.check(docs)
                self.assertTrue(any(want in f for f in faults), f"{name}: {faults}")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
