#!/usr/bin/env python3
"""Whole-cycle benchmarks of lxupdater, driven by scripts/bench-cycle.sh.

Measures, in one run:
  1. one update cycle of the real lxupdater against the reference host, side by side (alternating)
     with the same work done by the standard tools, at two scales;
  2. the machine's limit for that work, from its parts measured in the same run;
  3. lxupdater's peak resident memory for a single 1 GiB package;
  4. lxupdater's idle cost (CPU time, thread count) with a host answering keep-alives;
  5. the cost of signed releases: the cycle of a keyed lxupdater on signed manifests, alternating
     with the unkeyed one on the same data unsigned (alone with --signed-only);
and writes the figures between "<!-- begin cycle -->" and "<!-- end cycle -->" in bench/RESULTS.md,
those of 5. between "<!-- begin signed -->" and "<!-- end signed -->".

Every server and program it starts listens on 127.0.0.1 only and is stopped on every way out.
Exit status: 0 whether or not the goals are met; 1 when something cannot run or a result differs
from the release.
"""

import argparse
import datetime
import hashlib
import json
import os
import platform
import random
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time
import zipfile

OLD_VERSION = "1.0.0.0"
NEW_VERSION = "1.0.0.1"
MIB = 1024 * 1024
GIB = 1024 * MIB
DATA_FORMAT = 3  # bump when the generated data changes

BEGIN_MARK = "<!-- begin cycle -->"
END_MARK = "<!-- end cycle -->"
SIGNED_BEGIN_MARK = "<!-- begin signed -->"
SIGNED_END_MARK = "<!-- end signed -->"


class BenchError(Exception):
    pass


# ---------------------------------------------------------------------------------------------
# Processes: every one is registered and stopped on every way out.

_children = []


