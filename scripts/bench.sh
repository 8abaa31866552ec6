#!/usr/bin/env bash
# Builds lxu_microbench (g++, RelWithDebInfo) in build/bench, runs it and writes the figures, the
# machine and the command into its block of bench/RESULTS.md. Extra arguments go to the benchmark program
# (e.g. --benchmark_filter=MD5). The large inputs are made once in build/bench/data.
#
# Goals checked: GetFileMD5 >= 0.95 x OpenSSL's in-memory MD5 rate; Unzip >= 1.5 x `unzip -p`.
# The replacement with its steps announced up front in the journal <= 1.2 x without a journal (its
# flushes per run counted with strace where it is installed).
# The script exits 0 whether or not a goal is met (RESULTS.md says which); non-zero when a
# benchmark cannot run.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${LXU_BENCH_BUILD_DIR:-$root/build/bench}"
jobs="${LXU_BUILD_JOBS:-2}"
export LXU_BENCH_DIR="${LXU_BENCH_DIR:-$build/data}"

command -v unzip >/dev/null || { echo "bench: unzip missing (scripts/install-deps.sh)" >&2; exit 2; }
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLXU_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target lxu_microbench

json="$build/bench-results.json"
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/lxu_microbench" --benchmark_out="$json" --benchmark_out_format=json "$@"
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

# The flushes (fsync, fdatasync) of one replacement run for each way of journaling it, counted by
# strace over a run of the benchmark's fixed iterations.
flushes="$build/flushes.txt"
: >"$flushes"
if command -v strace >/dev/null && [[ " $* " != *"--benchmark_filter"* ]]; then
  for journal in 0 1 2; do
    trace="$build/strace-journal-$journal.txt"
    if strace -f -c -e trace=fsync,fdatasync -o "$trace" "$build/bench/lxu_microbench" \
      --benchmark_filter="BM_ReplaceRun/journal:$journal/" >/dev/null 2>&1; then
      echo "$journal $(awk '$NF == "fsync" || $NF == "fdatasync" { n += $4 } END { print n + 0 }' "$trace")" >>"$flushes"
    fi
  done
fi

command_line="scripts/bench.sh${*:+ $*}"
python3 - "$json" "$root/bench/RESULTS.md" "$command_line" "$load_before" "$load_after" "$flushes" <<'PY'
import datetime
import json
import os
import platform
import subprocess
import sys

results_path, out_path, command, load_before, load_after, flushes_path = sys.argv[1:7]
with open(results_path) as f:
    data = json.load(f)

def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown"

def memory():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal"):
                return "%.1f GiB" % (int(line.split()[1]) / 1024 / 1024)
    return "unknown"

