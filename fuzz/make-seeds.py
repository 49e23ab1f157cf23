#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/).

Kept in the repository with its output; run it again after changing a seed.
"""
import io
import os
import tarfile

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def nul(*words):
    return b"\0".join(w.encode() for w in words)


# The agent's command line: flag byte (bit 0: TAVIK_CHECKPOINT_PATH set), words.
args = {
    "checkpoint": b"\x01" + nul("--root", "/run/containerd/runc/default", "--log", "/b/log.json", "checkpoint",
                                "--image-path", "/tmp/loc/image", "--leave-running", "c1"),
    "checkpoint-without-env": b"\x00" + nul("checkpoint", "--image-path", "/x", "c1"),
    "create": b"\x00" + nul("--root", "/run/containerd/runc/k8s.io", "create", "--bundle", "/run/b", "--pid-file",
                            "/run/b/init.pid", "c1"),
    "start": b"\x00" + nul("start", "c1"),
    "resume": b"\x01" + nul("resume", "c1"),
    "pass-through": b"\x00" + nul("state", "c1"),
    "dangling-flag": b"\x00" + nul("create", "-b"),
    "empty-words": b"\x00" + nul("", "", ""),
}
for name, data in args.items():
    write("fuzz_shim_args", name, data)

# The agent's configuration file.
configs = {
    "full": '{"engine_name":"containerd","engine_socket":"/run/containerd/containerd.sock",'
            '"runtime_binary":"runc","runtime_root":"/run/containerd/runc"}',
    "case-and-last-wins": '{"Engine_Name":"a","engine_name":"b","RUNTIME_ROOT":"/r/../x"}',
    "null-and-wrong-type": '{"engine_name":null,"runtime_binary":7,"engine_socket":["/x.sock"]}',
    "nested": '{"x":{"engine_name":"inner"},"y":[[[{"a":1}]]],"runtime_root":"/ok"}',
    "truncated": '{"engine_name":"contain',
    "not-an-object": '["engine_name"]',
    "null": "null",
    "trailing": '{"engine_name":"a"} {"engine_name":"b"}',
    "escapes": '{"engine_name":"\\u0000\\ud800","runtime_root":"/\\n"}',
    "empty": "",
    # Over the 4096-byte size limit: a valid document whose end lies past
    # it, and one that is complete within it with text after.
    "over-limit": '{"engine_name":"containerd","runtime_root":"/' + "r" * 5000 + '"}',
    "complete-within-limit": '{"engine_name":"a"}' + " " * 4096 + "x",
}
for name, data in configs.items():
    write("fuzz_agent_config", name, data)


# A bundle spec: name length byte, name, config.json text.
def spec_seed(name, text):
    return bytes([len(name)]) + name.encode() + text.encode()


spec = ('{"ociVersion":"1.0.2","process":{"args":["sh"],"env":["PATH=/bin","TAVIK_SNAPSHOT_IMAGE_PATH=/ckpt",'
        '"TAVIK_SNAPSHOT_IMAGE_PATH=/second","NOVALUE"]},"root":{"path":"rootfs"},'
        '"mounts":[{"destination":"/proc","type":"proc","source":"proc","options":["nosuid"]}],'
        '"linux":{"namespaces":[{"type":"network","path":"/proc/1/ns/net"},{"type":"pid"}]}}')
specs = {
    "full": spec_seed("TAVIK_SNAPSHOT_IMAGE_PATH", spec),
    "no-process": spec_seed("PATH", '{"root":{"path":"/abs"}}'),
    "wrong-types": spec_seed("A", '{"process":{"env":[1,null,"A=b"]},"mounts":{},"linux":[]}'),
    "empty-name": spec_seed("", '{"process":{"env":["=x","A="]}}'),
    "trailing": spec_seed("A", '{"process":{"env":["A=1"]}} x'),
    "not-json": spec_seed("A", "not json"),
}
for name, data in specs.items():
    write("fuzz_bundle_spec", name, data)

# A request: method, query, content type, body.
form = "application/x-www-form-urlencoded"
requests = {
    "post-body": nul("POST", "", form, "container_id=c1&location=ckpt/one&timeout=30"),
    "get-query": nul("GET", "container_id=c-2.x&location=%2Fabs%2Floc&timeout=-1", "", ""),
    "body-over-query": nul("POST", "container_id=q", form, "container_id=b&location=x"),
    "climbing-location": nul("POST", "", form, "container_id=c1&location=..%2F..%2Fetc"),
    "bad-escape": nul("POST", "", form, "container_id=%zz&location=x"),
    "semicolon": nul("GET", "container_id=c1;location=x", "", ""),
    "bad-timeout": nul("POST", "", form, "container_id=c1&location=x&timeout=9223372036854775808"),
    "control-characters": nul("POST", "", form, "container_id=c%0A1&location=a%00b"),
    "charset": nul("PUT", "", form + "; charset=utf-8", "container_id=c1&location=x&timeout=0"),
}
for name, data in requests.items():
    write("fuzz_checkpoint_request", name, data)


# Changesets.
def tar(entries):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.PAX_FORMAT) as t:
        for e in entries:
            info = tarfile.TarInfo(e["name"])
            info.type = e.get("type", tarfile.REGTYPE)
            info.mode = e.get("mode", 0o644)
            info.linkname = e.get("link", "")
            data = e.get("data", b"")
            has_data = info.type in (tarfile.REGTYPE, b"7", b"Z")
            info.size = len(data) if has_data else 0
            info.devmajor, info.devminor = e.get("dev", (0, 0))
            if "pax" in e:
                info.pax_headers = e["pax"]
            t.addfile(info, io.BytesIO(data) if has_data else None)
    return out.getvalue()


D, L, S, C, B, F = tarfile.DIRTYPE, tarfile.LNKTYPE, tarfile.SYMTYPE, tarfile.CHRTYPE, tarfile.BLKTYPE, tarfile.FIFOTYPE
outside = "/tmp/fuzz-apply/outside"
changesets = {
    "ordinary": [{"name": "etc", "type": D, "mode": 0o755}, {"name": "etc/hosts", "data": b"127.0.0.1 x\n"},
                 {"name": "bin/sh", "type": S, "link": "busybox"}, {"name": "etc/hosts2", "type": L, "link": "etc/hosts"},
                 {"name": "run", "type": F}],
    "whiteouts": [{"name": "a/.wh.b"}, {"name": "c/.wh..wh..opq"}, {"name": "c/kept", "data": b"k"}],
    "devices": [{"name": "dev/null", "type": C, "mode": 0o666, "dev": (1, 3)},
                {"name": "dev/sda", "type": B, "mode": 0o660, "dev": (8, 0)}],
    "xattrs": [{"name": "f", "data": b"x", "pax": {"SCHILY.xattr.user.a": "1",
                                                     "SCHILY.xattr.security.capability": "\x01\x00\x00\x02"}}],
    "dot-dot": [{"name": "../outside/canary", "data": b"pwned"}],
    "absolute": [{"name": outside + "/canary", "data": b"pwned"}],
    "symlink-escape": [{"name": "evil", "type": S, "link": outside}, {"name": "evil/canary", "data": b"pwned"},
                       {"name": "evil/.wh.canary"}],
    "hardlink-escape": [{"name": "hl", "type": L, "link": outside + "/canary"},
                        {"name": "hl2", "type": L, "link": "../outside/canary"}],
    "dotdot-symlink-chain": [{"name": "p", "type": S, "link": ".."}, {"name": "p/p/outside/new", "data": b"x"}],
    "device-over-outside": [{"name": "up", "type": S, "link": "../outside"},
                            {"name": "up/canary", "type": C, "dev": (1, 3)}],
    # Modes, owners, times and attributes set through symbolic links.
    "missing-host-path-through-link": [{"name": "a", "type": S, "link": outside + "/canary"},
                                       {"name": "a/b", "mode": 0o777, "data": b"x"}],
    "modes-through-link": [{"name": "evil", "type": S, "link": outside + "/deep"},
                           {"name": "evil/er", "type": D, "mode": 0o777,
                            "pax": {"uid": "1", "gid": "1", "mtime": "1", "SCHILY.xattr.user.c": "pwned"}},
                           {"name": "evil/er/file", "mode": 0o4777, "data": b"x", "pax": {"uid": "1"}}],
    "owner-through-hardlinked-link": [{"name": "evil", "type": S, "link": outside + "/canary"},
                                      {"name": "hl", "type": L, "link": "evil", "mode": 0o4777,
                                       "pax": {"uid": "1", "SCHILY.xattr.user.c": "pwned"}}],
    "parent-dir-through-dotdot-link": [{"name": "up", "type": S, "link": ".."},
                                       {"name": "up/outside", "type": D, "mode": 0o777,
                                        "pax": {"uid": "1", "mtime": "1"}}],
    "unknown-type-flags": [{"name": "c", "type": b"7", "data": b"x"}, {"name": "z", "type": b"Z", "data": b"x"}],
}
for name, entries in changesets.items():
    write("fuzz_changeset_apply", name, tar(entries))
