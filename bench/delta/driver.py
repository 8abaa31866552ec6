#!/usr/bin/env python3
"""Benchmark of per-file deltas and resumed downloads on real releases, driven by
scripts/bench-delta.sh.

For each data set (an old and a new release of real software, fetched outside the repository):
  1. publishes old as 1.0.0.0 and new as 1.0.0.1 into one output folder with --deltas 1, and into
     another with --deltas 0 (today's packages): publisher wall time, peak memory, storage; with
     --n3, also a chain of four versions (old, two made in between, new) with --deltas 3;
  2. installs old, serves each output folder with nginx (the project's recipe, with a fixed
     per-connection rate) and runs one real lxupdater cycle against the reference host answering
     "now": bytes and requests on the wire from nginx's access log, the cycle's time split into
     download, making the files and the rest, the installation checked against new;
  3. samples lxupdater's resident and private memory every 20 ms, and reads it while the largest
     delta is applied;
  4. cuts the largest download of the package cycle at 30/60/90 % (SIGKILL of lxupdater when its
     ".part" reaches that share), runs the cycle again and counts the bytes sent twice;
and writes the figures between "<!-- begin delta -->" and "<!-- end delta -->" in bench/RESULTS.md.

Exit status: 0 whether or not the goals are met; 1 when something cannot run or an updated
installation differs from the new release.
"""

import argparse
import datetime
import gzip
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cycle"))
import driver as cyc  # noqa: E402  (the whole-cycle benchmark's helpers)

OLD_VERSION = "1.0.0.0"
NEW_VERSION = "1.0.0.1"
MID_VERSIONS = ["1.0.0.1", "1.0.0.2"]  # the chain of --n3: old, two in between, new
CHAIN_NEW = "1.0.0.3"
MIB = 1024 * 1024
KIB = 1024
MB = 1000 * 1000
PLACEHOLDER = "http://127.0.0.1:9"  # published base address, replaced by the server's own
BEGIN_MARK = "<!-- begin delta -->"
END_MARK = "<!-- end delta -->"
CUTS = [0.3, 0.6, 0.9]
DATA_FORMAT = 1  # bump when what is published changes

# The reference table of the data's README: today's zips of the changed files, one zstd frame
# per file, bsdiff, and the best of the two per file, in MB (10^6 bytes).
REFERENCE = {
    "libreoffice": {"kind": "security rebuild", "zips": 38.82, "zstd": 7.14, "bsdiff": 2.41,
                    "best": 2.39},
    "openjdk": {"kind": "minor update", "zips": 67.04, "zstd": 5.87, "bsdiff": 3.79,
                "best": 3.78},
    "firefox": {"kind": "major jump", "zips": 109.35, "zstd": 62.25, "bsdiff": 86.01,
                "best": 62.25},
}
# Bytes on the wire, in MB: 1.15 x the best per file, and 1.05 x zstd on the major jump.
WIRE_GOAL = {"libreoffice": 2.75, "openjdk": 4.35, "firefox": 65.4}
PRIVATE_GOAL_MIB = 64
REFETCH_GOAL = 64 * KIB


def say(text):
    print("bench-delta: " + text, flush=True)


# ---------------------------------------------------------------------------------------------
# Publishing.

def release_files(root):
    """What lxu-publish publishes of a release folder: regular files, symbolic links to them
    followed (the data keep the packages' links; dangling ones are skipped)."""
    return [rel for rel in cyc.tree_files(root) if os.path.isfile(os.path.join(root, rel))]


def check_installed(release, live, who):
    """Every published file of the release lies in the live folder with the same bytes."""
    wanted = release_files(release)
    missing = [f for f in wanted if not os.path.isfile(os.path.join(live, f))]
    differing = [f for f in wanted if f not in missing and
                 not cyc.same_bytes(os.path.join(release, f), os.path.join(live, f))]
    if missing or differing:
        raise cyc.BenchError("%s: the installation differs from the release: %d missing (%s), "
                             "%d differing (%s)" % (who, len(missing), missing[:3],
                                                    len(differing), differing[:3]))
    return len(wanted)


def changed_files(old, new):
    """Files of new that old lacks or holds with other bytes."""
    out = []
    for rel in release_files(new):
        o = os.path.join(old, rel)
        if not os.path.isfile(o) or not cyc.same_bytes(o, os.path.join(new, rel)):
            out.append(rel)
    return out


