#!/usr/bin/env python3
"""Prints our time against the reference for every benchmark pair.

A benchmark named BM_<Case>_Ours[/args] is paired with BM_<Case>_Ref[/args].
An Ours benchmark may set the counter "target" to the largest ratio we accept
(1.2 means at most 1.2 times the reference's time); pairs without one are
reported only.
"""
import json
import re
import sys

PATTERN = re.compile(r"^BM_(?P<case>.+)_(?P<side>Ours|Ref)(?P<args>/.*)?$")


def load(paths):
    runs = {}
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        for bench in data.get("benchmarks", []):
            if bench.get("run_type", "iteration") != "iteration":
                continue
            m = PATTERN.match(bench["name"])
            if not m:
                continue
            key = m.group("case") + (m.group("args") or "")
            runs.setdefault(key, {})[m.group("side")] = bench
    return runs


def main(paths):
    runs = load(paths)
    width = max([len(k) for k in runs] + [10])
    print(f"{'case':<{width}}  {'ours ns':>12}  {'ref ns':>12}  {'ratio':>7}  {'target':>7}  verdict")
    over = 0
    for key in sorted(runs):
        pair = runs[key]
        if "Ours" not in pair or "Ref" not in pair:
            continue
        ours = pair["Ours"]["real_time"]
        ref = pair["Ref"]["real_time"]
        ratio = ours / ref if ref else float("inf")
        target = pair["Ours"].get("target")
        if target:
            verdict = "ok" if ratio <= target else "over target"
            over += ratio > target
            target_text = f"{target:.2f}"
        else:
            verdict, target_text = "report", "-"
        print(f"{key:<{width}}  {ours:>12.1f}  {ref:>12.1f}  {ratio:>7.2f}  {target_text:>7}  {verdict}")
    print(f"{over} pair(s) over target")


if __name__ == "__main__":
    main(sys.argv[1:])
