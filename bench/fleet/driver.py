#!/usr/bin/env python3
"""Fleet benchmark: what the update server sees of many idle installations, driven by
scripts/bench-fleet.sh.

A product of 2,857 small files is published signed as 1.0.0.1 and served by nginx (the project's
recipe, with an access log of bytes and times) on 127.0.0.1. N real lxupdater processes, each with
an install root of its own at 1.0.0.1 and a product name of its own (app-data lies under the user's
home and is named after the product, so the name is what keeps their logs, records and plans
apart), all supervised by one reference host, run their cycles on lxupdater's own three-minute
schedule: the cycle at start and two scheduled ones are measured idle. Then 1.0.0.2 (a few files
changed) is published while they idle and the next cycle is measured as a release event; every
installation must end on 1.0.0.2.

Measured from nginx's access log and /proc: requests and bytes (sent and received) per idle
cycle, per installation and per installation-day (480 cycles), nginx's CPU time, the latency of the
update query ($request_time, p50/p99), and for the release cycle the peak request rate per second
and its bytes. Written as the "before" or "after" column (--column) of the table between
"<!-- begin fleet -->" and "<!-- end fleet -->" in bench/RESULTS.md; the other column's figures,
kept in the block itself, are left as they were.

Every process it starts shares the driver's process group (scripts/bench-fleet.sh makes it one of
its own) and is stopped on every way out. Exit status: 0 when the figures are written; 1 when
something cannot run or an installation does not end on 1.0.0.2.
"""

import argparse
import datetime
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cycle"))
import driver as cyc  # noqa: E402  (the whole-cycle benchmark's helpers)

OLD_VERSION = "1.0.0.1"
NEW_VERSION = "1.0.0.2"
FILES = 2857
TOTAL_BYTES = 24 * cyc.MIB
CHANGED_FILES = 12
DATA_FORMAT = 1  # bump when the generated data changes
PERIOD_SECONDS = 180  # lxupdater's schedule, "@every 3m"
CYCLES_PER_DAY = 24 * 3600 // PERIOD_SECONDS
IDLE_CYCLES = 3

BEGIN_MARK = "<!-- begin fleet -->"
END_MARK = "<!-- end fleet -->"
FIGURES_PREFIX = "<!-- fleet figures: "
COLUMNS = ("before", "after")


def say(text):
    print("bench-fleet: " + text, flush=True)


# ---------------------------------------------------------------------------------------------
# The product: 2,857 small files, and the same with a few changed.

def generate(folder):
    stamp = os.path.join(folder, "stamp.json")
    want = {"format": DATA_FORMAT, "files": FILES, "bytes": TOTAL_BYTES, "changed": CHANGED_FILES}
    try:
        with open(stamp) as f:
            if json.load(f) == want:
                with open(os.path.join(folder, "changed.json")) as g:
                    return json.load(g)
    except (OSError, ValueError):
        pass
    say("generating the product (%d files) in %s" % (FILES, folder))
    shutil.rmtree(folder, ignore_errors=True)
    rng = random.Random(2857)
    sizes = cyc.file_sizes(rng, FILES, TOTAL_BYTES)
    kinds = ["random", "text", "sparse"]
    folders = ["program", "program/resource", "program/wizards", "share/config", "share/gallery",
               "share/template/common", "share/extensions/dict", "share/fonts", "help/en",
               "presets/basic", "readmes", "sdk/include", "sdk/idl", "ure/lib"]
    changed = set(rng.sample(range(FILES), CHANGED_FILES))
    changed_paths = []
    for i, size in enumerate(sizes):
        kind = kinds[i % 3]
        rel = os.path.join(folders[i % len(folders)], "part-%04d.%s" %
                           (i, "bin" if kind == "random" else "txt"))
        data = cyc.content(random.Random(7 * FILES + i), size, kind)
        cyc.write_file(os.path.join(folder, "old", rel), data)
        if i in changed:
            nrng = random.Random(9 * FILES + i)
            data = cyc.content(nrng, max(1, int(size * nrng.uniform(0.9, 1.1))), kind)
            changed_paths.append(rel)
        cyc.write_file(os.path.join(folder, "new", rel), data)
    changed_paths.sort()
    with open(os.path.join(folder, "changed.json"), "w") as f:
        json.dump(changed_paths, f)
    with open(stamp, "w") as f:
        json.dump(want, f)
    return changed_paths


def product_name(i):
    return "lxu-fleet-%03d" % i