def publish(args, product, release, out, version, deltas, log_path):
    """One lxu-publish run, at the lowest priority; its wall time and peak resident memory (of it
    and of the bsdiff runs it waits for)."""
    cmd = ["nice", "-n", "19", args.publish, "--product", product, "--version", version,
           "--release", release, "--out", out, "--base-url", PLACEHOLDER, "--deltas", str(deltas),
           "--quiet"]
    if deltas > 0 and args.bsdiff_max_mb is not None:
        cmd += ["--bsdiff-max-mb", str(args.bsdiff_max_mb)]
    with open(log_path, "a") as log:
        log.write("$ %s\n" % " ".join(cmd))
        log.flush()
        t0 = time.monotonic()
        proc = cyc.start(cmd, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        _, status, usage = os.wait4(proc.pid, 0)  # nice executes lxu-publish in place
        wall = time.monotonic() - t0
        proc.returncode = status
        cyc._children.remove(proc)
    if status != 0:
        raise cyc.BenchError("lxu-publish failed (%d); see %s" % (status, log_path))
    return {"wall": wall, "maxrss_kib": usage.ru_maxrss, "cpu": usage.ru_utime + usage.ru_stime}


def copy_output(src, dst):
    """A copy of a published output folder: packages hard-linked (never rewritten), the JSON
    files copied, since lxu-publish rewrites latest.json."""
    shutil.rmtree(dst, ignore_errors=True)
    cyc.run(["cp", "-al", src, dst])
    for dirpath, _, names in os.walk(dst):
        for n in names:
            if n.endswith(".json") or n.endswith(".sig"):
                p = os.path.join(dirpath, n)
                tmp = p + ".copy"
                shutil.copyfile(p, tmp)
                os.replace(tmp, p)


def folder_bytes(path):
    return cyc.tree_bytes(path) if os.path.isdir(path) else 0


def make_between(old, new, changed, share, dst):
    """A release in between: old with the first `share` of the changed files taken from new."""
    shutil.rmtree(dst, ignore_errors=True)
    cyc.run(["cp", "-al", old, dst])
    take = changed[:round(len(changed) * share)]
    for rel in take:
        target = os.path.join(dst, rel)
        if os.path.exists(target):
            os.remove(target)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        os.link(os.path.join(new, rel), target)
    return len(take)


def delta_storage(out, product):
    folder = os.path.join(out, product, "deltas")
    return {"packages_bytes": folder_bytes(os.path.join(out, product, "packages")),
            "deltas_bytes": folder_bytes(folder),
            "delta_files": len(cyc.tree_files(folder)) if os.path.isdir(folder) else 0}


def publish_set(args, s):
    """Publishes the set and returns the publisher's figures; what an earlier run published with
    the same lxu-publish is reused (the two-version publications, the chain of --n3 apart)."""
    stamp_path = os.path.join(s["work"], "publish.json")
    want = {"format": DATA_FORMAT, "publish": os.path.getmtime(args.publish)}
    figures = {}
    try:
        with open(stamp_path) as f:
            stamp = json.load(f)
        if all(stamp["want"].get(k) == v for k, v in want.items()) and not args.republish:
            figures = stamp["figures"]
    except (OSError, ValueError, KeyError):
        pass
    work = s["work"]
    log = os.path.join(work, "publish.log")
    product = s["product"]
    v1 = os.path.join(work, "out-v1")
    if "deltas" in figures and (not args.n3 or "chain" in figures):
        say("%s: reusing the publications of an earlier run" % s["name"])
        return figures
    if "deltas" not in figures:
        open(log, "w").close()
        shutil.rmtree(v1, ignore_errors=True)
        say("%s: publishing old as %s" % (s["name"], OLD_VERSION))
        figures = {"v1": publish(args, product, s["old"], v1, OLD_VERSION, 0, log)}
        for mode, deltas in (("packages", 0), ("deltas", 1)):
            out = os.path.join(work, "out-" + mode)
            copy_output(v1, out)
            say("%s: publishing new as %s with --deltas %d" % (s["name"], NEW_VERSION, deltas))
            f = publish(args, product, s["new"], out, NEW_VERSION, deltas, log)
            f.update(delta_storage(out, product))
            figures[mode] = f
        with open(os.path.join(work, "out-deltas", product, NEW_VERSION, "manifest.json")) as fm:
            figures["deltas"]["deltas_in_manifest"] = count_deltas(json.load(fm))
        with open(stamp_path, "w") as f:
            json.dump({"want": want, "figures": figures}, f, indent=1)
    if args.n3 and "chain" not in figures:
        # Only two real versions exist: the two in between take a third and two thirds of the
        # changed files from new, so every file has at most two contents in the chain.
        out = os.path.join(work, "out-chain")
        copy_output(v1, out)
        steps = []
        for i, version in enumerate(MID_VERSIONS):
            mid = os.path.join(work, "between-%d" % (i + 1))
            taken = make_between(s["old"], s["new"], s["changed"], (i + 1) / 3, mid)
            say("%s: publishing %s (%d changed files from new) with --deltas 3" %
                (s["name"], version, taken))
            f = publish(args, product, mid, out, version, 3, log)
            f["taken"] = taken
            steps.append(f)
        say("%s: publishing new as %s with --deltas 3" % (s["name"], CHAIN_NEW))
        steps.append(publish(args, product, s["new"], out, CHAIN_NEW, 3, log))
        figures["chain"] = dict(delta_storage(out, product), steps=steps)
        with open(os.path.join(out, product, CHAIN_NEW, "manifest.json")) as fm:
            figures["chain"]["deltas_in_manifest"] = count_deltas(json.load(fm))
        with open(stamp_path, "w") as f:
            json.dump({"want": want, "figures": figures}, f, indent=1)
    return figures


def manifest_files(manifest):
    return manifest.get("files") or manifest.get("Files") or []


def count_deltas(manifest):
    formats = {}
    for e in manifest_files(manifest):
        for d in e.get("deltas") or []:
            formats[d["format"]] = formats.get(d["format"], 0) + 1
    return formats


def recompress(path):
    """The precompressed copies lxu-publish writes beside a manifest, made again from it: nginx
    serves them as they are (gzip_static), so a copy left from before the rewrite would be served."""
    with open(path, "rb") as f:
        data = f.read()
    if os.path.exists(path + ".gz"):
        with open(path + ".gz.tmp", "wb") as f:
            f.write(gzip.compress(data, compresslevel=9, mtime=0))
        os.replace(path + ".gz.tmp", path + ".gz")
    if os.path.exists(path + ".zst"):
        cyc.run(["zstd", "-q", "-f", "-19", path, "-o", path + ".zst.tmp"])
        os.replace(path + ".zst.tmp", path + ".zst")


def point_at(out, product, base):
    """The published manifests name PLACEHOLDER; the server of this run has another address.
    (Unsigned manifests: rewriting them changes nothing else.)"""
    top = os.path.join(out, product)
    for dirpath, _, names in os.walk(top):
        if os.path.relpath(dirpath, top).split(os.sep)[0] in ("packages", "deltas"):
            continue
        for n in names:
            if n.endswith(".json"):
                p = os.path.join(dirpath, n)
                with open(p) as f:
                    text = f.read()
                # PLACEHOLDER, or an earlier run's address written by an earlier call.
                text = re.sub(r"http://127\.0\.0\.1:\d+", "@BASE@", text)
                with open(p + ".tmp", "w") as f:
                    f.write(text.replace("@BASE@", base))
                os.replace(p + ".tmp", p)
                recompress(p)


# ---------------------------------------------------------------------------------------------
# Serving: nginx from the project's recipe, with a per-connection rate and a log of its own.

class RateNginx(cyc.Nginx):
    def __init__(self, template, root, work, rate):
        # The recipe as it is, with three additions: a fixed rate per connection; small sendfile
        # pieces (not 2 MiB at once), so that what nginx counts as sent is close to what the
        # client had read when it is killed; and a log line giving when each response ended
        # ($msec), how long it took, its body bytes and the Range asked.
        tmp_template = os.path.join(work, "nginx-bench.conf.in")
        with open(template) as f:
            conf = f.read()
        extra = ("    limit_rate %d;\n"
                 "    sendfile_max_chunk 16k;\n"
                 "    log_format bench '$msec $request_time $status $body_bytes_sent "
                 "$bytes_sent \"$request\" \"$http_range\"';\n" % rate)
        if "    access_log access.log;\n" not in conf:
            raise cyc.BenchError("the nginx recipe has no \"access_log access.log;\" line")
        conf = conf.replace("    access_log access.log;\n",
                            extra + "    access_log access.log bench;\n")
        with open(tmp_template, "w") as f:
            f.write(conf)
        super().__init__(tmp_template, root, work)
        self.access = os.path.join(work, "nginx", "access.log")

    def requests(self):
        out = []
        with open(self.access) as f:
            for line in f:
                head, _, rest = line.partition(' "')
                msec, rtime, status, body, total = head.split()
                request, _, after = rest.partition('"')
                asked = after.split('"')[1] if after.count('"') >= 2 else "-"
                parts = request.split()
                out.append({"end": float(msec), "took": float(rtime), "status": int(status),
                            "body": int(body), "bytes": int(total),
                            "path": parts[1] if len(parts) > 1 else request, "range": asked})
        return out


def wire(requests):
    kinds = {"manifest": [0, 0], "deltas": [0, 0], "packages": [0, 0], "other": [0, 0]}
    for r in requests:
        p = r["path"].split("?")[0]
        if p.startswith("/update"):
            k = "manifest"
        elif "/deltas/" in p:
            k = "deltas"
        elif "/packages/" in p:
            k = "packages"
        else:
            k = "other"
        kinds[k][0] += r["body"]
        kinds[k][1] += 1
    total = sum(v[0] for v in kinds.values())
    count = sum(v[1] for v in kinds.values())
    headers = sum(r["bytes"] - r["body"] for r in requests)
    return {"kinds": kinds, "body": total, "requests": count, "headers": headers}


# ---------------------------------------------------------------------------------------------
# One lxupdater cycle, with its memory sampled and, on request, a cut.

class Sampler(threading.Thread):
    """Reads VmRSS and RssAnon of a process every `period` seconds until it ends."""

    def __init__(self, pid, period=0.02):
        super().__init__(daemon=True)
        self.pid = pid
        self.period = period
        self.samples = []  # (time, VmRSS KiB, RssAnon KiB)
        self.halt = threading.Event()

    def run(self):
        path = "/proc/%d/status" % self.pid
        while not self.halt.is_set():
            try:
                with open(path) as f:
                    rss = anon = None
                    for line in f:
                        if line.startswith("VmRSS:"):
                            rss = int(line.split()[1])
                        elif line.startswith("RssAnon:"):
                            anon = int(line.split()[1])
                if rss is not None and anon is not None:
                    self.samples.append((time.time(), rss, anon))
            except OSError:
                return
            self.halt.wait(self.period)


def socket_queues(port):
    """Bytes queued in the kernel on the loopback connections to `port`: unread by the client
    (Recv-Q of its sockets) and not yet taken by it (Send-Q of the server's)."""
    out = subprocess.run(["ss", "-tnH", "state", "established",
                          "( sport = :%d or dport = :%d )" % (port, port)],
                         capture_output=True, text=True, check=True).stdout
    total = 0
    for line in out.splitlines():
        f = line.split()
        if len(f) < 4:
            continue
        recv_q, send_q, local, peer = int(f[0]), int(f[1]), f[2], f[3]
        if peer.endswith(":%d" % port):
            total += recv_q  # the updater's end
        elif local.endswith(":%d" % port):
            total += send_q  # nginx's end
    return total


def find_part(folder, name):
    for dirpath, _, names in os.walk(folder):
        for n in names:
            if n == name + ".part":
                return os.path.join(dirpath, n)
    return None


class Install:
    """The installation of old: lxupdater beside "current", as the end-to-end tests lay it out."""

    def __init__(self, args, s, mode):
        self.args = args
        self.s = s
        self.product = s["product"]
        self.run_dir = os.path.join(s["work"], "run-" + mode)
        self.root = os.path.join(self.run_dir, "install")
        self.tmp = os.path.join(self.run_dir, "tmp")

    def reset(self):
        shutil.rmtree(self.run_dir, ignore_errors=True)
        os.makedirs(self.root)
        os.makedirs(self.tmp)
        shutil.copy2(self.args.updater, os.path.join(self.root, "lxupdater"))
        # Hard links: lxupdater replaces files by renaming, so the data behind them stay intact.
        cyc.run(["cp", "-al", self.s["old"], os.path.join(self.root, "current")])
        appdata = cyc.app_data(self.product)
        for leftover in ("replace.json", "replace.journal"):
            try:
                os.remove(os.path.join(appdata, leftover))
            except FileNotFoundError:
                pass

    def run(self, host, base, log_name, cut=None):
        """One cycle; returns its figures at "update execute end...", or at the cut when `cut` is
        (part name, byte count): lxupdater is then killed when that part reaches the count."""
        env = dict(os.environ, TMPDIR=self.tmp)
        out_path = os.path.join(self.run_dir, log_name)
        out = open(out_path, "w")
        reader = open(out_path, "rb")
        t0_wall = time.time()
        t0 = time.monotonic()
        proc = cyc.start([os.path.join(self.root, "lxupdater"), "-product", self.product,
                          "-url", base + "/update", "-startup", "lxu-host", "-ipc-protocol", "0",
                          "-ipc-contract", str(host.port), "-save-count", "2"],
                         stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, env=env,
                         cwd=self.root)
        sampler = Sampler(proc.pid)
        sampler.start()
        figures = {"started_wall": t0_wall}
        end_record = None
        part = None
        try:
            while end_record is None:
                if time.monotonic() - t0 > self.args.cycle_timeout:
                    raise cyc.BenchError("%s: no \"update execute end...\" within %d s" %
                                         (self.s["name"], self.args.cycle_timeout))
                if proc.poll() is not None:
                    raise cyc.BenchError("%s: lxupdater ended early with status %d" %
                                         (self.s["name"], proc.returncode))
                if cut is not None:
                    if part is None:
                        part = find_part(self.tmp, cut[0])
                    if part is not None:
                        try:
                            have = os.path.getsize(part)
                        except FileNotFoundError:
                            have = 0
                        if have >= cut[1]:
                            # Stopped first, so that the bytes still in the kernel's socket
                            # queues (sent by nginx, never read by the updater) can be counted
                            # before the kill throws them away.
                            proc.send_signal(signal.SIGSTOP)
                            time.sleep(0.05)
                            figures["in_kernel"] = socket_queues(cut[2])
                            proc.send_signal(signal.SIGKILL)
                            figures["cut_at"] = have
                            break
                while True:
                    at = reader.tell()
                    line = reader.readline()
                    if not line.endswith(b"\n"):
                        reader.seek(at)
                        break
                    if b'"update execute end..."' in line:
                        end_record = json.loads(line)
                        break
                if end_record is None:
                    time.sleep(0.002 if cut is not None else 0.005)
            if end_record is not None:
                figures["hwm_kib"] = cyc.proc_status(proc.pid, "VmHWM")
                stamp = datetime.datetime.fromisoformat(end_record["time"]).timestamp()
                figures["wall"] = stamp - t0_wall
        finally:
            cyc.stop_and_reap(proc, figures)
            sampler.halt.set()
            sampler.join(timeout=5)
            out.close()
            reader.seek(0)
            figures["log"] = reader.read().decode(errors="replace")
            reader.close()
        figures["samples"] = sampler.samples
        return figures

    def check(self, log):
        for bad in ("remote file download fail.", "extractor response fail.",
                    "local file replace fail.", "can update error"):
            if bad in log:
                raise cyc.BenchError("%s: lxupdater logged \"%s\"" % (self.s["name"], bad))
        if "update complete,notify client." not in log:
            raise cyc.BenchError("%s: lxupdater did not complete the update" % self.s["name"])
        check_installed(self.s["new"], os.path.join(self.root, "current"), self.s["name"])


def first_record(log, prefix):
    for msg, t in cyc.log_records(log):
        if msg.startswith(prefix):
            return t
    return None


def last_record(log, prefix):
    found = None
    for msg, t in cyc.log_records(log):
        if msg.startswith(prefix):
            found = t
    return found


def split_cycle(fig, delta):
    """The cycle's time in three parts, from the updater's own log records:
      download: for each delta, its "from [...]" record to the record of its digests
                ("verify file [.../deltas/...] hash is"); for packages, "trying to download for
                the 1th time start" to "download file complete." (both with their checks);
      making:   for each delta, from that record to its "file [...] made by a ... delta" record
                (map the old file, check it again, apply, check the made file's digests); for
                packages, "download file complete." to "extract zip file complete." (unpack,
                check the ".temp" files);
      rest:     everything else up to "update execute end..." (start, host, manifest, copy of
                current, planning, replacement)."""
    log = fig["log"]
    download = making = 0.0
    per_delta = []
    fetch_from = apply_from = None
    for msg, t in cyc.log_records(log):
        if msg.startswith("from [") and "/deltas/" in msg:
            fetch_from, apply_from = t, None
        elif (fetch_from is not None and msg.startswith("verify file [") and
              "/deltas/" in msg and "] hash is [" in msg):
            download += t - fetch_from
            fetch_from, apply_from = None, t
        elif apply_from is not None and msg.startswith("file [") and " delta of " in msg:
            making += t - apply_from
            per_delta.append((msg, apply_from, t))
            apply_from = None
        elif msg.startswith("delta for ["):
            fetch_from = apply_from = None
    a = first_record(log, "trying to download for the 1th time start")
    b = first_record(log, "download file complete.")
    c = first_record(log, "extract zip file complete.")
    if a is not None and b is not None:
        download += b - a
    if b is not None and c is not None:
        making += c - b
    return {"download": download, "making": making,
            "rest": max(0.0, fig["wall"] - download - making), "per_delta": per_delta}


def peak_in(samples, a, b):
    inside = [s for s in samples if a <= s[0] <= b]
    if not inside:
        return None, None
    return max(s[1] for s in inside), max(s[2] for s in inside)


def one_cycle(args, s, mode, host):
    out = os.path.join(s["work"], "out-" + mode)
    inst = Install(args, s, mode)
    inst.reset()
    ng_work = os.path.join(inst.run_dir, "serve")
    os.makedirs(ng_work)
    nginx = RateNginx(args.nginx_template, out, ng_work, args.rate)
    try:
        point_at(out, s["product"], nginx.base)
        cyc.settle()
        fig = inst.run(host, nginx.base, "updater-cycle.out")
        time.sleep(0.3)  # nginx writes its log line as a response ends
        requests = nginx.requests()
    finally:
        cyc.stop(nginx.proc)
        nginx.log.close()
    inst.check(fig["log"])
    fig["wire"] = wire(requests)
    fig["split"] = split_cycle(fig, mode == "deltas")
    fig["peak_rss_kib"] = max((x[1] for x in fig["samples"]), default=0)
    fig["peak_anon_kib"] = max((x[2] for x in fig["samples"]), default=0)
    fig["deltas_used"] = {}
    for msg, _ in cyc.log_records(fig["log"]):
        if msg.startswith("file [") and " delta of " in msg:
            fmt = msg.split(" made by a ", 1)[1].split(" ", 1)[0]
            fig["deltas_used"][fmt] = fig["deltas_used"].get(fmt, 0) + 1
    fig["delta_warnings"] = [m for m, _ in cyc.log_records(fig["log"])
                             if m.startswith("delta for [")]
    if mode == "deltas" and fig["split"]["per_delta"]:
        # The largest delta's application: from its digests' record to its "made by" record.
        largest = max(fig["split"]["per_delta"], key=lambda x: int(x[0].rsplit(" of ", 1)[1]
                                                                   .split()[0]))
        rss, anon = peak_in(fig["samples"], largest[1], largest[2])
        fig["largest_apply"] = {"msg": largest[0], "seconds": largest[2] - largest[1],
                                "peak_rss_kib": rss, "peak_anon_kib": anon,
                                "samples": len([x for x in fig["samples"]
                                                if largest[1] <= x[0] <= largest[2]])}
    del fig["samples"]
    return fig


def cuts(args, s, host, package_fig):
    """For the largest package of the package cycle: one cut at each share, then the cycle again."""
    with open(os.path.join(s["work"], "out-packages", s["product"], NEW_VERSION,
                           "manifest.json")) as f:
        entries = manifest_files(json.load(f))
    largest = max(entries, key=lambda e: int(e.get("zipsize", 0)))
    url = largest["zipurl"]
    size = int(largest["zipsize"])
    name = url.rsplit("/", 1)[1]
    out = os.path.join(s["work"], "out-packages")
    results = []
    for share in CUTS:
        inst = Install(args, s, "cut")
        inst.reset()
        ng_work = os.path.join(inst.run_dir, "serve")
        os.makedirs(ng_work)
        nginx = RateNginx(args.nginx_template, out, ng_work, args.rate)
        try:
            point_at(out, s["product"], nginx.base)
            first = inst.run(host, nginx.base, "updater-cut.out",
                             cut=(name, int(size * share), nginx.port))
            if "cut_at" not in first:
                raise cyc.BenchError("%s: the cycle ended before %s reached %d %%" %
                                     (s["name"], name, share * 100))
            part = find_part(inst.tmp, name)
            kept = os.path.getsize(part) if part else 0
            second = inst.run(host, nginx.base, "updater-after-cut.out")
            time.sleep(0.3)
            requests = nginx.requests()
        finally:
            cyc.stop(nginx.proc)
            nginx.log.close()
        inst.check(second["log"])
        mine = [r for r in requests if r["path"].endswith("/" + name)]
        sent = sum(r["body"] for r in mine)
        continued = [m for m, _ in cyc.log_records(second["log"])
                     if m.startswith("the file [") and "continues from byte" in m]
        resumed = [r for r in mine if r["range"].startswith("bytes=")]
        start_at = int(resumed[0]["range"][6:].split("-")[0]) if resumed else 0
        # What the killed updater had read of the first response: nginx's count less what lay
        # in the socket queues at the kill. The queues' two ends may count a segment in flight
        # twice, so this can come out a little low (even below the part kept): then the part
        # kept is the better bound.
        received_first = max(kept, mine[0]["body"] - first["in_kernel"]) if mine else kept
        received = received_first + sum(r["body"] for r in mine[1:])
        results.append({"share": share, "cut_at": first["cut_at"], "sent": sent, "kept": kept,
                        "range_start": start_at, "asked_twice": kept - start_at if resumed
                        else kept, "in_kernel": first["in_kernel"],
                        "received_first": received_first, "read_not_kept": received_first - kept,
                        "received_twice": received - size,
                        "refetched": sent - size, "requests": len(mine),
                        "statuses": [r["status"] for r in mine], "continued": continued[:1]})
        say("%s: cut at %d %% (%d of %d bytes): %d bytes sent in %d requests, %d twice, %d of "
            "them in the socket queues at the kill; resumed from %d" %
            (s["name"], share * 100, first["cut_at"], size, sent, len(mine), sent - size,
             first["in_kernel"], start_at))
    return {"name": largest["zipname"] if "zipname" in largest else name, "size": size,
            "cuts": results}


# ---------------------------------------------------------------------------------------------
# Results.

def median(xs):
    return sorted(xs)[len(xs) // 2] if len(xs) % 2 else sum(sorted(xs)[len(xs) // 2 - 1:
                                                                      len(xs) // 2 + 1]) / 2


def mb(n):
    return "%.2f MB" % (n / MB)


def mib(kib):
    return "-" if kib is None else "%.1f MiB" % (kib / 1024)


def secs(x):
    return "%.2f s" % x


def block(args, sets, results, started, finished, load_before, load_after):
    m = cyc.machine()
    lines = ["## Deltas and resumed downloads", ""]
    lines += ["Real releases (`../shared/delta-data`, fetched outside the repository): an old and a "
              "new release of each set, published by `lxu-publish` and served by nginx "
              "(`tools/nginx/lxu-update.conf.in` with `limit_rate %d` per connection, %.0f MB/s, "
              "and a log line of its own), updated by one real `lxupdater` cycle against `lxu-host "
              "--answer now`; every updated installation was compared byte for byte with the new "
              "release." % (args.rate, args.rate / MB), ""]
    lines += ["### Machine and command", "",
              "- %s, %d cores (shared with other builds), %s, Linux %s" %
              (m["cpu"], m["nproc"], m["memory"], m["kernel"]),
              ("- written by `%s` at %s UTC from the figures each set's run kept (its command "
               "and time are given with it)" % (args.command, started)) if args.report_only else
              "- `%s`, %s to %s UTC; load average before %s, after %s" %
              (args.command, started, finished, load_before, load_after),
              "- RelWithDebInfo build; everything run under `nice -n 19`; MB = 10^6 bytes; "
              "lxu-publish with its defaults (`--delta-level 19`, `--bsdiff-max-mb %s`)" %
              ("64" if args.bsdiff_max_mb is None else args.bsdiff_max_mb), ""]
    goals = []
    for name in sets:
        r = results.get(name)
        if r is None:
            continue
        ref = REFERENCE[name]
        pub = r["publish"]
        lines += ["### %s (%s)" % (name, ref["kind"]), ""]
        lines += ["%d files, %d changed or new; measured from %s by `%s` (load average before: "
                  "%s)." % (r["files"], len(r["changed"]), r.get("measured", "?"),
                            r.get("command", "?"), r.get("load_before", "?")), ""]
        lines += ["Publishing new as the second version (lxu-publish; peak resident memory of it "
                  "and the bsdiff runs it waits for):", "",
                  "| | wall | CPU | peak memory | packages/ | deltas/ |", "|---|---|---|---|---|---|"]
        for label, key in (("`--deltas 0` (today)", "packages"), ("`--deltas 1`", "deltas")):
            f = pub[key]
            lines.append("| %s | %s | %s | %s | %s | %s (%d files) |" %
                         (label, secs(f["wall"]), secs(f["cpu"]), mib(f["maxrss_kib"]),
                          mb(f["packages_bytes"]), mb(f["deltas_bytes"]), f["delta_files"]))
        if "chain" in pub:
            c = pub["chain"]
            walls = " + ".join(secs(x["wall"]) for x in c["steps"])
            lines.append("| `--deltas 3`, chain of 4 versions | %s | %s | %s | %s | %s (%d files) |" %
                         (walls, secs(sum(x["cpu"] for x in c["steps"])),
                          mib(max(x["maxrss_kib"] for x in c["steps"])), mb(c["packages_bytes"]),
                          mb(c["deltas_bytes"]), c["delta_files"]))
        lines.append("")
        lines.append("Deltas in the manifest of new (`--deltas 1`): %s." %
                     (", ".join("%d %s" % (v, k) for k, v in sorted(pub["deltas"]
                                                                     ["deltas_in_manifest"].items()))
                      or "none"))
        if "chain" in pub:
            c = pub["chain"]
            lines.append("`--deltas 3`: only two real versions exist, so the two versions in "
                         "between are old with the first %d and %d of the changed files (by path) "
                         "taken from new: each file has at most two contents in the chain, so the "
                         "last version needs the same old→new pairs, most of them made for the "
                         "versions in between and reused; deltas/ holds %d files (%d with "
                         "`--deltas 1`) and the last manifest lists %s." %
                         (c["steps"][0]["taken"], c["steps"][1]["taken"], c["delta_files"],
                          pub["deltas"]["delta_files"],
                          ", ".join("%d %s" % (v, k) for k, v in
                                    sorted(c["deltas_in_manifest"].items())) or "no deltas"))
        lines.append("")
        cd, cp = r.get("cycle_deltas"), r.get("cycle_packages")
        if cd and cp:
            lines += ["One update cycle of each kind, the first of the alternating pairs (bytes "
                      "are response bodies from nginx's log; headers add the figure in brackets; "
                      "the goal is judged on the median of every pair):", "",
                      "| | delta cycle | package cycle (today) | reference: best per file |",
                      "|---|---|---|---|"]
            wd, wp = cd["wire"], cp["wire"]
            lines.append("| bytes on the wire | **%s** (+%s headers) | %s (+%s headers) | %.2f MB |" %
                         (mb(wd["body"]), mb(wd["headers"]), mb(wp["body"]), mb(wp["headers"]),
                          ref["best"]))
            lines.append("| of which manifest / deltas / packages | %s / %s / %s | %s / %s / %s "
                         "| |" % tuple(mb(w["kinds"][k][0]) for w in (wd, wp)
                                       for k in ("manifest", "deltas", "packages")))
            lines.append("| deltas and packages alone (the reference's scope) | %s | %s | %.2f MB |"
                         % (mb(wd["kinds"]["deltas"][0] + wd["kinds"]["packages"][0]),
                            mb(wp["kinds"]["deltas"][0] + wp["kinds"]["packages"][0]),
                            ref["best"]))
            lines.append("| requests (manifest, deltas, packages) | %d (%d, %d, %d) | %d (%d, %d, "
                         "%d) | |" % ((wd["requests"],) + tuple(wd["kinds"][k][1] for k in
                                      ("manifest", "deltas", "packages")) + (wp["requests"],) +
                                     tuple(wp["kinds"][k][1] for k in
                                           ("manifest", "deltas", "packages"))))
            lines.append("| share of today's bytes | %.1f %% | 100 %% | %.1f %% |" %
                         (100.0 * wd["body"] / wp["body"], 100.0 * ref["best"] * MB / wp["body"]))
            lines.append("| files made by deltas | %s | - | |" %
                         (", ".join("%d %s" % (v, k) for k, v in sorted(cd["deltas_used"].items()))
                          or "none"))
            if cd["delta_warnings"]:
                lines.append("| deltas that failed (package fetched) | %d | | |" %
                             len(cd["delta_warnings"]))
            sd, sp = cd["split"], cp["split"]
            lines.append("| download | %s | %s | |" % (secs(sd["download"]), secs(sp["download"])))
            lines.append("| making the files (apply or unpack, with the digest checks) | %s | %s | |"
                         % (secs(sd["making"]), secs(sp["making"])))
            lines.append("| rest (start, host, manifest, copy of current, planning, replacement)"
                         " | %s | %s | |" % (secs(sd["rest"]), secs(sp["rest"])))
            lines.append("| **whole cycle** | **%s** | **%s** | |" % (secs(cd["wall"]),
                                                                  secs(cp["wall"])))
            # nginx's rate clock has whole seconds: each response's first second's worth goes at
            # loopback speed. The same cycle with every byte at the rate, estimated.
            est_d = cd["wall"] - sd["download"] + (wd["kinds"]["deltas"][0] +
                                                   wd["kinds"]["packages"][0]) / args.rate
            est_p = cp["wall"] - sp["download"] + (wp["kinds"]["deltas"][0] +
                                                   wp["kinds"]["packages"][0]) / args.rate
            lines.append("| whole cycle with every delta and package byte at %.0f MB/s (estimate: "
                         "the cycle - its download + bytes ÷ rate) | %s | %s | |" %
                         (args.rate / MB, secs(est_d), secs(est_p)))
            walls_d = r.get("walls_deltas", [cd["wall"]])
            walls_p = r.get("walls_packages", [cp["wall"]])
            if len(walls_d) > 1:
                lines.append("| every cycle (alternating pairs), median | %s; %s | %s; %s | |" %
                             (", ".join(secs(x) for x in walls_d), secs(median(walls_d)),
                              ", ".join(secs(x) for x in walls_p), secs(median(walls_p))))
            lines.append("| peak resident / peak private (RssAnon) memory, sampled every 20 ms | "
                         "%s / %s | %s / %s | |" % (mib(cd["peak_rss_kib"]),
                                                   mib(cd["peak_anon_kib"]),
                                                   mib(cp["peak_rss_kib"]),
                                                   mib(cp["peak_anon_kib"])))
            lines.append("| VmHWM at the end of the cycle | %s | %s | |" %
                         (mib(cd["hwm_kib"]), mib(cp["hwm_kib"])))
            lines.append("")
            la = cd.get("largest_apply")
            if la:
                lines.append("Largest delta applied: %s; from the record of its digests to that "
                             "record %s, %d samples: peak resident %s, peak private (RssAnon) %s."
                             % (la["msg"], secs(la["seconds"]), la["samples"],
                                mib(la["peak_rss_kib"]), mib(la["peak_anon_kib"])))
                lines.append("")
            ok_wire = wd["body"] <= WIRE_GOAL[name] * MB
            payload = wd["kinds"]["deltas"][0] + wd["kinds"]["packages"][0]
            goals.append("%s: bytes on the wire %s, goal ≤ %.2f MB: %s (the manifest %s of it; "
                         "deltas and packages alone %s: %s)" %
                         (name, mb(wd["body"]), WIRE_GOAL[name], cyc.verdict(ok_wire),
                          mb(wd["kinds"]["manifest"][0]), mb(payload),
                          "within" if payload <= WIRE_GOAL[name] * MB else "over"))
            anon = max(x for x in (cd["peak_anon_kib"],) if x is not None)
            goals.append("%s: peak private memory of the delta cycle %s, goal ≤ %d MiB: %s" %
                         (name, mib(anon), PRIVATE_GOAL_MIB, cyc.verdict(anon <= PRIVATE_GOAL_MIB
                                                                         * 1024)))
            md, mp = median(walls_d), median(walls_p)
            goals.append("%s: delta cycle %s vs package cycle %s (%s of %d): %s" %
                         (name, secs(md), secs(mp), "median" if len(walls_d) > 1 else "one",
                          len(walls_d), cyc.verdict(md <= mp)))
        cut = r.get("cuts")
        if cut:
            lines += ["Cuts of the largest package (`%s`, %s): lxupdater killed (SIGKILL) when its "
                      "`.part` reached the share, then a new cycle:" % (cut["name"],
                                                                       mb(cut["size"])), "",
                      "| cut at | part kept | next request from byte | nginx sent twice | "
                      "of it in the socket queues at the kill (ss) | **read twice by the updater**"
                      " | requests (statuses) |",
                      "|---|---|---|---|---|---|---|"]
            for c in cut["cuts"]:
                lines.append("| %d %% | %d | %d | %d | %d | **%d** | %d (%s) |" %
                             (c["share"] * 100, c["kept"], c["range_start"], c["refetched"],
                              c["in_kernel"], c["received_twice"],
                              c["requests"], ", ".join(str(x) for x in c["statuses"])))
                goals.append("%s: bytes read twice by the updater after a cut at %d %%: %d, goal "
                             "≤ %d: %s (nginx sent %d twice: the rest lay in the socket queues)" %
                             (name, c["share"] * 100, c["received_twice"], REFETCH_GOAL,
                              cyc.verdict(c["received_twice"] <= REFETCH_GOAL), c["refetched"]))
            lines.append("")
    lines += ["### Goals", ""] + ["- " + g for g in goals] + [""]
    lines += ["### How to read them", "",
              "- Bytes on the wire: the body bytes nginx sent (`$body_bytes_sent`) for every "
              "request of the cycle: the update query (manifest; no signature, unsigned build), "
              "deltas and packages.",
              "- The rate: nginx's `limit_rate` counts in whole seconds and grants a second's "
              "worth at the start of each response, so a response smaller than the rate goes at "
              "loopback speed and only larger ones are held to it; this favours many medium "
              "packages over a few deltas, hence the estimate row.",
              "- Times from the updater's own log records. Download: for each delta, its "
              "\"from [...]\" record to the record of its digests (\"verify file [.../deltas/...] "
              "hash is\"); for packages, \"trying to download for the 1th time start\" to "
              "\"download file complete.\" (each with its checks). Making the files: for a delta, "
              "from that record to its \"file [...] made by a ... delta\" record (map the old "
              "file, check it again, apply, check the made file's digests: nothing is logged "
              "between applying and checking, so they are one figure); for packages, \"download "
              "file complete.\" to \"extract zip file complete.\" (unpack and check). Rest: the "
              "cycle's wall time (to \"update execute end...\") minus both.",
              "- Memory: VmRSS and RssAnon of lxupdater from /proc every 20 ms; RssAnon is the "
              "private (anonymous) memory, the mapped old file and the page cache not counted. "
              "VmHWM includes the mapped old file's resident pages.",
              "- Cuts: at the share, lxupdater is stopped (SIGSTOP), the kernel's queues of the "
              "loopback connection are read with `ss` (Recv-Q of the updater's socket, Send-Q of "
              "nginx's), then it is killed (SIGKILL). nginx counts as sent what it wrote into its "
              "socket; with a second's worth of bytes granted at once (nginx's rate clock has "
              "whole seconds) and loopback buffers that grow to tens of MB, much of that lies "
              "unread in the queues when the process dies, and no client can keep it. Read twice "
              "by the updater = (nginx's count for the cut response minus those queued bytes, at "
              "least the part kept) + the bytes of the resumed response - the package's size; "
              "the two ends of the queues may count a segment in flight twice, so it is exact "
              "to a sendfile piece (16 KiB) or so. The next request's first byte equal to the "
              "part kept means the updater asked again for none of the bytes it had stored."]
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--data-sets", required=True, help="folder holding <set>/{old,new}")
    ap.add_argument("--work", required=True, help="where publications and runs are kept")
    ap.add_argument("--results", required=True)
    ap.add_argument("--command", required=True)
    ap.add_argument("--nginx-template", required=True)
    ap.add_argument("--sets", default="libreoffice,openjdk,firefox")
    ap.add_argument("--rate", type=int, default=20 * MB, help="bytes per second per connection")
    ap.add_argument("--n3", action="store_true", help="also publish a chain with --deltas 3")
    ap.add_argument("--bsdiff-max-mb", type=int,
                    help="passed to lxu-publish (its default when not given); the set's "
                    "publications and runs then lie in <work>/<set>-bsdiff<N>")
    ap.add_argument("--pairs", type=int, default=1, help="package and delta cycles, alternating")
    ap.add_argument("--no-cuts", action="store_true")
    ap.add_argument("--republish", action="store_true")
    ap.add_argument("--publish-only", action="store_true")
    ap.add_argument("--report-only", action="store_true",
                    help="only rewrite the block from the figures earlier runs kept")
    ap.add_argument("--cycle-timeout", type=int, default=900)
    args = ap.parse_args()
    args.publish = os.path.join(args.build, "tools", "publish", "lxu-publish")
    args.updater = os.path.join(args.build, "src", "main", "lxupdater")
    args.host = os.path.join(args.build, "tools", "host", "lxu-host")
    started = datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M")
    load_before = cyc.load_average()
    names = [] if args.report_only else [n for n in args.sets.split(",") if n]
    sets = []
    for n in names:
        if n not in REFERENCE:
            raise cyc.BenchError("unknown data set %s" % n)
        base = os.path.join(args.data_sets, n)
        for side in ("old", "new"):
            if not os.path.isfile(os.path.join(base, side, ".complete")):
                raise cyc.BenchError("%s/%s is not complete: run /work/shared/delta-data/fetch.sh"
                                     % (base, side))
        work = os.path.join(args.work, n if args.bsdiff_max_mb is None
                            else "%s-bsdiff%d" % (n, args.bsdiff_max_mb))
        os.makedirs(work, exist_ok=True)
        sets.append({"name": n, "old": os.path.join(base, "old"), "new": os.path.join(base, "new"),
                     "work": work, "product": "lxu-delta-bench-" + n})
    results = {}
    for s in sets:
        s["changed"] = changed_files(s["old"], s["new"])
        r = {"changed": s["changed"], "files": len(release_files(s["new"])),
             "measured": datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M UTC"),
             "command": args.command, "load_before": load_before}
        r["publish"] = publish_set(args, s)
        if args.publish_only:
            # The cycles an earlier run measured stay; only the publisher's figures change.
            try:
                with open(os.path.join(s["work"], "results.json")) as f:
                    earlier = json.load(f)
                earlier["publish"] = r["publish"]
                r = earlier
            except (OSError, ValueError):
                pass
        results[s["name"]] = r
        with open(os.path.join(s["work"], "results.json"), "w") as f:
            json.dump(r, f, indent=1)
    if not args.publish_only:
        host_work = os.path.join(args.work, "host")
        os.makedirs(host_work, exist_ok=True)
        host = cyc.Host(args.host, OLD_VERSION, host_work, "delta")
        try:
            for s in sets:
                r = results[s["name"]]
                # Alternating, so that a change of the machine's load falls on both kinds; the
                # figures shown are those of the first pair, the walls of every pair are kept.
                for i in range(args.pairs):
                    for mode in ("packages", "deltas"):
                        say("%s: the %s cycle (%d of %d)" % (s["name"], mode, i + 1, args.pairs))
                        fig = one_cycle(args, s, mode, host)
                        say("%s: %s cycle %.2f s, %d bytes in %d requests, peak private %d KiB" %
                            (s["name"], mode, fig["wall"], fig["wire"]["body"],
                             fig["wire"]["requests"], fig["peak_anon_kib"]))
                        with open(os.path.join(s["work"], "cycle-%s-%d.log" % (mode, i + 1)),
                                  "w") as f:
                            f.write(fig["log"])
                        del fig["log"]
                        r.setdefault("walls_" + mode, []).append(fig["wall"])
                        if i == 0:
                            r["cycle_" + mode] = fig
                if not args.no_cuts:
                    r["cuts"] = cuts(args, s, host, r["cycle_packages"])
                with open(os.path.join(s["work"], "results.json"), "w") as f:
                    json.dump(r, f, indent=1)
        finally:
            host.close()
    finished = datetime.datetime.utcnow().strftime("%H:%M")
    # Sets measured by an earlier run (another --sets) keep their figures in the block.
    for n in REFERENCE:
        if n in results:
            continue
        work = os.path.join(args.work, n if args.bsdiff_max_mb is None
                            else "%s-bsdiff%d" % (n, args.bsdiff_max_mb))
        try:
            with open(os.path.join(work, "results.json")) as f:
                earlier = json.load(f)
        except (OSError, ValueError):
            continue
        if "cycle_deltas" in earlier:
            results[n] = earlier
    shown = [n for n in REFERENCE if n in results]
    text = block(args, shown, results, started, finished, load_before, cyc.load_average())
    if args.publish_only:
        print(text)
    else:
        cyc.write_block(args.results, text, BEGIN_MARK, END_MARK)
        say("figures written to %s" % args.results)


if __name__ == "__main__":
    status = 0

    def on_signal(signum, _frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_signal)
    try:
        main()
    except (cyc.BenchError, subprocess.CalledProcessError, KeyboardInterrupt) as e:
        print("bench-delta: FAILED: %s" % e, file=sys.stderr)
        status = 1
    finally:
        cyc.stop_all()
    sys.exit(status)