def compiler():
    try:
        return subprocess.run(["c++", "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    except (OSError, IndexError):
        return "unknown"

def unzip_version():
    try:
        return subprocess.run(["unzip", "-v"], capture_output=True, text=True).stdout.splitlines()[0]
    except (OSError, IndexError):
        return "unknown"

def seconds(run, key):
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[run.get("time_unit", "ns")]
    return run[key] * scale

runs = {r["name"]: r for r in data["benchmarks"] if r.get("run_type", "iteration") == "iteration"}
skipped = [name for name, r in runs.items() if r.get("error_occurred")]

lines = []
lines.append("## Microbenchmarks")
lines.append("")
lines.append("Written by scripts/bench.sh; do not edit this block by hand. Rates in MiB/s (1 MiB = 1,048,576 bytes).")
lines.append("")
lines.append("### Machine and command")
lines.append("")
lines.append("- Date: %s" % datetime.datetime.now().strftime("%Y-%m-%d %H:%M"))
lines.append("- Command: `%s`" % command)
lines.append("- CPU: %s; nproc: %d; memory: %s" % (cpu_model(), os.cpu_count(), memory()))
lines.append("- Kernel: %s; compiler: %s; build: RelWithDebInfo (-O2 -g)" % (platform.release(), compiler()))
lines.append("- External command: %s" % unzip_version())
lines.append("- Load average (1, 5, 15 min) before: %s; after: %s. The machine is shared: with a load above "
             "nproc, wall times include waiting for a core, and CPU times are the steadier figures." %
             (load_before, load_after))
lines.append("")
lines.append("### Figures")
lines.append("")
lines.append("| Benchmark | Iterations | Wall time | CPU time | Rate by wall time | Rate by CPU time | Notes |")
lines.append("|---|---|---|---|---|---|---|")
for name, run in runs.items():
    wall = seconds(run, "real_time")
    cpu = run["child_cpu_s"] if "child_cpu_s" in run else seconds(run, "cpu_time")
    notes = []
    if run.get("error_occurred"):
        notes.append("SKIPPED: " + run.get("error_message", ""))
    if "child_cpu_s" in run:
        notes.append("CPU time is the child's (user + system)")
    if "package_bytes" in run:
        notes.append("package %.1f MiB" % (run["package_bytes"] / 1048576))
    if "items_per_second" in run:
        notes.append("%.0f items/s by %s time" % (run["items_per_second"],
                                                    "wall" if name.endswith("real_time") else "CPU"))
    if name.startswith("BM_DetermineUpdateActions"):
        notes.append("CPU time is the calling thread's only; planning hashes on two threads")
    by_wall = by_cpu = ""
    if "bytes_per_second" in run:
        bytes_per_iteration = run["bytes_per_second"] * (seconds(run, "real_time") if name.endswith(
            ("real_time", "manual_time")) else seconds(run, "cpu_time"))
        by_wall = "%.0f" % (bytes_per_iteration / wall / 1048576)
        by_cpu = "%.0f" % (bytes_per_iteration / cpu / 1048576) if cpu > 0 else ""
    lines.append("| %s | %d | %.1f ms | %.1f ms | %s | %s | %s |" %
                 (name, run["iterations"], wall * 1e3, cpu * 1e3, by_wall, by_cpu, "; ".join(notes)))
lines.append("")
lines.append("### Goals")
lines.append("")

def find(prefix):
    for name, run in runs.items():
        if name.split("/")[0] == prefix and not run.get("error_occurred"):
            return run
    return None

def per_second(run, cpu):
    if run is None:
        return None
    if cpu:
        t = run["child_cpu_s"] if "child_cpu_s" in run else seconds(run, "cpu_time")
    else:
        t = seconds(run, "real_time")
    return 1.0 / t if t > 0 else None

goals = [("GetFileMD5 / OpenSSL MD5 in memory", "BM_GetFileMD5", "BM_OpenSslMd5InMemory", 0.95),
         ("Unzip / `unzip -p` to /dev/null", "BM_Unzip", "BM_UnzipCommand", 1.5)]
lines.append("| Goal | Ratio by wall time | Ratio by CPU time | Needed | Verdict (CPU time) |")
lines.append("|---|---|---|---|---|")
for title, ours, theirs, needed in goals:
    a, b = find(ours), find(theirs)
    if a is None or b is None:
        lines.append("| %s | - | - | >= %.2f | not measured |" % (title, needed))
        continue
    # Both runs handle the same 256 MiB per iteration, so the ratio of rates is that of times.
    wall = per_second(a, False) / per_second(b, False)
    cpu = per_second(a, True) / per_second(b, True)
    lines.append("| %s | %.3f | %.3f | >= %.2f | %s |" % (title, wall, cpu, needed, "met" if cpu >= needed else "MISSED"))
lines.append("")
lines.append("### Cost of the replace journal")
lines.append("")
def replace_run(arg):
    return next((r for n, r in runs.items() if n.startswith("BM_ReplaceRun/journal:%d" % arg) and not r.get("error_occurred")), None)
off, up_front, each_step = replace_run(0), replace_run(1), replace_run(2)
# Flushes per run: the traced totals over the benchmark's fixed iterations.
flushes = {}
with open(flushes_path) as f:
    for line in f:
        arg, total = line.split()
        run = replace_run(int(arg))
        if run is not None:
            flushes[int(arg)] = int(total) / run["iterations"]
if off is None or up_front is None:
    lines.append("Not measured in this run.")
else:
    def ms(run):
        return seconds(run, "real_time") * 1e3
    def flush_text(arg):
        return "%.0f flushes" % flushes[arg] if arg in flushes else "flushes not counted"
    ratio = seconds(up_front, "real_time") / seconds(off, "real_time")
    lines.append("One replacement run over 1,000 small staged files (real time per run; flushes per run counted by "
                 "strace; scratch folder on %s):" % up_front.get("label", "an unknown file system"))
    lines.append("")
    lines.append("| journal | time per run | / without | flushes per run |")
    lines.append("|---|---|---|---|")
    lines.append("| without (journal:0) | %.1f ms | 1.00 | %s |" % (ms(off), flush_text(0)))
    lines.append("| steps announced up front (journal:1) | %.1f ms | %.2f | %s |" % (ms(up_front), ratio, flush_text(1)))
    if each_step is not None:
        lines.append("| a flushed line before each step (journal:2) | %.1f ms | %.2f | %s |" % (
            ms(each_step), seconds(each_step, "real_time") / seconds(off, "real_time"), flush_text(2)))
    lines.append("")
    lines.append("Goal: up front <= 1.2 x without: %s (%.2f)." % ("met" if ratio <= 1.2 else "MISSED", ratio))
lines.append("")
lines.append("### How to read them")
lines.append("")
lines.append("- GetFileMD5 reads the file with read() from the page cache; OpenSSL's run hashes the same bytes "
             "already in memory, so the gap is the kernel's copy into the read buffer and the system calls.")
lines.append("- BM_HashFilesMD5 hashes the same 256 MiB as 16 files of 16 MiB on one thread, their blocks side by "
             "side in vector registers, as planning hashes the live files.")
lines.append("- Unzip writes its output into a real file (the page cache); `unzip -p` writes to /dev/null, which "
             "costs nothing. BM_UnzipPartInflateOnly (the entry read, inflated and CRC-checked through libzip into "
             "a 64 KiB buffer and dropped) and BM_UnzipPartWriteOnly (256 MiB written into a truncated file) split "
             "Unzip's work into its two parts.")
lines.append("- BM_ReplaceRun runs the engine's replacement (backup, move, MD5 check of each file) with the journal "
             "disabled (journal:0), with every step announced up front in one flush (journal:1: what a run does where "
             "the file system keeps renames in order) and with a flushed line before each step (journal:2: what it "
             "does elsewhere, two more flushes per replaced file). All flush every staged file and its folder, in one "
             "round, before the run, up to eight flushes at a time. After it, each folder is flushed once, except "
             "with a journal on ext3, ext4 or XFS, whose one ordered log makes the renames durable with the "
             "commit line's own flush.")
lines.append("- The verdicts use CPU time (for `unzip -p`, the child's user and system time), which a shared "
             "machine disturbs less than wall time. BM_DetermineUpdateActions is judged by wall time: it hashes on "
             "two threads of its own.")
lines.append("")
if skipped:
    lines.append("Skipped benchmarks: %s." % ", ".join(skipped))
    lines.append("")

# Only this script's block is replaced: the whole-cycle figures (scripts/bench-cycle.sh) share the file.
begin, end = "<!-- begin micro -->", "<!-- end micro -->"
block = begin + "\n" + "\n".join(lines) + "\n" + end
try:
    with open(out_path) as f:
        text = f.read()
except FileNotFoundError:
    text = ""
if begin in text and end in text:
    text = text[:text.index(begin)] + block + text[text.index(end) + len(end):]
else:
    text = "# Benchmark results\n\n" + block + "\n"
with open(out_path, "w") as f:
    f.write(text)
print("\n".join(lines))
if skipped:
    sys.exit(1)
PY