def stop_and_reap(proc, figures):
    """Ends `proc` (SIGTERM) if it still runs, reaps it with its resource use (peak resident memory
    into figures["maxrss_kib"]) and forgets it as a child to clean up."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    try:
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = status
        figures["maxrss_kib"] = usage.ru_maxrss
    except ChildProcessError:
        pass
    if proc in _children:
        _children.remove(proc)


def start(cmd, **kwargs):
    proc = subprocess.Popen(cmd, **kwargs)
    _children.append(proc)
    return proc


def stop(proc, grace=3.0):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=10)
    if proc in _children:
        _children.remove(proc)


def stop_all():
    for proc in list(_children):
        try:
            stop(proc)
        except Exception:  # keep stopping the others
            pass


def run(cmd, **kwargs):
    kwargs.setdefault("check", True)
    return subprocess.run(cmd, **kwargs)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, seconds, proc):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise BenchError("%s ended at start with status %d" % (proc.args[0], proc.returncode))
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.1)
    raise BenchError("nothing answers on 127.0.0.1:%d after %d s" % (port, seconds))


def say(text):
    print("bench-cycle: " + text, flush=True)


# ---------------------------------------------------------------------------------------------
# Deterministic data.

TEXT_TABLE = bytes((b"abcdefghijklmnop  \n\n,.;:-=_()<>/{}"[i % 34]) for i in range(256))


def content(rng, size, kind):
    """`size` bytes of one kind: random (incompressible), text (about half compressible) or
    sparse (a repeated block with a little noise: highly compressible)."""
    if kind == "random":
        return rng.randbytes(size)
    if kind == "text":
        return rng.randbytes(size).translate(TEXT_TABLE)
    block = rng.randbytes(4096).translate(TEXT_TABLE)
    out = bytearray(block * (size // len(block) + 1))[:size]
    for _ in range(size // 65536 + 1):
        at = rng.randrange(max(size, 1))
        out[at:at + 64] = rng.randbytes(64)
    return bytes(out[:size])


def file_sizes(rng, count, total):
    # Mixed sizes: mostly small files, some medium, a few large; scaled to the total.
    raw = []
    for _ in range(count):
        r = rng.random()
        if r < 0.60:
            raw.append(rng.uniform(1, 64))
        elif r < 0.95:
            raw.append(rng.uniform(64, 2048))
        else:
            raw.append(rng.uniform(4096, 32768))
    scale = total / sum(raw)
    return [max(1, int(x * scale)) for x in raw]


def write_file(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def generate_scale(folder, name, count, total, changed_share, seed):
    """Two releases, old and new, of `count` files and about `total` bytes; `changed_share` of the
    files differ in the new one. Returns the list of changed relative paths."""
    rng = random.Random(seed)
    sizes = file_sizes(rng, count, total)
    kinds = ["random", "text", "sparse"]
    folders = ["bin", "lib", "lib/plugins", "share/data", "share/doc", "res/images", "res/sounds"]
    changed_count = max(1, round(count * changed_share))
    changed = set(rng.sample(range(count), changed_count))
    old_root = os.path.join(folder, "old")
    new_root = os.path.join(folder, "new")
    changed_paths = []
    for i, size in enumerate(sizes):
        kind = kinds[i % 3]
        sub = folders[i % len(folders)] if i % 11 else ""
        rel = os.path.join(sub, "%s-%04d.%s" % (name, i, "dat" if kind == "random" else "txt"))
        frng = random.Random(seed * 1000003 + i)
        data = content(frng, size, kind)
        write_file(os.path.join(old_root, rel), data)
        if i in changed:
            nrng = random.Random(seed * 1000003 + i + 7777777)
            new_size = max(1, int(size * nrng.uniform(0.9, 1.1)))
            write_file(os.path.join(new_root, rel), content(nrng, new_size, kind))
            changed_paths.append(rel)
        else:
            write_file(os.path.join(new_root, rel), data)
    return sorted(changed_paths)


def generate_memory_case(folder, seed):
    """One file: a small old version, a 1 GiB new version (half random, half text)."""
    rng = random.Random(seed)
    write_file(os.path.join(folder, "old", "payload.bin"), content(rng, 65536, "text"))
    path = os.path.join(folder, "new", "payload.bin")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        for piece in range(16):
            f.write(content(rng, 64 * MIB, "random" if piece % 2 == 0 else "text"))
    return ["payload.bin"]


def ensure_data(data, scales, memory_case):
    os.makedirs(data, exist_ok=True)
    for scale in scales + ([memory_case] if memory_case else []):
        folder = os.path.join(data, scale["name"])
        stamp = os.path.join(folder, "stamp.json")
        want = {"format": DATA_FORMAT, "params": scale["params"]}
        try:
            with open(stamp) as f:
                if json.load(f) == want:
                    continue
        except (OSError, ValueError):
            pass
        say("generating the %s data set in %s" % (scale["name"], folder))
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        if memory_case and scale["name"] == memory_case["name"]:
            changed = generate_memory_case(folder, 99)
        else:
            p = scale["params"]
            changed = generate_scale(folder, scale["name"], p["files"], p["bytes"], p["changed"],
                                     p["seed"])
        with open(os.path.join(folder, "changed.json"), "w") as f:
            json.dump(changed, f)
        with open(stamp, "w") as f:
            json.dump(want, f)


def tree_files(root):
    out = []
    for dirpath, _, names in os.walk(root):
        for n in names:
            out.append(os.path.relpath(os.path.join(dirpath, n), root))
    return sorted(out)


def tree_bytes(root):
    return sum(os.path.getsize(os.path.join(root, f)) for f in tree_files(root))


# ---------------------------------------------------------------------------------------------
# Checks.

def same_bytes(a, b):
    if os.path.getsize(a) != os.path.getsize(b):
        return False
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x = fa.read(MIB)
            y = fb.read(MIB)
            if x != y:
                return False
            if not x:
                return True


def check_installed(release, live, who):
    """The live folder must hold the release byte for byte; besides it only ".bak" backups."""
    wanted = tree_files(release)
    present = tree_files(live)
    extra = [f for f in present if not f.endswith(".bak") and f not in set(wanted)]
    missing = [f for f in wanted if not os.path.isfile(os.path.join(live, f))]
    differing = [f for f in wanted if f not in missing and
                 not same_bytes(os.path.join(release, f), os.path.join(live, f))]
    if extra or missing or differing:
        raise BenchError("%s: the installation differs from the release: %d extra (%s), %d missing "
                         "(%s), %d differing (%s)" %
                         (who, len(extra), extra[:3], len(missing), missing[:3], len(differing),
                          differing[:3]))


# ---------------------------------------------------------------------------------------------
# /proc readings.

def proc_cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks  # utime, stime


def proc_status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise BenchError("no %s in /proc/%d/status" % (key, pid))


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


# ---------------------------------------------------------------------------------------------
# The scene: a server, a product, an installation.

class Server:
    def __init__(self, binary, root, work):
        os.makedirs(root, exist_ok=True)
        self.port = free_port()
        self.log = open(os.path.join(work, "server.log"), "w")
        self.proc = start([binary, "--root", root, "--host", "127.0.0.1", "--port", str(self.port)],
                          stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        wait_port(self.port, 20, self.proc)
        self.base = "http://127.0.0.1:%d" % self.port


class Nginx:
    """nginx serving the same output folder statically, from the project's template."""

    def __init__(self, template, root, work):
        self.port = free_port()
        prefix = os.path.join(work, "nginx")
        shutil.rmtree(prefix, ignore_errors=True)
        os.makedirs(prefix)
        with open(template) as f:
            conf = f.read().replace("@LXU_PORT@", str(self.port)).replace("@LXU_ROOT@", root)
        with open(os.path.join(prefix, "nginx.conf"), "w") as f:
            f.write(conf)
        self.log = open(os.path.join(work, "nginx.log"), "w")
        self.proc = start(["nginx", "-p", prefix, "-c", "nginx.conf", "-g", "daemon off;"],
                          stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        wait_port(self.port, 20, self.proc)
        self.base = "http://127.0.0.1:%d" % self.port


class Host:
    def __init__(self, binary, version, work, name):
        self.port = free_port()
        self.log = open(os.path.join(work, "host-%s.log" % name), "w")
        self.proc = start([binary, "--transport", "tcp", "--contract", str(self.port),
                           "--version", version, "--answer", "now"],
                          stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        wait_port(self.port, 20, self.proc)

    def close(self):
        stop(self.proc)
        self.log.close()


def app_data(product):
    import pwd
    return os.path.join(pwd.getpwuid(os.getuid()).pw_dir, ".config", product)


class Scene:
    """One data set published and installed twice: once for lxupdater, once for the tools.
    A signed scene publishes the same data with the signing key, under a product of its own, for
    the keyed lxupdater."""

    def __init__(self, args, data_set, signed=False):
        self.args = args
        self.name = data_set["name"]
        self.signed = signed
        suffix = "-signed" if signed else ""
        self.product = "lxu-cycle-bench-" + self.name + suffix
        self.updater = args.signed_updater if signed else args.updater
        self.folder = os.path.join(args.data, self.name)
        self.old = os.path.join(self.folder, "old")
        self.new = os.path.join(self.folder, "new")
        self.run_dir = os.path.join(args.data, "run", self.name + suffix)
        self.server = None
        with open(os.path.join(self.folder, "changed.json")) as f:
            self.changed = json.load(f)

    def publish(self, server):
        # The manifest names the server's address, which changes from run to run; packages that
        # exist already are reused by lxu-publish.
        self.server = server
        signing = ["--signing-key", self.args.signing_key] if self.signed else []
        run([self.args.publish, "--product", self.product, "--version", NEW_VERSION,
             "--release", self.new, "--out", self.args.out, "--base-url", self.server.base,
             "--quiet"] + signing, stdout=subprocess.DEVNULL)
        manifest_path = os.path.join(self.args.out, self.product, NEW_VERSION, "manifest.json")
        with open(manifest_path) as f:
            self.manifest = json.load(f)
        files = self.manifest.get("files") or self.manifest.get("Files")
        if files is None:
            raise BenchError("no file list in %s" % manifest_path)
        self.entries = []
        for e in files:
            low = {k.lower(): v for k, v in e.items()}
            folder = low["path"][len(NEW_VERSION):].lstrip("/")
            rel = os.path.join(folder, low["name"]) if folder else low["name"]
            self.entries.append({"rel": rel, "md5": low["md5"], "url": low["zipurl"],
                                 "size": int(low["zipsize"]), "zipmd5": low["zipmd5"],
                                 "package": os.path.join(folder, low["zipname"])})
        by_rel = {e["rel"]: e for e in self.entries}
        missing = [c for c in self.changed if c not in by_rel]
        if missing:
            raise BenchError("%s: changed files not in the manifest: %s" % (self.name, missing[:3]))
        self.fetch = [by_rel[c] for c in self.changed]
        self.live_bytes = tree_bytes(self.old)
        self.package_bytes = sum(e["size"] for e in self.fetch)
        self.unpacked_bytes = sum(os.path.getsize(os.path.join(self.new, e["rel"]))
                                  for e in self.fetch)
        self.file_count = len(self.entries)
        os.makedirs(self.run_dir, exist_ok=True)

    # -- lxupdater ------------------------------------------------------------------------------

    def updater_root(self):
        return os.path.join(self.run_dir, "updater")

    def reset_updater(self):
        root = self.updater_root()
        shutil.rmtree(root, ignore_errors=True)
        os.makedirs(root)
        shutil.copy2(self.updater, os.path.join(root, "lxupdater"))
        # Hard links: a fresh live folder at no cost. lxupdater replaces files by renaming, so the
        # old release behind the links is never written.
        run(["cp", "-al", self.old, os.path.join(root, "current")])
        shutil.rmtree(os.path.join(self.run_dir, "tmp-updater"), ignore_errors=True)
        os.makedirs(os.path.join(self.run_dir, "tmp-updater"))
        appdata = app_data(self.product)
        for leftover in ("replace.json", "replace.journal"):
            try:
                os.remove(os.path.join(appdata, leftover))
            except FileNotFoundError:
                pass

    def run_updater(self, host, until_seconds=None, log_name="updater-cycle.out"):
        """Starts lxupdater supervised by `host` and returns its figures at the line
        "update execute end..." (or after `until_seconds` of idling, when given)."""
        root = self.updater_root()
        env = dict(os.environ, TMPDIR=os.path.join(self.run_dir, "tmp-updater"))
        out_path = os.path.join(self.run_dir, log_name)
        out = open(out_path, "w")
        # A reader of its own: seeking the child's own file description would move its writes.
        reader = open(out_path, "rb")
        t0_wall = time.time()
        t0 = time.monotonic()
        proc = start([os.path.join(root, "lxupdater"), "-product", self.product,
                      "-url", self.server.base + "/update", "-startup", "lxu-host",
                      "-ipc-protocol", "0", "-ipc-contract", str(host.port), "-save-count", "2"],
                     stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, env=env,
                     cwd=root)
        end_record = None
        figures = {}
        deadline = t0 + self.args.cycle_timeout
        try:
            while end_record is None:
                if time.monotonic() > deadline:
                    raise BenchError("%s: no \"update execute end...\" within %d s" %
                                     (self.name, self.args.cycle_timeout))
                if proc.poll() is not None:
                    raise BenchError("%s: lxupdater ended early with status %d" %
                                     (self.name, proc.returncode))
                while True:
                    at = reader.tell()
                    line = reader.readline()
                    if not line.endswith(b"\n"):
                        reader.seek(at)  # nothing more, or a line still being written
                        break
                    if b'"update execute end..."' in line:
                        end_record = json.loads(line)
                        break
                if end_record is None:
                    time.sleep(0.005)
            t_seen = time.monotonic()
            figures["cpu"] = proc_cpu_seconds(proc.pid)
            figures["hwm_kib"] = proc_status(proc.pid, "VmHWM")
            figures["threads_at_end"] = proc_status(proc.pid, "Threads")
            stamp = datetime.datetime.fromisoformat(end_record["time"]).timestamp()
            # The record's own time; the moment it was seen is a bound for a late reader.
            figures["wall"] = min(stamp - t0_wall, t_seen - t0)
            figures["started_wall"] = t0_wall
            if until_seconds is not None:
                figures.update(self.idle(proc, until_seconds))
        finally:
            stop_and_reap(proc, figures)
            out.close()
            reader.seek(0)
            text = reader.read().decode(errors="replace")
            reader.close()
        figures["log"] = text
        return figures

    def idle(self, proc, seconds):
        cpu_start = proc_cpu_seconds(proc.pid)
        threads = []
        t_next = time.monotonic()
        for _ in range(seconds):
            t_next += 1.0
            time.sleep(max(0.0, t_next - time.monotonic()))
            if proc.poll() is not None:
                raise BenchError("lxupdater ended while idling (status %d)" % proc.returncode)
            threads.append(proc_status(proc.pid, "Threads"))
        return {"idle_cpu": proc_cpu_seconds(proc.pid) - cpu_start,
                "total_cpu": proc_cpu_seconds(proc.pid),
                "threads": threads,
                "idle_hwm_kib": proc_status(proc.pid, "VmHWM")}

    def check_updater_log(self, log):
        for bad in ("remote file download fail.", "extractor response fail.",
                    "local file replace fail.", "can update error"):
            if bad in log:
                raise BenchError("%s: lxupdater logged \"%s\"" % (self.name, bad))
        if "update complete,notify client." not in log:
            raise BenchError("%s: lxupdater did not complete the update" % self.name)
        if self.signed and "release signature verified: " not in log:
            raise BenchError("%s: the keyed lxupdater did not log \"release signature verified\""
                             % self.name)

    # -- the standard tools ---------------------------------------------------------------------

    def tools_root(self):
        return os.path.join(self.run_dir, "tools")

    def reset_tools(self):
        root = self.tools_root()
        shutil.rmtree(root, ignore_errors=True)
        os.makedirs(root)
        run(["cp", "-al", self.old, os.path.join(root, "current")])
        work = os.path.join(self.run_dir, "tools-work")
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        shutil.rmtree(os.path.join(self.run_dir, "tools-staging"), ignore_errors=True)
        # The manifest as a table the tools can read (md5, path, url, size, package md5, package);
        # lxupdater decodes the JSON itself inside its run.
        with open(os.path.join(work, "expected.tsv"), "w") as f:
            for e in self.entries:
                f.write("\t".join([e["md5"], e["rel"], e["url"], str(e["size"]), e["zipmd5"],
                                   e["package"]]) + "\n")
        with open(os.path.join(work, "live.list"), "wb") as f:
            for e in self.entries:
                f.write(e["rel"].encode() + b"\0")

    def run_tools(self):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tools-cycle.sh")
        work = os.path.join(self.run_dir, "tools-work")
        manifest_url = "%s/%s/%s/manifest.json" % (self.server.base, self.product, NEW_VERSION)
        t0 = time.monotonic()
        proc = start(["bash", script, self.tools_root(), OLD_VERSION, work,
                      os.path.join(self.run_dir, "tools-staging"), manifest_url],
                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            out, _ = proc.communicate(timeout=self.args.cycle_timeout)
        except subprocess.TimeoutExpired:
            stop(proc)
            raise BenchError("%s: the tools took more than %d s" % (self.name,
                                                                     self.args.cycle_timeout))
        wall = time.monotonic() - t0
        # communicate() reaped it; its rusage (and its waited-for children's) comes from the
        # difference of RUSAGE_CHILDREN around the run.
        _children.remove(proc)
        if proc.returncode != 0:
            raise BenchError("%s: the tools failed (%d): %s" % (self.name, proc.returncode,
                                                                 out.decode(errors="replace")[-800:]))
        fetched = int(out.decode().strip().splitlines()[-1].split()[-1])
        if fetched != len(self.fetch):
            raise BenchError("%s: the tools fetched %d packages, expected %d" %
                             (self.name, fetched, len(self.fetch)))
        return {"wall": wall}


PHASES = [
    ("start to \"update execute begin...\"", None, "update execute begin..."),
    ("host version, query, manifest", "update execute begin...", "backup begin,"),
    ("copy of current", "backup begin,", "backup end."),
    ("planning (MD5 of live files)", "backup end.", "trying to download for the 1th time start"),
    ("download and package checks", "trying to download for the 1th time start",
     "download file complete."),
    ("unpacking and MD5 of \".temp\"", "download file complete.", "extract zip file complete."),
    ("host question, flush of staged files", "extract zip file complete.",
     "entry local file replace"),
    ("replacement (journal, renames, MD5, progress)", "entry local file replace",
     "get update download temporary folder is"),
    ("staging removal to \"update execute end...\"", "get update download temporary folder is",
     "update execute end..."),
]


# Goals of one cycle by scale: against the standard tools and against the machine limit.
TOOLS_GOAL = {"small": 0.25, "large": 0.3}
LIMIT_GOAL = {"small": 1.2, "large": 0.9}
# The replacement window at the large scale, in seconds.
WINDOW_GOAL = 0.25


# The steps inside "host question, flush" and "replacement", by the record that closes each gap.
STEPS = [
    ("host question (CanUpdate)", ("can update request", "send can update reply")),
    ("flush of staged files, journal opened", "entry local file replace"),
    ("progress calls to the host (2 per file)", "send progress reply"),
    ("rename to \".bak\" (and its journal line, where each step has one)", "backup successful"),
    ("rename into place (and its journal line, where each step has one)", "move file:"),
    ("MD5 of the placed file", "verify file ["),
    ("folders flushed, journal committed, old versions pruned",
     "get update download temporary folder is"),
]


def log_records(log):
    """(message, time in seconds since the epoch) of each JSON record of a log; other lines skipped."""
    for line in log.splitlines():
        if not line.startswith("{"):
            continue
        try:
            record = json.loads(line)
        except ValueError:
            continue
        yield record.get("msg", ""), datetime.datetime.fromisoformat(record["time"]).timestamp()


def step_times(log):
    """Seconds spent in each step between "extract zip file complete." and the staging removal,
    each gap between two records counted for the step of the record that closes it."""
    totals = [0.0] * len(STEPS)
    inside = False
    previous = None
    for msg, t in log_records(log):
        if msg.startswith("extract zip file complete."):
            inside = True
        elif inside:
            for i, (_, key) in enumerate(STEPS):
                if msg.startswith(key):  # a text or a tuple of texts
                    totals[i] += t - previous
                    break
            if msg.startswith("get update download temporary folder is"):
                break
        previous = t
    return totals


def window_time(log):
    """The replacement window: from the first file's progress call, just before the first rename
    in the live folder, to the first record after the journal's commit; None when not seen."""
    start = None
    inside = False
    for msg, t in log_records(log):
        if msg.startswith("entry local file replace"):
            inside = True
        elif inside and start is None and msg.startswith("send progress"):
            start = t
        elif start is not None and msg.startswith("get update download temporary folder is"):
            return t - start
    return None


def phase_times(log, started_wall):
    """Seconds of each phase of one cycle, from the times of its own log records."""
    first = {}
    for msg, t in log_records(log):
        for _, a, b in PHASES:
            for key in (a, b):
                if key and key not in first and msg.startswith(key):
                    first[key] = t
    out = []
    for name, a, b in PHASES:
        t_a = started_wall if a is None else first.get(a)
        t_b = first.get(b)
        out.append(None if t_a is None or t_b is None else t_b - t_a)
    return out


def timed_children(fn):
    import resource
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    figures = fn()
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    figures["cpu"] = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    figures["maxrss_kib"] = after.ru_maxrss  # the largest child so far: an upper bound only
    return figures


def settle():
    # Dirty pages of the previous run are written out before the next one is timed.
    run(["sync"])


# ---------------------------------------------------------------------------------------------
# The machine limit, from its parts.

def timed(cmd, **kwargs):
    t0 = time.monotonic()
    run(cmd, **kwargs)
    return time.monotonic() - t0


def md5_rate(path):
    run(["cat", path], stdout=subprocess.DEVNULL)  # cached first
    size = os.path.getsize(path)
    best = min(timed(["md5sum", path], stdout=subprocess.DEVNULL) for _ in range(3))
    return size / best


def md5_rate_two(path):
    """Two `md5sum` of the same cached file at once: what two cores of the shared machine give."""
    size = os.path.getsize(path)

    def once():
        t0 = time.monotonic()
        procs = [start(["md5sum", path], stdout=subprocess.DEVNULL) for _ in range(2)]
        for p in procs:
            p.wait(timeout=600)
            _children.remove(p)
            if p.returncode != 0:
                raise BenchError("md5sum failed")
        return time.monotonic() - t0
    best = min(once() for _ in range(3))
    return 2 * size / best


def inflate_rate(scene):
    def once():
        t0 = time.monotonic()
        total = 0
        staging = scene.args.out
        for e in scene.fetch:
            url_path = e["url"].split("/", 3)[3]
            with zipfile.ZipFile(os.path.join(staging, url_path)) as z:
                for info in z.infolist():
                    with z.open(info) as member:  # inflated and CRC-checked
                        while True:
                            piece = member.read(256 * 1024)
                            if not piece:
                                break
                            total += len(piece)
        return total, time.monotonic() - t0
    once()  # packages cached
    total, best = min((once() for _ in range(2)), key=lambda x: x[1])
    return total / best


def copy_seconds(scene, work):
    target = os.path.join(work, "copy-test")
    times = []
    for _ in range(2):
        shutil.rmtree(target, ignore_errors=True)
        settle()
        times.append(timed(["cp", "-r", scene.old, target]))
    shutil.rmtree(target, ignore_errors=True)
    return min(times)


def rename_seconds(count, work):
    folder = os.path.join(work, "rename-test")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for i in range(count):
        with open(os.path.join(folder, "f%d" % i), "wb") as f:
            f.write(b"x")
            with open(os.path.join(folder, "f%d.temp" % i), "wb") as g:
                g.write(b"y")
    t0 = time.monotonic()
    for i in range(count):
        p = os.path.join(folder, "f%d" % i)
        os.rename(p, p + ".bak")
        os.rename(p + ".temp", p)
    took = time.monotonic() - t0
    shutil.rmtree(folder)
    return took


# ---------------------------------------------------------------------------------------------
# Results.

def fmt_s(x):
    return "%.2f s" % x


def fmt_mib(kib):
    return "%.1f MiB" % (kib / 1024)


def machine():
    cpu = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem = int(f.readline().split()[1]) / 1024 / 1024
    return {"cpu": cpu, "nproc": os.cpu_count(), "memory": "%.1f GiB" % mem,
            "kernel": platform.release()}


def write_block(path, block, begin_mark=BEGIN_MARK, end_mark=END_MARK):
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        text = ""
    start_at = text.find(begin_mark)
    end_at = text.find(end_mark, start_at + 1) if start_at >= 0 else -1
    body = begin_mark + "\n" + block.rstrip("\n") + "\n" + end_mark
    if start_at >= 0 and end_at >= 0:
        text = text[:start_at] + body + text[end_at + len(end_mark):]
    else:
        text = text.rstrip("\n") + "\n\n" + body + "\n"
    tmp = path + ".tmp-cycle"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def verdict(ok):
    return "met" if ok else "MISSED"


def download_rate(scene, server, work):
    config = os.path.join(work, "curl-null.cfg")
    with open(config, "w") as f:
        for e in scene.fetch:
            f.write('url = "%s/%s"\noutput = "/dev/null"\n' % (server.base,
                                                              e["url"].split("/", 3)[3]))
    best = min(timed(["curl", "-sS", "--fail", "-K", config]) for _ in range(2))
    return scene.package_bytes / best


class BackgroundWriter:
    """Another program writing heavily beside a run, as on a user's busy machine: a loop writing
    a 1 GiB file with dd (flushed at its end) and deleting it, stopped with the run."""

    def __init__(self, folder):
        os.makedirs(folder, exist_ok=True)
        self.path = os.path.join(folder, "background-writer.bin")
        self.proc = subprocess.Popen(
            ["bash", "-c", 'while :; do dd if=/dev/zero of="$1" bs=1M count=1024 conv=fsync '
             'status=none; rm -f "$1"; done', "background-writer", self.path],
            start_new_session=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _children.append(self.proc)
        time.sleep(1.0)  # in full swing before the run starts

    def close(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        _children.remove(self.proc)
        if os.path.exists(self.path):
            os.remove(self.path)


def flush_probe(folder, seconds=10.0):
    """Latencies of the smallest flush there is, beside the same BackgroundWriter: one 4 KiB block
    of a file already on the device rewritten and flushed with fdatasync (no metadata to commit),
    started at random moments independent of each other (each on a thread of its own, so a slow one
    does not hold back the next). A cycle that makes anything durable waits at least this long, so
    the share of slow probes is about the chance that a cycle meets the writer's flush at all."""
    os.makedirs(folder, exist_ok=True)
    slots = 32
    paths = [os.path.join(folder, "flush-probe-%d.bin" % i) for i in range(slots)]
    fds = []
    try:
        for path in paths:
            fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
            fds.append(fd)
            os.write(fd, b"\0" * 4096)
            os.fsync(fd)
        rng = random.Random(7)
        moments, t = [], 0.0
        while t < seconds:
            t += rng.expovariate(20.0)
            moments.append(t)
        latencies = [None] * len(moments)
        locks = [threading.Lock() for _ in range(slots)]

        def probe(i, fd, lock):
            with lock:
                started = time.monotonic()
                os.pwrite(fd, os.urandom(4096), 0)
                os.fdatasync(fd)
                latencies[i] = time.monotonic() - started

        writer = BackgroundWriter(folder)
        threads = []
        try:
            origin = time.monotonic()
            for i, at in enumerate(moments):
                time.sleep(max(0.0, origin + at - time.monotonic()))
                th = threading.Thread(target=probe, args=(i, fds[i % slots], locks[i % slots]))
                th.start()
                threads.append(th)
            for th in threads:
                th.join(timeout=60)
        finally:
            writer.close()
    finally:
        for fd in fds:
            os.close(fd)
        for path in paths:
            if os.path.exists(path):
                os.remove(path)
    done = [t for t in latencies if t is not None]
    say("flush probe beside the writer: %d probes, median %.3f s" %
        (len(done), statistics.median(done)))
    return done


def run_with_writer(scene, host, runs):
    """Wall times of lxupdater's cycle with a BackgroundWriter running beside it."""
    walls = []
    for i in range(runs):
        scene.reset_updater()
        settle()
        writer = BackgroundWriter(os.path.join(scene.args.data, "run"))
        try:
            figures = scene.run_updater(host)
        finally:
            writer.close()
        scene.check_updater_log(figures["log"])
        check_installed(scene.new, os.path.join(scene.updater_root(), "current"), "lxupdater")
        say("%s, with a background writer, run %d: %.2f s wall" % (scene.name, i + 1,
                                                                   figures["wall"]))
        walls.append(figures["wall"])
    return walls


def run_pairs(scene, host, pairs, label):
    updater_runs, tools_runs = [], []
    # One untimed run of each first: the first run of a scale otherwise pays alone for reading the
    # release from the device and for memory the machine has not touched yet, costs that neither
    # the later runs nor the terms of the limit (each the best of several) contain.
    for i in range(-1, pairs):
        order = ("updater", "tools") if i % 2 == 0 else ("tools", "updater")
        for who in order:
            if who == "updater":
                scene.reset_updater()
                settle()
                figures = scene.run_updater(host)
                scene.check_updater_log(figures["log"])
                check_installed(scene.new, os.path.join(scene.updater_root(), "current"),
                                "lxupdater")
                if i >= 0:
                    updater_runs.append(figures)
            else:
                scene.reset_tools()
                settle()
                figures = timed_children(scene.run_tools)
                check_installed(scene.new, os.path.join(scene.tools_root(), "current"), "tools")
                if i >= 0:
                    tools_runs.append(figures)
            say("%s via %s, %s, %s: %.2f s wall, %.2f s CPU" %
                (scene.name, label, "pair %d" % (i + 1) if i >= 0 else "untimed first run", who,
                 figures["wall"], figures["cpu"]))
    med = statistics.median
    phases = [phase_times(x["log"], x["started_wall"]) for x in updater_runs]
    phase_medians = []
    for i in range(len(PHASES)):
        values = [p[i] for p in phases if p[i] is not None]
        phase_medians.append(med(values) if values else None)
    steps = [step_times(x["log"]) for x in updater_runs]
    step_medians = [med(p[i] for p in steps) for i in range(len(STEPS))]
    windows = [w for w in (window_time(x["log"]) for x in updater_runs) if w is not None]
    for x in updater_runs:
        x.pop("log", None)  # not kept: large
    return {"phases": phase_medians, "steps": step_medians,
            "window": med(windows) if windows else None,
            "updater": updater_runs, "tools": tools_runs,
            "uw": med(x["wall"] for x in updater_runs), "tw": med(x["wall"] for x in tools_runs),
            "uc": med(x["cpu"] for x in updater_runs), "tc": med(x["cpu"] for x in tools_runs),
            "hwm": max(x["hwm_kib"] for x in updater_runs)}


# ---------------------------------------------------------------------------------------------
# Signed releases: the keyed lxupdater on signed manifests against the unkeyed one on unsigned
# manifests, the same data and server, alternating.

def hash_rates():
    """MD5 and SHA-256 of 256 MiB already in memory, one core, best of 3 (Python's hashlib, which
    is OpenSSL's, as lxupdater's digests are)."""
    data = random.Random(5).randbytes(8 * MIB) * 32
    rates = {}
    for name in ("md5", "sha256"):
        best = None
        for _ in range(3):
            t0 = time.monotonic()
            hashlib.new(name, data).digest()
            took = time.monotonic() - t0
            best = took if best is None else min(best, took)
        rates[name] = len(data) / best
    return rates


def run_signed_pairs(plain, signed, host, pairs):
    runs = {"plain": [], "signed": []}
    loads = []
    for i in range(pairs):
        order = ("plain", "signed") if i % 2 == 0 else ("signed", "plain")
        for who in order:
            scene = plain if who == "plain" else signed
            scene.reset_updater()
            settle()
            loads.append(float(load_average().split()[0]))
            figures = scene.run_updater(host)
            scene.check_updater_log(figures["log"])
            check_installed(scene.new, os.path.join(scene.updater_root(), "current"),
                            "lxupdater (%s)" % who)
            figures["phases"] = phase_times(figures.pop("log"), figures["started_wall"])
            runs[who].append(figures)
            say("%s, pair %d, %s: %.2f s wall, %.2f s CPU" %
                (plain.name, i + 1, "signed" if who == "signed" else "unsigned", figures["wall"],
                 figures["cpu"]))
    med = statistics.median
    out = {"runs": runs, "loads": loads}
    for who, figures in runs.items():
        phase_medians = []
        for i in range(len(PHASES)):
            values = [f["phases"][i] for f in figures if f["phases"][i] is not None]
            phase_medians.append(med(values) if values else None)
        out[who] = {"wall": med(f["wall"] for f in figures), "cpu": med(f["cpu"] for f in figures),
                    "hwm": max(f["hwm_kib"] for f in figures), "phases": phase_medians}
    return out


def measure_signed(args, scales, server):
    results = {}
    for s in scales:
        plain = Scene(args, s)
        signed = Scene(args, s, signed=True)
        say("publishing %s, unsigned and signed" % s["name"])
        plain.publish(server)
        signed.publish(server)
        host = Host(args.host, OLD_VERSION, args.data, s["name"] + "-signed")
        try:
            r = run_signed_pairs(plain, signed, host, args.signed_pairs)
        finally:
            host.close()
        r["scene"] = plain
        results[s["name"]] = r
    return results


SIGNED_GOAL = 1.10
# The goal is set on the large cycle; the small one is shown for its fixed costs (the second
# request, the accepted-release record) and has none.
SIGNED_GOAL_SCALE = "large"


def signed_verdict(name, ratio):
    if name != SIGNED_GOAL_SCALE:
        return "no goal at this scale"
    return verdict(ratio <= SIGNED_GOAL)


def signed_block(args, scales, results, rates, started, load_before, load_after):
    lines = []
    add = lines.append
    m = machine()
    add("## Signed releases")
    add("")
    add("Written by scripts/bench-cycle.sh (also alone: `scripts/bench-cycle.sh --signed-only`); do "
        "not edit by hand. Times are medians of the runs; CPU time is user + system.")
    add("")
    add("- Date: %s UTC; command: `%s`" % (started.strftime("%Y-%m-%d %H:%M"), args.command))
    add("- CPU: %s; nproc: %s; kernel: %s" % (m["cpu"], m["nproc"], m["kernel"]))
    all_loads = [x for s in scales for x in results[s["name"]]["loads"]]
    add("- Load average (1 min) before: %s; before each run: %.2f to %.2f; after: %s (1, 5, 15 "
        "min). The machine is shared: with a load above nproc, wall times include waiting for a "
        "core." % (load_before.split()[0], min(all_loads), max(all_loads), load_after))
    add("- The same cycle as in \"Whole update cycle\" (lxu-server, the reference host answering "
        "\"install now\"), run alternately by two RelWithDebInfo builds without tests and test "
        "hooks: build/cycle (no release keys) on the data published unsigned, and "
        "build/cycle-signed (one release key, `-DLXU_RELEASE_PUBLIC_KEYS`) on the same data "
        "published with `--signing-key`, under a product of its own. Every signed run must log "
        "\"release signature verified\", and every result equals the new release byte for byte.")
    add("- Hashing rates in this run (Python's hashlib, which is OpenSSL, 256 MiB in memory, one "
        "core, best of 3): MD5 %.0f MiB/s, SHA-256 %.0f MiB/s." %
        (rates["md5"] / MIB, rates["sha256"] / MIB))
    add("")
    add("| Scale | Pairs | Unsigned wall | Signed wall | Ratio (wall) | Unsigned CPU | Signed CPU "
        "| Ratio (CPU) | SHA-256 of package + 2 x unpacked bytes at that rate | VmHWM unsigned / "
        "signed (highest) |")
    add("|---|---|---|---|---|---|---|---|---|---|")
    goals = []
    for s in scales:
        r = results[s["name"]]
        sc = r["scene"]
        p, q = r["plain"], r["signed"]
        sha = (sc.package_bytes + 2 * sc.unpacked_bytes) / rates["sha256"]
        add("| %s | %d | %s | %s | %.3f | %s | %s | %.3f | %s (%.1f %% of unsigned wall) | %s / %s |"
            % (s["name"], len(r["runs"]["plain"]), fmt_s(p["wall"]), fmt_s(q["wall"]),
               q["wall"] / p["wall"], fmt_s(p["cpu"]), fmt_s(q["cpu"]), q["cpu"] / p["cpu"],
               fmt_s(sha), 100 * sha / p["wall"], fmt_mib(p["hwm"]), fmt_mib(q["hwm"])))
        goals.append((s["name"], q["wall"] / p["wall"]))
    add("")
    add("Every run, wall / CPU in seconds, in run order:")
    add("")
    for s in scales:
        for who, label in (("plain", "unsigned"), ("signed", "signed")):
            add("- %s, %s: %s" % (s["name"], label, ", ".join(
                "%.2f/%.2f" % (x["wall"], x["cpu"]) for x in results[s["name"]]["runs"][who])))
    add("")
    add("Where the difference goes, by phase (medians of each build's runs, from the times of its "
        "own log records; the signature is checked in \"host version, query, manifest\"):")
    add("")
    add("| Phase | " + " | ".join("%s unsigned | %s signed | difference" % (s["name"], s["name"])
                                  for s in scales) + " |")
    add("|---|" + "---|---|---|" * len(scales))
    for i, (name, _, _) in enumerate(PHASES):
        cells = []
        for s in scales:
            a = results[s["name"]]["plain"]["phases"][i]
            b = results[s["name"]]["signed"]["phases"][i]
            if a is None or b is None:
                cells += ["-", "-", "-"]
            else:
                cells += ["%.3f s" % a, "%.3f s" % b, "%+.3f s" % (b - a)]
        add("| %s | " % name + " | ".join(cells) + " |")
    add("")
    add("| Goal | Measured | Verdict |")
    add("|---|---|---|")
    for name, ratio in goals:
        add("| Signed cycle, %s: wall <= %.2f x unsigned wall | %.3f | %s |" %
            (name, SIGNED_GOAL, ratio, signed_verdict(name, ratio)))
    add("")
    return "\n".join(lines), goals


def run_signed_only(args, scales):
    started = datetime.datetime.now(datetime.timezone.utc)
    load_before = load_average()
    ensure_data(args.data, scales, None)
    rates = hash_rates()
    server = Server(args.server, args.out, args.data)
    results = measure_signed(args, scales, server)
    stop(server.proc)
    load_after = load_average()
    block, goals = signed_block(args, scales, results, rates, started, load_before, load_after)
    write_block(args.results, block, SIGNED_BEGIN_MARK, SIGNED_END_MARK)
    say("results written to %s" % args.results)
    for name, ratio in goals:
        say("signed cycle, %s: %.3f x unsigned wall (%s)" %
            (name, ratio, signed_verdict(name, ratio)))
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--data", required=True)
    ap.add_argument("--results", required=True)
    ap.add_argument("--command", required=True)
    ap.add_argument("--nginx-template", required=True)
    ap.add_argument("--pairs", type=int, default=5)
    ap.add_argument("--nginx-pairs", type=int, default=2)
    ap.add_argument("--idle-seconds", type=int, default=120)
    ap.add_argument("--writer-runs", type=int, default=3,
                    help="cycles (lxu-server) with a background writer, per scale")
    ap.add_argument("--cycle-timeout", type=int, default=600)
    ap.add_argument("--scales", default="small,large")
    ap.add_argument("--signed-updater", help="lxupdater built with the release key")
    ap.add_argument("--signing-key", help="the private key of that release key")
    ap.add_argument("--signed-pairs", type=int, default=10)
    ap.add_argument("--signed-only", action="store_true",
                    help="only the signed-releases comparison")
    args = ap.parse_args()
    args.updater = os.path.join(args.build, "src/main/lxupdater")
    args.host = os.path.join(args.build, "tools/host/lxu-host")
    args.server = os.path.join(args.build, "tools/server/lxu-server")
    args.publish = os.path.join(args.build, "tools/publish/lxu-publish")
    signed = args.signed_pairs > 0 and args.signed_updater is not None
    if args.signed_only and not signed:
        raise BenchError("--signed-only needs --signed-updater and --signed-pairs above 0")
    if signed and not args.signing_key:
        raise BenchError("--signed-updater needs --signing-key")
    for b in (args.updater, args.host, args.server, args.publish) + \
            ((args.signed_updater,) if signed else ()):
        if not os.access(b, os.X_OK):
            raise BenchError("missing program %s" % b)
    for tool in ("curl", "md5sum", "unzip", "cp", "mv", "stat", "awk", "sync", "nginx"):
        if shutil.which(tool) is None:
            raise BenchError("missing tool %s" % tool)
    args.data = os.path.abspath(args.data)
    args.out = os.path.join(args.data, "out")

    started = datetime.datetime.now(datetime.timezone.utc)
    load_before = load_average()
    all_scales = [
        {"name": "small", "label": "about 200 files / 50 MB, 20% changed",
         "params": {"files": 200, "bytes": 50 * 1000 * 1000, "changed": 0.20, "seed": 11}},
        {"name": "large", "label": "about 2,000 files / 1 GB, 10% changed",
         "params": {"files": 2000, "bytes": 1000 * 1000 * 1000, "changed": 0.10, "seed": 22}},
    ]
    wanted = args.scales.split(",")
    scales = [s for s in all_scales if s["name"] in wanted]
    if args.signed_only:
        return run_signed_only(args, scales)
    memory_case = {"name": "memory", "label": "one file, one package of 1 GiB",
                   "params": {"bytes": GIB, "seed": 99}}
    ensure_data(args.data, scales, memory_case)

    server = Server(args.server, args.out, args.data)
    nginx = Nginx(args.nginx_template, args.out, args.data)
    servers = [("lxu-server", server, args.pairs), ("nginx", nginx, args.nginx_pairs)]
    results = {}
    for s in scales + [memory_case]:
        results[s["name"]] = {"scene": Scene(args, s), "label": s["label"], "by": {}}

    # 1. Whole cycles, alternating, against each server in turn.
    for s in scales:
        r = results[s["name"]]
        scene = r["scene"]
        for label, srv, pairs in servers:
            if pairs <= 0:
                continue
            say("publishing %s for %s" % (scene.name, label))
            scene.publish(srv)
            host = Host(args.host, OLD_VERSION, args.data, scene.name)
            try:
                r["by"][label] = run_pairs(scene, host, pairs, label)
                if label == "lxu-server" and args.writer_runs > 0:
                    r["writer"] = run_with_writer(scene, host, args.writer_runs)
            finally:
                host.close()

    probe = None
    if args.writer_runs > 0:
        probe = flush_probe(os.path.join(args.data, "run"))

    # 2. The machine limit, from its parts.
    work = os.path.join(args.data, "run", "limit")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    big = os.path.join(args.data, "memory", "new", "payload.bin")
    md5 = md5_rate(big)
    md5_two = md5_rate_two(big)
    for s in scales:
        r = results[s["name"]]
        scene = r["scene"]
        inflate = inflate_rate(scene)
        copy = copy_seconds(scene, work)
        renames = rename_seconds(len(scene.fetch), work)
        hash_cores = 2 if s["name"] == "large" else 1
        r["limits"] = {}
        r["rates"] = {"inflate": inflate, "copy": copy}
        for label, srv, _ in servers:
            download = download_rate(scene, srv, work)
            r["rates"]["download " + label] = download
            terms = [
                ("copy (`cp -r`)", copy),
                ("live bytes / MD5%s" % (" / 2" if hash_cores == 2 else ""),
                 scene.live_bytes / md5 / hash_cores),
                ("package bytes / download", scene.package_bytes / download),
                ("package bytes / MD5", scene.package_bytes / md5),
                ("unpacked bytes / inflate", scene.unpacked_bytes / inflate),
                ("2 x unpacked bytes / MD5", 2 * scene.unpacked_bytes / md5),
                ("renames", renames),
            ]
            limit = sum(t for _, t in terms)
            # The same limit with the two-core rate measured rather than assumed.
            measured = limit - terms[1][1] + scene.live_bytes / (md5_two if hash_cores == 2
                                                                   else md5)
            r["limits"][label] = {"terms": terms, "limit": limit, "measured": measured}

    # 3. Memory: one 1 GiB package.
    mem = results["memory"]["scene"]
    mem.publish(server)
    host = Host(args.host, OLD_VERSION, args.data, "memory")
    try:
        mem.reset_updater()
        settle()
        mf = mem.run_updater(host)
        mem.check_updater_log(mf["log"])
        check_installed(mem.new, os.path.join(mem.updater_root(), "current"), "lxupdater")
        say("memory: %.2f s wall, VmHWM %s" % (mf["wall"], fmt_mib(mf["hwm_kib"])))
    finally:
        host.close()

    # 4. Idle: the installed version is the offered one; the host answers keep-alives.
    idle_scene = results[scales[0]["name"]]["scene"]
    idle_scene.publish(server)
    host = Host(args.host, NEW_VERSION, args.data, "idle")
    try:
        idle_scene.reset_updater()
        settle()
        say("idling for %d s" % args.idle_seconds)
        idle = idle_scene.run_updater(host, until_seconds=args.idle_seconds,
                                      log_name="updater-idle.out")
        if "the version is the same and has not been updated." not in idle["log"]:
            raise BenchError("idle: lxupdater did not find the installed version current")
    finally:
        host.close()
    stop(nginx.proc)
    load_after = load_average()

    # 5. Signed releases, with the same server.
    if signed:
        signed_started = datetime.datetime.now(datetime.timezone.utc)
        signed_load_before = load_average()
        rates = hash_rates()
        signed_results = measure_signed(args, scales, server)
    stop(server.proc)

    # Results.
    lines = []
    m = machine()
    add = lines.append
    add("## Whole update cycle, memory and idle cost")
    add("")
    add("Written by scripts/bench-cycle.sh; do not edit by hand. Times are medians of the runs; "
        "CPU time is user + system. 1 MiB = 1,048,576 bytes.")
    add("")
    add("- Date: %s UTC" % started.strftime("%Y-%m-%d %H:%M"))
    add("- Command: `%s`" % args.command)
    add("- CPU: %s; nproc: %s; memory: %s; kernel: %s" %
        (m["cpu"], m["nproc"], m["memory"], m["kernel"]))
    add("- Load average (1, 5, 15 min) before: %s; after: %s. The machine is shared: with a load "
        "above nproc, wall times include waiting for a core, and CPU times are the steadier "
        "figures." % (load_before, load_after))
    add("- lxupdater: RelWithDebInfo build, supervised by the reference host lxu-host (tcp, "
        "answers \"install now\"); wall time from its start to the log line \"update execute "
        "end...\"; CPU time and VmHWM read from /proc at that line.")
    add("- Tools: bench/cycle/tools-cycle.sh, one bash script: `cp -r` of current into the "
        "version folder; `md5sum` of the live files and `awk` for planning; one `curl` for the "
        "manifest and one for all packages (one connection); `stat` and `md5sum -c` of the "
        "packages; `unzip -p` of each package to its \".temp\" file; `md5sum -c` of the \".temp\" "
        "files; `mv -b -S .bak` of each into place; `md5sum -c` of the placed files; `rm -rf` of "
        "the staging folder. Wall and CPU time of the script with all its children.")
    add("- Both installations are reset before every run (a hard-linked copy of the old release, "
        "then `sync`), the two alternate, and every result is compared with the new release byte "
        "for byte (the run fails otherwise). Before the pairs of each scale and server, each "
        "side runs once untimed, so that no timed run is the first to read the release from "
        "the device or to write into memory the machine has not touched yet.")
    add("- Servers: lxu-server (the project's reference server) and nginx from "
        "tools/nginx/lxu-update.conf.in, both on 127.0.0.1, serving the same lxu-publish output.")
    add("")
    add("### 1. One update cycle: lxupdater and the standard tools")
    add("")
    add("| Scale | Files | Live | Fetched packages | Package bytes | Unpacked bytes |")
    add("|---|---|---|---|---|---|")
    for s in scales:
        sc = results[s["name"]]["scene"]
        add("| %s | %d | %.1f MiB | %d | %.1f MiB | %.1f MiB |" %
            (s["label"], sc.file_count, sc.live_bytes / MIB, len(sc.fetch),
             sc.package_bytes / MIB, sc.unpacked_bytes / MIB))
    add("")
    add("| Scale | Server | Pairs | lxupdater wall | Tools wall | Ratio (wall) | lxupdater CPU | "
        "Tools CPU | Ratio (CPU) | lxupdater VmHWM (highest) |")
    add("|---|---|---|---|---|---|---|---|---|---|")
    goals = []
    for s in scales:
        r = results[s["name"]]
        for label, _, _ in servers:
            b = r["by"].get(label)
            if b is None:
                continue
            add("| %s | %s | %d | %s | %s | %.2f | %s | %s | %.2f | %s |" %
                (s["name"], label, len(b["updater"]), fmt_s(b["uw"]), fmt_s(b["tw"]),
                 b["uw"] / b["tw"], fmt_s(b["uc"]), fmt_s(b["tc"]), b["uc"] / b["tc"],
                 fmt_mib(b["hwm"])))
            to_tools = TOOLS_GOAL[s["name"]]
            goals.append(("One cycle, %s, %s: lxupdater wall <= %.2g x tools wall" %
                          (s["name"], label, to_tools), "%.2f" % (b["uw"] / b["tw"]),
                          b["uw"] <= to_tools * b["tw"]))
    add("")
    add("The same cycle (lxu-server) with another program writing heavily beside it (a loop "
        "writing a 1 GiB file with `dd ... conv=fsync` and deleting it, started a second before "
        "the run and stopped with it), against the quiet median above:")
    add("")
    add("| Scale | Runs | Quiet wall | With the writer (median) | Ratio | Every run |")
    add("|---|---|---|---|---|---|")
    for s in scales:
        r = results[s["name"]]
        walls = r.get("writer")
        quiet = r["by"].get("lxu-server")
        if not walls or quiet is None:
            continue
        loaded = statistics.median(walls)
        add("| %s | %d | %s | %s | %.2f | %s |" %
            (s["name"], len(walls), fmt_s(quiet["uw"]), fmt_s(loaded), loaded / quiet["uw"],
             ", ".join("%.2f" % w for w in walls)))
        if s["name"] == "small":
            goals.append(("One cycle, small, with a background writer: <= 1.5 x its quiet wall",
                          "%.2f" % (loaded / quiet["uw"]), loaded <= 1.5 * quiet["uw"]))
    if probe:
        ordered = sorted(probe)
        slow = sum(1 for t in probe if t > 0.1)
        add("")
        add("The smallest flush beside the same writer (one 4 KiB block of a file already on the "
            "device, rewritten and flushed with fdatasync, started at random moments over 10 s, "
            "each on a thread of its own): %d probes, "
            "median %s, 90th percentile %s, longest %s; %d of them (%.0f %%) took over 0.1 s. A "
            "cycle cannot make its replacement durable with fewer than one flush, so this share is "
            "about the least chance that a cycle meets the writer's own flush and waits for it." %
            (len(probe), "%.3f s" % statistics.median(probe),
             "%.3f s" % ordered[min(len(ordered) - 1, int(0.9 * len(ordered)))],
             "%.3f s" % ordered[-1], slow, 100.0 * slow / len(probe)))
    add("")
    add("Every run, wall / CPU in seconds, in run order:")
    add("")
    for s in scales:
        for label, _, _ in servers:
            b = results[s["name"]]["by"].get(label)
            if b is None:
                continue
            for who in ("updater", "tools"):
                add("- %s, %s, %s: %s" % (s["name"], label,
                                          "lxupdater" if who == "updater" else "tools",
                                          ", ".join("%.2f/%.2f" % (x["wall"], x["cpu"])
                                                    for x in b[who])))
    add("")
    add("### 2. Machine limit for the same work")
    add("")
    add("Measured in this run: MD5 %.0f MiB/s (`md5sum` of a cached 1 GiB file, one core, best of "
        "3); inflate: Python's zlib over the fetched packages in one process, CRC-32 checked, best "
        "of 2; download: one `curl` for all fetched packages to /dev/null, best of 2; copy: `cp -r` "
        "of the live folder, best of 2; renames: two `rename` calls per fetched file. Two `md5sum` "
        "of that file at once gave %.0f MiB/s together (best of 3): %.2f x one core, on this shared "
        "machine at this time." % (md5 / MIB, md5_two / MIB, md5_two / md5))
    add("")
    add("| Scale | Inflate | Download from lxu-server | Download from nginx | Copy |")
    add("|---|---|---|---|---|")
    for s in scales:
        rt = results[s["name"]]["rates"]
        add("| %s | %.0f MiB/s | %.0f MiB/s | %.0f MiB/s | %s |" %
            (s["name"], rt["inflate"] / MIB, rt["download lxu-server"] / MIB,
             rt["download nginx"] / MIB, fmt_s(rt["copy"])))
    add("")
    first_terms = results[scales[0]["name"]]["limits"]["lxu-server"]["terms"]
    add("| Scale | Server | " + " | ".join(t for t, _ in first_terms) +
        " | Limit | lxupdater wall | Cycle / limit | Limit with the measured two-core MD5 rate "
        "| Cycle / that limit |")
    add("|---|---|" + "---|" * (len(first_terms) + 5))
    for s in scales:
        r = results[s["name"]]
        for label, _, _ in servers:
            b = r["by"].get(label)
            if b is None:
                continue
            lim = r["limits"][label]
            add("| %s | %s | " % (s["name"], label) +
                " | ".join(fmt_s(t) for _, t in lim["terms"]) +
                " | %s | %s | %.2f | %s | %.2f |" % (fmt_s(lim["limit"]), fmt_s(b["uw"]),
                                                   b["uw"] / lim["limit"],
                                                   fmt_s(lim["measured"]),
                                                   b["uw"] / lim["measured"]))
            to_limit = LIMIT_GOAL[s["name"]]
            goals.append(("One cycle, %s, %s: <= %.2g x machine limit" %
                          (s["name"], label, to_limit),
                          "%.2f" % (b["uw"] / lim["limit"]), b["uw"] <= to_limit * lim["limit"]))
    add("")
    add("Where lxupdater's wall time goes, by phase (medians, from the times of its own log "
        "records):")
    add("")
    cols = [(s["name"], label) for s in scales for label, _, _ in servers
            if label in results[s["name"]]["by"]]
    add("| Phase | " + " | ".join("%s, %s" % c for c in cols) + " |")
    add("|---|" + "---|" * len(cols))
    for i, (name, _, _) in enumerate(PHASES):
        cells = []
        for scale_name, label in cols:
            b = results[scale_name]["by"][label]
            v = b["phases"][i]
            cells.append("-" if v is None else "%s (%.0f %%)" % (fmt_s(v), 100 * v / b["uw"]))
        add("| %s | " % name + " | ".join(cells) + " |")
    add("")
    add("Inside the last three phases, by step (medians; each gap between two log records counted "
        "for the step whose record closes it):")
    add("")
    add("| Step | " + " | ".join("%s, %s" % c for c in cols) + " |")
    add("|---|" + "---|" * len(cols))
    for i, (name, _) in enumerate(STEPS):
        cells = []
        for scale_name, label in cols:
            b = results[scale_name]["by"][label]
            v = b["steps"][i]
            cells.append("%s (%.0f %%)" % (fmt_s(v), 100 * v / b["uw"]))
        add("| %s | " % name + " | ".join(cells) + " |")
    cells = []
    for scale_name, label in cols:
        w = results[scale_name]["by"][label].get("window")
        cells.append("-" if w is None else fmt_s(w))
        if scale_name == "large" and w is not None:
            goals.append(("Replacement window, large, %s: <= %.2f s" % (label, WINDOW_GOAL),
                          fmt_s(w), w <= WINDOW_GOAL))
    add("| replacement window: the first file's progress call (just before the first rename) "
        "to the first record after the journal's commit | " + " | ".join(cells) + " |")
    add("")
    add("The work of one cycle, as the update engine does it (src/update): \"current\" copied to "
        "the installed version's folder (copy_file_range per file); planning hashes every live "
        "file on two threads, sixteen files side by side in vector registers on each, beside the "
        "copy (the version folder of the offered version does not exist, so nothing else); each "
        "fetched package is downloaded over one kept-alive connection, its MD5 computed as it "
        "arrives and its size checked; the packages are inflated through "
        "libzip to their \".temp\" files on one thread per core, each as soon as it is proven "
        "(so mostly while later ones download: the phase \"unpacking\" below is what is left "
        "after the download), each file's MD5 computed as it "
        "is written and its write-back started, the log lines and move records written in "
        "manifest order by the cycle's own thread; the host is asked; before replacing, every "
        "\".temp\" file and its folder are flushed to the device (fsync, up to eight at a "
        "time) and every step is "
        "announced in the journal with one flush (ext4 keeps renames in order), while a second "
        "thread reads the \".temp\" files in queue "
        "order for the check after their moves; each live file is renamed to \".bak\", the "
        "\".temp\" file renamed into place and its MD5 compared; the placed files' folders are "
        "flushed; "
        "old version folders are pruned and the staging folder removed. The limit leaves out the "
        "flushes, the journal and the host calls.")
    add("")
    add("### 3. Peak resident memory")
    add("")
    add("| Case | Package bytes | Unpacked bytes | Cycle wall | VmHWM |")
    add("|---|---|---|---|---|")
    add("| one package of 1 GiB (lxu-server) | %.1f MiB | %.1f MiB | %s | %s |" %
        (mem.package_bytes / MIB, mem.unpacked_bytes / MIB, fmt_s(mf["wall"]),
         fmt_mib(mf["hwm_kib"])))
    for s in scales:
        r = results[s["name"]]
        for label, _, _ in servers:
            b = r["by"].get(label)
            if b is None:
                continue
            add("| %s, %s (highest of %d runs) | %.1f MiB | %.1f MiB | %s | %s |" %
                (s["name"], label, len(b["updater"]), r["scene"].package_bytes / MIB,
                 r["scene"].unpacked_bytes / MIB, fmt_s(b["uw"]), fmt_mib(b["hwm"])))
    add("")
    add("VmHWM is read from /proc/PID/status at the line \"update execute end...\". (ru_maxrss "
        "from wait4 is not used: it also counts the driver's forked image before exec.)")
    goals.append(("VmHWM over the cycle with one 1 GiB package < 24 MiB",
                  fmt_mib(mf["hwm_kib"]), mf["hwm_kib"] < 24 * 1024))
    add("")
    threads = idle["threads"]
    add("### 4. Idle cost")
    add("")
    add("lxupdater started with the installed version equal to the offered one (its first cycle "
        "finds nothing to do), supervised by lxu-host, which answers its keep-alive every second; "
        "then %d s of idling, the thread count sampled every second." % args.idle_seconds)
    add("")
    add("| Idle time | CPU time while idling | CPU time of the whole process | Threads (min / max "
        "of %d samples) | VmHWM |" % len(threads))
    add("|---|---|---|---|---|")
    add("| %d s | %.2f s | %.2f s | %d / %d | %s |" %
        (args.idle_seconds, idle["idle_cpu"], idle["total_cpu"], min(threads), max(threads),
         fmt_mib(idle["idle_hwm_kib"])))
    idle_limit = 0.25 * args.idle_seconds / 120.0
    goals.append(("CPU time over %d s of idling < %.2f s" % (args.idle_seconds, idle_limit),
                  "%.2f s" % idle["idle_cpu"], idle["idle_cpu"] < idle_limit))
    goals.append(("Thread count flat while idling", "%d to %d" % (min(threads), max(threads)),
                  min(threads) == max(threads)))
    add("")
    add("### Goals")
    add("")
    add("| Goal | Measured | Verdict |")
    add("|---|---|---|")
    for name, value, ok in goals:
        add("| %s | %s | %s |" % (name, value, verdict(ok)))
    add("")
    write_block(args.results, "\n".join(lines))
    if signed:
        block, signed_goals = signed_block(args, scales, signed_results, rates, signed_started,
                                           signed_load_before, load_average())
        write_block(args.results, block, SIGNED_BEGIN_MARK, SIGNED_END_MARK)
        goals += [("Signed cycle, %s: wall <= %.2f x unsigned wall" % (name, SIGNED_GOAL),
                   "%.3f" % ratio, ratio <= SIGNED_GOAL) for name, ratio in signed_goals
                  if name == SIGNED_GOAL_SCALE]
    say("results written to %s" % args.results)
    for name, value, ok in goals:
        say("%s: %s (%s)" % (name, value, verdict(ok)))
    return 0


if __name__ == "__main__":
    def on_signal(signum, _frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    try:
        status = main()
    except BenchError as e:
        print("bench-cycle: FAILED: %s" % e, file=sys.stderr)
        status = 1
    except subprocess.CalledProcessError as e:
        print("bench-cycle: FAILED: %s" % e, file=sys.stderr)
        status = 1
    finally:
        stop_all()
    sys.exit(status)