def publish(args, out, base, version, release, count):
    """Publishes `release` as `version` of every product. Each installation has a product of its
    own, so each gets its own signed manifest; the packages (named after their content) of the
    first product are hard-linked into the others first, so that lxu-publish reuses them instead of
    zipping the same 2,857 files N times."""
    t0 = time.monotonic()
    first = os.path.join(out, product_name(0), "packages")
    for i in range(count):
        product = product_name(i)
        if i > 0 and os.path.isdir(first):
            mine = os.path.join(out, product, "packages")
            os.makedirs(mine, exist_ok=True)
            for name in os.listdir(first):
                target = os.path.join(mine, name)
                if not os.path.exists(target):
                    os.link(os.path.join(first, name), target)
        cyc.run([args.publish, "--product", product, "--version", version, "--release", release,
                 "--out", out, "--base-url", base, "--signing-key", args.signing_key, "--quiet"],
                stdout=subprocess.DEVNULL, timeout=300)
    return time.monotonic() - t0


def copy_served(src, dst):
    """A copy of the served folder to publish the next version into: files hard-linked, except
    the manifests, signatures and their compressed copies, which lxu-publish replaces."""
    shutil.rmtree(dst, ignore_errors=True)
    cyc.run(["cp", "-al", src, dst])
    for dirpath, _, names in os.walk(dst):
        for n in names:
            if n.endswith((".json", ".sig", ".gz", ".zst")):
                p = os.path.join(dirpath, n)
                shutil.copyfile(p, p + ".copy")
                os.replace(p + ".copy", p)


def release_products(nxt, out, count, trash):
    """Puts each product's folder of `nxt` in place of the served one: two renames each."""
    os.makedirs(trash, exist_ok=True)
    for i in range(count):
        product = product_name(i)
        os.rename(os.path.join(out, product), os.path.join(trash, product))
        os.rename(os.path.join(nxt, product), os.path.join(out, product))


# ---------------------------------------------------------------------------------------------
# nginx: the recipe as it is, with a log line per request of what the server sees.

LOG_FORMAT = ("    log_format fleet '$msec $request_time $status $request_length $bytes_sent "
              "$connection $connection_requests \"$request\"';\n")


