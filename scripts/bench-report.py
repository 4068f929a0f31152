#!/usr/bin/env python3
"""Prints our time against the reference for every benchmark pair.

  bench-report.py RESULTS.json...

A benchmark named BM_<Case>_Ours[/args] is paired with BM_<Case>_Ref[/args],
or, when a case has several references (BM_<Case>_Ref<Name>[/args], such as
BM_WsEcho_RefBeast and BM_WsEcho_RefWspp), with the fastest of them. The
measurement modifiers in a name (/repeats:N, /real_time, /manual_time,
/iterations:N, /min_time:T) take no part in pairing.

Every Ours benchmark states its target in a counter: "target" is the largest
ratio of our time to the reference's we accept (1.2: at most 1.2 times the
reference's time), "target_ns" the longest time per iteration we accept,
whatever the reference takes.

A benchmark with repetitions is shown by its median and its spread, (max -
min) / median of the repetitions; verdicts compare medians. The aggregates
that the library adds to repeated runs (mean, median, stddev) are not
repetitions and are left out. Times are wall time per iteration.

A benchmark that failed (error_occurred, in any repetition), a pair with a
side missing, a pair that states no target and a results file that cannot be
read (its program crashed, say; a sibling NAME.status holding a non-zero exit
status says so too) are reported as failed and counted apart from the pairs
over their target; the exit status is 1 when anything failed.
"""
import json
import os
import re
import statistics
import sys

NAME = re.compile(r"^BM_(?P<case>.+)_(?P<side>Ours|Ref)(?P<variant>[A-Za-z0-9]*)(?P<args>/.*)?$")
MODIFIER = re.compile(r"^(repeats:\d+|real_time|manual_time|iterations:\d+|min_time:[0-9.e+-]+s?)$")
NS_PER_UNIT = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


class Side:
    """The runs of one benchmark (one per repetition) under one name."""

    def __init__(self, name):
        self.name = name
        self.times = []
        self.errors = []
        self.counters = {}

    def add(self, run):
        if run.get("error_occurred"):
            self.errors.append(run.get("error_message") or "failed")
            return
        self.times.append(run["real_time"] * NS_PER_UNIT.get(run.get("time_unit", "ns"), 1.0))
        for key in ("target", "target_ns"):
            if key in run:
                self.counters[key] = run[key]

    @property
    def failed(self):
        return bool(self.errors) or not self.times

    @property
    def failure(self):
        if self.errors:
            return f"{self.name}: {self.errors[0]}"
        return f"{self.name}: no result"

    @property
    def median(self):
        return statistics.median(self.times)

    @property
    def spread(self):
        """(max - min) / median over the repetitions; None for a single run."""
        if len(self.times) < 2 or self.median == 0:
            return None
        return (max(self.times) - min(self.times)) / self.median


def pair_key(case, args):
    parts = [p for p in (args or "").split("/") if p and not MODIFIER.match(p)]
    return case + "".join("/" + p for p in parts)


def load(paths):
    """The pairs ({key: {"Ours": Side, "Ref": [Side...]}}) and the files that failed."""
    pairs = {}
    broken = []
    for path in paths:
        status_path = os.path.splitext(path)[0] + ".status"
        if os.path.exists(status_path):
            with open(status_path) as f:
                status = f.read().strip()
            if status not in ("", "0"):
                broken.append(f"{os.path.basename(path)}: the program exited with status {status}")
        try:
            with open(path) as f:
                data = json.load(f)
        except (OSError, ValueError) as e:
            broken.append(f"{os.path.basename(path)}: unreadable results ({e.__class__.__name__})")
            continue
        for run in data.get("benchmarks", []):
            if run.get("run_type", "iteration") != "iteration":
                continue
            m = NAME.match(run.get("run_name", run["name"]))
            if not m:
                continue
            key = pair_key(m.group("case"), m.group("args"))
            entry = pairs.setdefault(key, {"Ours": None, "Ref": {}})
            name = "BM_" + m.group("case") + "_" + m.group("side") + m.group("variant")
            if m.group("side") == "Ours":
                if entry["Ours"] is None:
                    entry["Ours"] = Side(name)
                entry["Ours"].add(run)
            else:
                entry["Ref"].setdefault(name, Side(name)).add(run)
    return pairs, broken


def format_time(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def format_spread(side):
    spread = side.spread
    return "-" if spread is None else f"{100 * spread:.0f}%"


def judge(pair):
    """(ours, ref, ratio, target text, verdict); ours and ref are Sides or None."""
    ours = pair["Ours"]
    refs = list(pair["Ref"].values())
    failures = [s.failure for s in ([ours] if ours else []) + refs if s.failed]
    if ours is None:
        failures.append("no Ours benchmark")
    # A promise in time (target_ns) is judged on our time alone; a ratio needs its reference.
    alone = ours is not None and not refs and "target_ns" in ours.counters
    if not refs and not alone:
        failures.append("no reference benchmark")
    if failures:
        return ours, None, None, "-", "failed: " + "; ".join(failures)
    if alone:
        limit = ours.counters["target_ns"]
        return ours, None, None, "<= " + format_time(limit), "ok" if ours.median <= limit else "over target"
    ref = min(refs, key=lambda s: s.median)
    ratio = ours.median / ref.median if ref.median else float("inf")
    if "target_ns" in ours.counters:
        limit = ours.counters["target_ns"]
        return ours, ref, ratio, "<= " + format_time(limit), "ok" if ours.median <= limit else "over target"
    if "target" in ours.counters:
        limit = ours.counters["target"]
        return ours, ref, ratio, f"{limit:.2f}", "ok" if ratio <= limit else "over target"
    return ours, ref, ratio, "-", "failed: no target stated"


def main(paths):
    pairs, broken = load(paths)
    rows = []
    for key in sorted(pairs):
        ours, ref, ratio, target, verdict = judge(pairs[key])
        label = key
        if ref is not None and len(pairs[key]["Ref"]) > 1:
            label += " (vs " + ref.name.split("_Ref", 1)[1] + ")"
        rows.append((label, ours, ref, ratio, target, verdict))
    width = max([len(r[0]) for r in rows] + [10])
    print(f"{'case':<{width}}  {'ours':>10} {'spread':>6}  {'ref':>10} {'spread':>6}  {'ratio':>7}  "
          f"{'target':>10}  verdict")
    over = failed = ok = 0
    for label, ours, ref, ratio, target, verdict in rows:
        ours_text = format_time(ours.median) if ours and not ours.failed else "-"
        ours_spread = format_spread(ours) if ours and not ours.failed else "-"
        ref_text = format_time(ref.median) if ref else "-"
        ref_spread = format_spread(ref) if ref else "-"
        ratio_text = f"{ratio:.2f}" if ratio is not None else "-"
        print(f"{label:<{width}}  {ours_text:>10} {ours_spread:>6}  {ref_text:>10} {ref_spread:>6}  "
              f"{ratio_text:>7}  {target:>10}  {verdict}")
        if verdict == "ok":
            ok += 1
        elif verdict == "over target":
            over += 1
        else:
            failed += 1
    for problem in broken:
        print(f"failed: {problem}")
    print(f"{ok} pair(s) ok, {over} pair(s) over target, {failed} pair(s) failed, "
          f"{len(broken)} results file(s) failed")
    print("spread: (max - min) / median of a benchmark's repetitions; ratio: our median over the reference's")
    return 1 if failed or broken else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
