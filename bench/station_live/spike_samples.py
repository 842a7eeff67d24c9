#!/usr/bin/env python3
"""The perf samples inside the live minute's slow UI dispatches.

station_live_bench with TVV_BENCH_SPIKES=DIR and TVV_BENCH_PERF="perf record options" writes
DIR/live.windows (each UI dispatch over 8 ms: CLOCK_MONOTONIC start and end, wall and CPU ms, page
faults, what) and DIR/live.perf.data (the UI thread, stamped with CLOCK_MONOTONIC). For each window,
longest first, this prints the samples of each event inside it: the leaf functions and the
heaviest stacks (innermost frames first, kernel frames marked [k]). Recorded with
  TVV_BENCH_PERF="-e cpu-clock/freq=2000/ -e page-faults/period=1/ -e sched:sched_switch/call-graph=no/
                  --call-graph dwarf,8192"
it also shows the time on the core between two timer samples that no sample saw.

  spike_samples.py DIR/live.windows DIR/live.perf.data [--top N] [--depth N] [--min-ms MS]
"""
import argparse
import bisect
import collections
import os
import re
import subprocess
import sys

# "tid secs.nanos: [period] event:" (an event may carry its terms: cpu-clock/freq=2000/)
HEADER = re.compile(r"^\s*(\d+)\s+(\d+)\.(\d+):\s+(?:\d+\s+)?(\S+?):(?:\s|$)")


def windows(path, min_ms):
    out = []
    with open(path) as f:
        for line in f:
            if line.startswith("#"):
                continue
            start, end, wall, cpu, faults, what = line.rstrip("\n").split(" ", 5)
            if float(wall) >= min_ms:
                out.append((int(start), int(end), float(wall), float(cpu), int(faults), what))
    return out


def samples(data):
    """(time ns, event, [frames innermost first]) of every sample in `data`."""
    # perf script takes a minute over a live minute's stacks: its text is kept beside the data.
    cached = data + ".txt"
    if os.path.exists(cached) and os.path.getmtime(cached) >= os.path.getmtime(data):
        with open(cached) as f:
            text = f.read()
    else:
        text = subprocess.run(["perf", "script", "-i", data, "--ns", "-F", "tid,time,event,ip,sym,dso"],
                              capture_output=True, text=True, check=True).stdout
        with open(cached, "w") as f:
            f.write(text)
    out, current = [], None
    for line in text.splitlines():
        m = HEADER.match(line)
        if m:
            current = (int(m.group(2)) * 1_000_000_000 + int(m.group(3).ljust(9, "0")[:9]), m.group(4), [])
            out.append(current)
        elif current and line.strip():
            parts = line.split(None, 1)
            rest = parts[1] if len(parts) > 1 else "?"
            dso = rest[rest.rfind("(") + 1:-1] if rest.endswith(")") else ""
            sym = rest[:rest.rfind(" (")] if " (" in rest else rest
            sym = re.sub(r"\+0x[0-9a-f]+$", "", sym)
            kernel = "kernel" in dso or dso.startswith("[")
            current[2].append(sym + (" [k]" if kernel else ""))
    out.sort(key=lambda s: s[0])
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("windows")
    ap.add_argument("data")
    ap.add_argument("--top", type=int, default=6)
    ap.add_argument("--depth", type=int, default=14)
    ap.add_argument("--min-ms", type=float, default=8)
    ap.add_argument("--gap-ms", type=float, default=1.5)
    args = ap.parse_args()
    all_samples = samples(args.data)
    times = [s[0] for s in all_samples]
    for start, end, wall, cpu, faults, what in sorted(windows(args.windows, args.min_ms), key=lambda w: -w[2]):
        lo, hi = bisect.bisect_left(times, start), bisect.bisect_right(times, end)
        inside = all_samples[lo:hi]
        by_event = collections.defaultdict(list)
        for s in inside:
            by_event[s[1]].append(s[2])
        print(f"== {wall:.1f} ms wall, {cpu:.1f} CPU, {faults} faults: {what}  [{start}..{end}]")
        # With sched:sched_switch recorded too: time on the core that no timer sample saw (the
        # tick came late: interrupts off, or the host ran something else), and where it ended.
        previous, switched = start, False
        for t, event, stack in inside:
            if event.endswith("sched_switch"):
                switched = True
                continue
            if event.startswith("cpu-clock") and not switched and t - previous > args.gap_ms * 1e6:
                print(f"  {(t - previous) / 1e6:.1f} ms unsampled on the core, ended at: {' <- '.join(stack[:args.depth])}")
            if event.startswith("cpu-clock"):
                previous, switched = t, False
        for event, stacks in sorted(by_event.items()):
            if event.endswith("sched_switch"):
                print(f"  {event}: {len(stacks)}")
                continue
            kernel = sum(1 for st in stacks if st and st[0].endswith("[k]"))
            print(f"  {event}: {len(stacks)} samples, {kernel} with a kernel leaf")
            leaves = collections.Counter(st[0] if st else "?" for st in stacks)
            for sym, n in leaves.most_common(args.top):
                print(f"    {n:5d}  {sym}")
            heavy = collections.Counter(" <- ".join(st[:args.depth]) for st in stacks)
            for stack, n in heavy.most_common(args.top):
                print(f"    {n:5d}x {stack}")
        print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