class FleetNginx:
    def __init__(self, template, root, work, port):
        with open(template) as f:
            conf = f.read()
        if "    access_log access.log;\n" not in conf:
            raise cyc.BenchError("the nginx recipe has no \"access_log access.log;\" line")
        conf = conf.replace("    access_log access.log;\n",
                            LOG_FORMAT + "    access_log access.log fleet;\n")
        # The manifests name the server's address, so the port is chosen before publishing.
        self.port = port
        self.base = "http://127.0.0.1:%d" % port
        prefix = os.path.join(work, "nginx")
        shutil.rmtree(prefix, ignore_errors=True)
        os.makedirs(prefix)
        with open(os.path.join(prefix, "nginx.conf"), "w") as f:
            f.write(conf.replace("@LXU_PORT@", str(port)).replace("@LXU_ROOT@", root))
        self.log = open(os.path.join(work, "nginx.log"), "w")
        self.proc = cyc.start(["nginx", "-p", prefix, "-c", "nginx.conf", "-g", "daemon off;"],
                              stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        cyc.wait_port(port, 20, self.proc)
        self.access = os.path.join(prefix, "access.log")
        self.error_log = os.path.join(prefix, "error.log")

    def pids(self):
        """The master and its workers."""
        out = [self.proc.pid]
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == self.proc.pid:
                out.append(int(entry))
        return out

    def cpu_seconds(self):
        return sum(cyc.proc_cpu_seconds(pid) for pid in self.pids())

    def requests(self):
        out = []
        with open(self.access) as f:
            for line in f:
                head, _, rest = line.partition(' "')
                msec, took, status, received, sent, conn, conn_requests = head.split()
                request = rest.rsplit('"', 1)[0]
                parts = request.split()
                path = parts[1] if len(parts) > 1 else request
                out.append({"end": float(msec), "took": float(took), "status": int(status),
                            "received": int(received), "sent": int(sent), "conn": int(conn),
                            "conn_requests": int(conn_requests), "path": path})
        return out


def request_kind(path):
    p = path.split("?")[0]
    if p == "/update":
        return "query"
    if p == "/update.sig":
        return "signature"
    if "/packages/" in p:
        return "package"
    if "/deltas/" in p:
        return "delta"
    return "other"


# ---------------------------------------------------------------------------------------------
# The fleet.

class Installation:
    def __init__(self, args, index, run_dir):
        self.index = index
        self.product = product_name(index)
        self.root = os.path.join(run_dir, "fleet", "%03d" % index)
        self.out_path = os.path.join(self.root, "updater.out")
        self.proc = None
        self.reader = None
        self.begins = []
        self.ends = []
        self.completed = 0
        self.asked = []
        self.verified = []
        self.failures = []
        self.pending = b""

    def prepare(self, args, master):
        shutil.rmtree(self.root, ignore_errors=True)
        os.makedirs(os.path.join(self.root, "tmp"))
        # One binary and one installed tree for all, hard-linked: lxupdater replaces files by
        # renaming, so no installation writes into another's files.
        os.link(args.stamped, os.path.join(self.root, "lxupdater"))
        cyc.run(["cp", "-al", master, os.path.join(self.root, "current")])
        appdata = cyc.app_data(self.product)
        shutil.rmtree(appdata, ignore_errors=True)

    def start(self, args, base, host_port):
        env = dict(os.environ, TMPDIR=os.path.join(self.root, "tmp"))
        out = open(self.out_path, "wb")
        self.reader = open(self.out_path, "rb")
        try:
            self.proc = cyc.start([os.path.join(self.root, "lxupdater"), "-product", self.product,
                                   "-url", base + "/update", "-startup", "lxu-host",
                                   "-ipc-protocol", "0", "-ipc-contract", str(host_port),
                                   "-save-count", "2"],
                                  stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                  env=env, cwd=self.root)
        finally:
            out.close()

    def poll(self):
        """Reads the records written since the last call."""
        self.pending += self.reader.read()
        *lines, self.pending = self.pending.split(b"\n")
        for line in lines:
            if not line.startswith(b"{"):
                continue
            try:
                record = json.loads(line)
            except ValueError:
                continue
            msg = record.get("msg", "")
            t = datetime.datetime.fromisoformat(record["time"]).timestamp()
            if msg == "update execute begin...":
                self.begins.append(t)
            elif msg == "update execute end...":
                self.ends.append(t)
            elif msg.startswith("update request mac is"):
                self.asked.append(t)
            elif msg.startswith("release signature verified"):
                self.verified.append(t)
            elif msg.startswith("update complete,notify client."):
                self.completed += 1
            for bad in ("remote file download fail.", "extractor response fail.",
                        "local file replace fail.", "can update error", "release refused"):
                if msg.startswith(bad):
                    self.failures.append(msg[:200])



def stop_fleet(fleet, grace=10.0):
    """SIGTERM to every lxupdater at once, SIGKILL to those still running after `grace`."""
    procs = [inst.proc for inst in fleet if inst.proc is not None]
    for proc in procs:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
    deadline = time.monotonic() + grace
    for proc in procs:
        try:
            proc.wait(timeout=max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=10)
        if proc in cyc._children:
            cyc._children.remove(proc)
    for inst in fleet:
        if inst.reader is not None:
            inst.reader.close()


def wait_cycles(fleet, count, seconds, what):
    """Waits until every installation has closed `count` cycles; fails on a process that ended."""
    deadline = time.monotonic() + seconds
    while True:
        for inst in fleet:
            inst.poll()
            if inst.proc.poll() is not None:
                raise cyc.BenchError("%s: lxupdater ended with status %d during %s" %
                                     (inst.product, inst.proc.returncode, what))
            if inst.failures:
                raise cyc.BenchError("%s logged \"%s\" during %s" % (inst.product,
                                                                    inst.failures[0], what))
        behind = [inst for inst in fleet if len(inst.ends) < count]
        if not behind:
            return time.time()
        if time.monotonic() > deadline:
            raise cyc.BenchError("%d of %d installations had not closed cycle %d after %d s (%s)" %
                                 (len(behind), len(fleet), count, seconds, what))
        time.sleep(0.5)


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, int(round(share * len(ordered))) - 1))]


def summarize(requests, cpu):
    kinds = {}
    statuses = {}
    for r in requests:
        k = kinds.setdefault(request_kind(r["path"]), [0, 0, 0])
        k[0] += 1
        k[1] += r["sent"]
        k[2] += r["received"]
        statuses[str(r["status"])] = statuses.get(str(r["status"]), 0) + 1
    return {"requests": len(requests), "sent": sum(r["sent"] for r in requests),
            "received": sum(r["received"] for r in requests), "cpu": cpu, "kinds": kinds,
            "statuses": statuses,
            "connections": len({r["conn"] for r in requests})}


def measure(args):
    changed = generate(os.path.join(args.data, "product"))
    old = os.path.join(args.data, "product", "old")
    new = os.path.join(args.data, "product", "new")
    run_dir = os.path.join(args.data, "run")
    shutil.rmtree(run_dir, ignore_errors=True)
    os.makedirs(run_dir)
    out = os.path.join(run_dir, "out")
    os.makedirs(out)

    port = cyc.free_port()
    base = "http://127.0.0.1:%d" % port
    say("publishing %s signed for %d products" % (OLD_VERSION, args.count))
    publish_old = publish(args, out, base, OLD_VERSION, old, args.count)
    latest = os.path.join(out, product_name(0), "latest.json")
    query_bytes = os.path.getsize(latest)
    sig_bytes = os.path.getsize(latest + ".sig")

    # The new version is published beside the served folder before the fleet starts, and put in
    # place product by product with two renames each at the release: publishing 200 signed
    # manifests (each also compressed) takes longer than the gap between two cycles.
    nxt = out + "-next"
    copy_served(out, nxt)
    say("publishing %s signed for %d products beside the served folder" % (NEW_VERSION, args.count))
    publish_new = publish(args, nxt, base, NEW_VERSION, new, args.count)

    say("preparing %d installations" % args.count)
    fleet = [Installation(args, i, run_dir) for i in range(args.count)]
    for inst in fleet:
        inst.prepare(args, old)

    nginx = FleetNginx(args.nginx_template, out, run_dir, port)
    host = cyc.Host(args.host, OLD_VERSION, run_dir, "fleet")
    try:
        cpu = [nginx.cpu_seconds()]
        started = time.time()
        say("starting %d lxupdater processes" % args.count)
        for inst in fleet:
            inst.start(args, base, host.port)
        cycle_ends = []
        for k in range(IDLE_CYCLES):
            limit = 120 if k == 0 else PERIOD_SECONDS + 120
            cycle_ends.append(wait_cycles(fleet, k + 1, limit, "idle cycle %d" % (k + 1)))
            cpu.append(nginx.cpu_seconds())
            say("idle cycle %d closed by all %d installations" % (k + 1, args.count))

        say("releasing %s (%d files changed) while they idle" % (NEW_VERSION, len(changed)))
        published_at = time.time()
        release_products(nxt, out, args.count, os.path.join(run_dir, "replaced"))
        published_done = time.time()
        early = [inst.product for inst in fleet if len(inst.begins) > IDLE_CYCLES and
                 inst.begins[IDLE_CYCLES] < published_done]
        if early:
            raise cyc.BenchError("%d installations began their next cycle before %s was "
                                 "released for all (putting it in place took %.1f s)" %
                                 (len(early), NEW_VERSION, published_done - published_at))
        cycle_ends.append(wait_cycles(fleet, IDLE_CYCLES + 1, PERIOD_SECONDS + 300,
                                      "the release cycle"))
        cpu.append(nginx.cpu_seconds())
        say("release cycle closed by all %d installations" % args.count)
        host_log_lines = sum(1 for _ in open(host.log.name, "rb"))
    finally:
        stop_fleet(fleet)
        host.close()
        time.sleep(0.5)  # nginx writes a log line as a response ends
        cyc.stop(nginx.proc)
        nginx.log.close()

    requests = nginx.requests()
    with open(nginx.error_log) as f:
        nginx_errors = [line.strip() for line in f if "[error]" in line or "[alert]" in line or
                        "[crit]" in line]

    # Cycle windows from the installations' own records: cycle k of the fleet runs from the first
    # installation's begin to the last one's end.
    windows = []
    for k in range(IDLE_CYCLES + 1):
        windows.append((min(inst.begins[k] for inst in fleet) - 1.0,
                        max(inst.ends[k] for inst in fleet) + 1.0))
    per_cycle = [[] for _ in windows]
    outside = []
    for r in requests:
        for k, (a, b) in enumerate(windows):
            if a <= r["end"] <= b:
                per_cycle[k].append(r)
                break
        else:
            outside.append(r)

    idle = [summarize(per_cycle[k], cpu[k + 1] - cpu[k]) for k in range(IDLE_CYCLES)]
    # The steady state is the scheduled cycles; the one at start is shown apart, since a cycle
    # may know more after one before it in the same process.
    query_times = [r["took"] for k in range(1, IDLE_CYCLES) for r in per_cycle[k]
                   if request_kind(r["path"]) == "query"]
    if not query_times:
        raise cyc.BenchError("no update query in nginx's log during the scheduled idle cycles")

    # The same cycles as the installations see them, from their own records: the whole cycle, and
    # the query with its signature fetched and checked.
    cycle_times = [inst.ends[k] - inst.begins[k] for k in range(1, IDLE_CYCLES) for inst in fleet]
    query_phase = [inst.verified[k] - inst.asked[k] for k in range(1, IDLE_CYCLES) for inst in fleet
                   if len(inst.verified) > k and len(inst.asked) > k]

    rel = per_cycle[IDLE_CYCLES]
    release = summarize(rel, cpu[IDLE_CYCLES + 1] - cpu[IDLE_CYCLES])
    by_second = {}
    for r in rel:
        s = by_second.setdefault(int(r["end"]), [0, 0])
        s[0] += 1
        s[1] += r["sent"] + r["received"]
    release["peak_rate"] = max(v[0] for v in by_second.values()) if by_second else 0
    release["peak_bytes_per_s"] = max(v[1] for v in by_second.values()) if by_second else 0
    release["span"] = (max(r["end"] for r in rel) - min(r["end"] - r["took"] for r in rel)
                       if rel else 0.0)
    release["cycle_span"] = windows[IDLE_CYCLES][1] - windows[IDLE_CYCLES][0] - 2.0
    release["client_cycle"] = [percentile([i.ends[IDLE_CYCLES] - i.begins[IDLE_CYCLES]
                                           for i in fleet], share) for share in (0.5, 0.99)]
    release_query_times = [r["took"] for r in rel if request_kind(r["path"]) == "query"]
    release["query_p50"] = percentile(release_query_times, 0.5) if release_query_times else None
    release["query_p99"] = percentile(release_query_times, 0.99) if release_query_times else None

    # Every installation on 1.0.0.2: each changed file equal to the new release, the whole tree of
    # the first and the last.
    on_new = 0
    for inst in fleet:
        live = os.path.join(inst.root, "current")
        if all(cyc.same_bytes(os.path.join(new, c), os.path.join(live, c)) for c in changed):
            on_new += 1
    for inst in (fleet[0], fleet[-1]):
        cyc.check_installed(new, os.path.join(inst.root, "current"), inst.product)
    # The installed trees were hard links of the data's old release: no installation may have
    # written through them.
    written = [c for c in changed if cyc.same_bytes(os.path.join(old, c), os.path.join(new, c))]
    if written:
        raise cyc.BenchError("the shared old release was written through a hard link: %s" %
                             written[:3])
    completed = sum(1 for inst in fleet if inst.completed >= 1)
    if on_new != len(fleet):
        raise cyc.BenchError("%d of %d installations ended on %s" % (on_new, len(fleet),
                                                                   NEW_VERSION))

    # Several GB of copies and logs by now: nothing of the fleet is kept but the figures.
    shutil.rmtree(os.path.join(run_dir, "fleet"), ignore_errors=True)
    for inst in fleet:
        shutil.rmtree(cyc.app_data(inst.product), ignore_errors=True)

    spreads = [max(inst.begins[k] for inst in fleet) - min(inst.begins[k] for inst in fleet)
               for k in range(IDLE_CYCLES + 1)]
    return {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M"),
        "command": args.command,
        "machine": cyc.machine(),
        "cpus": ",".join(str(c) for c in sorted(os.sched_getaffinity(0))),
        "load": cyc.load_average(),
        "installations": len(fleet),
        "files": FILES,
        "product_bytes": cyc.tree_bytes(old),
        "changed": len(changed),
        "query_bytes": query_bytes,
        "sig_bytes": sig_bytes,
        "publish_old": publish_old,
        "publish_new": publish_new,
        "published_after_cycle": published_at - cycle_ends[IDLE_CYCLES - 1],
        "idle": idle,
        "query_p50": percentile(query_times, 0.5),
        "query_p99": percentile(query_times, 0.99),
        "query_max": max(query_times),
        "queries": len(query_times),
        "client_cycle": [percentile(cycle_times, 0.5), percentile(cycle_times, 0.99)],
        "client_query": ([percentile(query_phase, 0.5), percentile(query_phase, 0.99)]
                         if query_phase else None),
        "release": release,
        "on_new": on_new,
        "completed": completed,
        "outside": len(outside),
        "nginx_errors": nginx_errors[:5],
        "nginx_error_count": len(nginx_errors),
        "begin_spread": spreads,
        "cycle_gaps": [b - a for a, b in zip(cycle_ends, cycle_ends[1:])],
        "host_log_lines": host_log_lines,
        "wall": time.time() - started,
    }


# ---------------------------------------------------------------------------------------------
# RESULTS.md: one block, two columns; the figures of both are kept inside the block.

def read_columns(path):
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        return {}
    a = text.find(BEGIN_MARK)
    b = text.find(END_MARK, a + 1) if a >= 0 else -1
    if a < 0 or b < 0:
        return {}
    block = text[a:b]
    at = block.find(FIGURES_PREFIX)
    if at < 0:
        return {}
    end = block.find(" -->", at)
    try:
        return json.loads(block[at + len(FIGURES_PREFIX):end])
    except ValueError:
        return {}


def mean(values):
    return sum(values) / len(values)


def fmt_bytes(n):
    for unit, size in (("TB", 1e12), ("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if abs(n) >= size:
            return "%.2f %s" % (n / size, unit)
    return "%d B" % n


def fmt_count(n):
    return "{:,.0f}".format(n) if abs(n) >= 100 or n == int(n) else "%.2f" % n


def rows(f):
    """(label, cell) of one column's figures. Idle figures are means of the scheduled idle
    cycles (the second and third); the cycle at start has a row of its own."""
    scheduled = f["idle"][1:]
    start = f["idle"][0]
    n = f["installations"]
    req = mean([c["requests"] for c in scheduled])
    sent = mean([c["sent"] for c in scheduled])
    received = mean([c["received"] for c in scheduled])
    cpu = mean([c["cpu"] for c in scheduled])
    rel = f["release"]
    kinds = {}
    statuses = {}
    for c in scheduled:
        for k, v in c["kinds"].items():
            kinds.setdefault(k, [0, 0])
            kinds[k][0] += v[0]
            kinds[k][1] += v[1]
        for k, v in c["statuses"].items():
            statuses[k] = statuses.get(k, 0) + v
    return [
        ("Run", "%s UTC, CPUs %s" % (f["date"], f["cpus"])),
        ("Installations", "%d" % n),
        ("Manifest of %s (latest.json) / its signature" % OLD_VERSION,
         "%s / %s" % (fmt_bytes(f["query_bytes"]), fmt_bytes(f["sig_bytes"]))),
        ("Scheduled idle cycle, fleet: requests", fmt_count(req)),
        ("Scheduled idle cycle, fleet: bytes sent by the server", fmt_bytes(sent)),
        ("Scheduled idle cycle, fleet: bytes received by the server", fmt_bytes(received)),
        ("Scheduled idle cycle, per installation: requests", "%.2f" % (req / n)),
        ("Scheduled idle cycle, per installation: bytes (sent + received)",
         fmt_bytes((sent + received) / n)),
        ("Per installation-day (%d scheduled idle cycles): requests" % CYCLES_PER_DAY,
         fmt_count(req / n * CYCLES_PER_DAY)),
        ("Per installation-day: bytes (sent + received)",
         fmt_bytes((sent + received) / n * CYCLES_PER_DAY)),
        ("A million installations, one idle day: bytes",
         fmt_bytes((sent + received) / n * CYCLES_PER_DAY * 1e6)),
        ("Idle requests by kind (both scheduled cycles: count, bytes sent)",
         "; ".join("%s %d, %s" % (k, v[0], fmt_bytes(v[1])) for k, v in sorted(kinds.items()))),
        ("Idle responses by status (both scheduled cycles)",
         ", ".join("%s: %d" % (k, v) for k, v in sorted(statuses.items()))),
        ("nginx CPU time per scheduled idle cycle (master + worker)", "%.3f s" % cpu),
        ("nginx CPU time per 1,000 idle update queries",
         "%.3f s" % (cpu * 1000.0 / max(1, kinds.get("query", [0])[0] / len(scheduled)))),
        ("Update query latency ($request_time), scheduled idle cycles: p50 / p99 / max",
         "%.3f / %.3f / %.3f s" % (f["query_p50"], f["query_p99"], f["query_max"])),
        ("As the installations see it (their log records), scheduled idle cycles: the whole "
         "cycle p50 / p99",
         "%.3f / %.3f s" % tuple(f["client_cycle"]) if f.get("client_cycle") else "-"),
        ("... the query, its signature fetched and checked (\"update request\" to \"release "
         "signature verified\") p50 / p99",
         "%.3f / %.3f s" % tuple(f["client_query"]) if f.get("client_query") else "-"),
        ("Idle cycles, each: at start; scheduled; scheduled (requests, bytes sent, nginx CPU)",
         "; ".join("%d, %s, %.3f s" % (c["requests"], fmt_bytes(c["sent"]), c["cpu"])
                   for c in f["idle"])),
        ("Cycle at start, fleet: requests, bytes sent + received",
         "%d, %s" % (start["requests"], fmt_bytes(start["sent"] + start["received"]))),
        ("Release (%s, %d files changed): requests" % (NEW_VERSION, f["changed"]),
         fmt_count(rel["requests"])),
        ("Release: bytes sent / received", "%s / %s" % (fmt_bytes(rel["sent"]),
                                                        fmt_bytes(rel["received"]))),
        ("Release: requests by kind (count, bytes sent)",
         "; ".join("%s %d, %s" % (k, v[0], fmt_bytes(v[1]))
                   for k, v in sorted(rel["kinds"].items()))),
        ("Release: peak requests per second", "%d" % rel["peak_rate"]),
        ("Release: peak bytes per second (sent + received)", fmt_bytes(rel["peak_bytes_per_s"])),
        ("Release: first request to last response", "%.1f s" % rel["span"]),
        ("Release: the cycle as the installations see it, p50 / p99",
         "%.1f / %.1f s" % tuple(rel["client_cycle"]) if rel.get("client_cycle") else "-"),
        ("Release: nginx CPU time", "%.3f s" % rel["cpu"]),
        ("Release: update query latency p50 / p99",
         "%.3f / %.3f s" % (rel["query_p50"], rel["query_p99"])
         if rel["query_p50"] is not None else "-"),
        ("Installations on %s afterwards (changed files checked in each, whole tree in two)" %
         NEW_VERSION, "%d of %d (%d logged \"update complete\")" % (f["on_new"], n,
                                                                     f["completed"])),
        ("nginx errors in its log", "%d" % f["nginx_error_count"]),
    ]


def render(columns):
    lines = []
    add = lines.append
    add("## Fleet: what the update server sees of idle installations")
    add("")
    add("Written by scripts/bench-fleet.sh (`--column before|after`, each run rewrites its own "
        "column and keeps the other's); do not edit by hand.")
    add("")
    for name in COLUMNS:
        f = columns.get(name)
        if f is None:
            continue
        m = f["machine"]
        add("- %s: %s UTC; command: `%s`; CPU: %s; nproc: %s; kernel: %s; memory: %s; run on "
            "CPUs %s (everything: nginx, the host, the fleet, the driver); load average after: "
            "%s; the whole run %.0f s." %
            (name.capitalize(), f["date"], f["command"], m["cpu"], m["nproc"], m["kernel"],
             m["memory"], f["cpus"], f["load"], f["wall"]))
    add("- The product: %s files, %s, published signed with lxu-publish as %s and served by "
        "nginx from tools/nginx/lxu-update.conf.in on 127.0.0.1 (its access log with "
        "`$msec $request_time $status $request_length $bytes_sent` and the request line; "
        "bytes are HTTP bytes, headers included, without TCP/IP overhead)." %
        (fmt_count(FILES), fmt_bytes(next(iter(columns.values()))["product_bytes"]), OLD_VERSION))
    add("- The fleet: N real lxupdater processes (RelWithDebInfo, the release key stamped in with "
        "`lxu-publish stamp`), each with an install root of its own at %s (hard links of one "
        "copy) and a product of its own (`lxu-fleet-NNN`, each published signed with the same "
        "files: app-data is named after the product), all supervised by one lxu-host (tcp, "
        "answers \"install now\"), started together with `-startup`." % OLD_VERSION)
    add("- Cycles: lxupdater's own schedule (every 3 minutes; the period is not settable from "
        "outside the program, and a restarted process would forget whatever one cycle may keep "
        "for the next), so the three idle cycles are the one at start and two scheduled ones, "
        "about 6 minutes. The idle rows are means of the two scheduled cycles, the steady state; "
        "the cycle at start has a row of its own. Cycle k of the fleet is the time from the "
        "first installation's \"update execute begin...\" to the last one's \"update execute "
        "end...\" (+-1 s); a request is counted in the cycle its response ended in. nginx's CPU "
        "time is utime + stime of master and worker from /proc/PID/stat, read when every "
        "installation had closed the cycle. A day is %d cycles." % CYCLES_PER_DAY)
    add("- The release: %s (a few files changed) for every product, after the third idle "
        "cycle (before: published into the served folder while the fleet idled; after: "
        "published beside it before the fleet started, each manifest now also compressed, and "
        "put in place by two renames a product); the next scheduled cycle of each installation "
        "downloads and installs it. All installations were started within a few seconds, so "
        "their cycles fall together: the peak is that of a fleet whose schedules are aligned, "
        "the worst case for the server." % NEW_VERSION)
    add("- The clients and the server share the same two CPUs, so latency includes waiting for "
        "a CPU that a client holds. nginx's $request_time has millisecond resolution and ends "
        "when nginx has handed the last byte to the kernel, which on loopback takes a whole "
        "response of this size into its socket buffers; the rows \"as the installations see it\" "
        "come from each lxupdater's own log records.")
    add("")
    present = [name for name in COLUMNS if name in columns]
    table = {name: rows(columns[name]) for name in present}
    add("| | Before: the whole manifest every cycle | After: conditional (ETag/304) and "
        "compressed |")
    add("|---|---|---|")
    labels = [label for label, _ in table[present[0]]]
    for i, label in enumerate(labels):
        cells = []
        for name in COLUMNS:
            if name in table and i < len(table[name]):
                cells.append(table[name][i][1])
            else:
                cells.append("-")
        add("| %s | %s |" % (label, " | ".join(cells)))
    add("")
    for name in present:
        f = columns[name]
        add("%s: the fleet's cycles began within %s s of each other (cycle by cycle); the "
            "scheduled cycles closed %s s apart; the release of %s began %.0f s after the third "
            "idle cycle closed (publishing it for all took %.0f s, %s %.0f s); "
            "%d requests fell outside every cycle." %
            (name.capitalize(), ", ".join("%.1f" % s for s in f["begin_spread"]),
             ", ".join("%.0f" % g for g in f["cycle_gaps"]), NEW_VERSION,
             f["published_after_cycle"], f["publish_new"], OLD_VERSION, f["publish_old"],
             f["outside"]))
        if f["nginx_errors"]:
            add("")
            add("%s: nginx's first errors: %s" % (name.capitalize(), "; ".join(
                "`%s`" % e[:160] for e in f["nginx_errors"])))
        add("")
    add(FIGURES_PREFIX + json.dumps(columns, sort_keys=True).replace("--", "-\\u002d") + " -->")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--data", required=True)
    ap.add_argument("--results", required=True)
    ap.add_argument("--command", required=True)
    ap.add_argument("--nginx-template", required=True)
    ap.add_argument("--stamped", required=True, help="lxupdater with the release key stamped in")
    ap.add_argument("--signing-key", required=True)
    ap.add_argument("--count", type=int, default=200)
    ap.add_argument("--column", choices=COLUMNS, required=True)
    ap.add_argument("--report-only", action="store_true",
                    help="rewrite the block from the figures it keeps, without a run")
    args = ap.parse_args()
    args.host = os.path.join(args.build, "tools", "host", "lxu-host")
    args.publish = os.path.join(args.build, "tools", "publish", "lxu-publish")

    columns = read_columns(args.results)
    if args.report_only:
        if not columns:
            raise cyc.BenchError("no fleet figures in %s" % args.results)
        cyc.write_block(args.results, render(columns), BEGIN_MARK, END_MARK)
        return 0
    figures = measure(args)
    columns[args.column] = figures
    cyc.write_block(args.results, render(columns), BEGIN_MARK, END_MARK)
    say("results written to %s (column %s)" % (args.results, args.column))
    idle = figures["idle"][1:]
    say("scheduled idle cycle, per installation: %.2f requests, %s; release peak %d requests/s" %
        (mean([c["requests"] for c in idle]) / figures["installations"],
         fmt_bytes(mean([c["sent"] + c["received"] for c in idle]) / figures["installations"]),
         figures["release"]["peak_rate"]))
    return 0


if __name__ == "__main__":
    def on_signal(signum, _frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    try:
        status = main()
    except cyc.BenchError as e:
        print("bench-fleet: FAILED: %s" % e, file=sys.stderr)
        status = 1
    except subprocess.CalledProcessError as e:
        print("bench-fleet: FAILED: %s" % e, file=sys.stderr)
        status = 1
    finally:
        cyc.stop_all()
    sys.exit(status)
