#!/usr/bin/env python3
"""The benchmark report on results written here: what it pairs, how it
judges, and that failures are reported as failures, never as verdicts."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

REPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "bench-report.py")


def run(name, real_time, unit="ns", **extra):
    entry = {"name": name, "run_name": name, "run_type": "iteration", "real_time": real_time,
             "cpu_time": real_time, "time_unit": unit, "iterations": 1}
    entry.update(extra)
    return entry


def failed(name, message):
    return run(name, 0.0, error_occurred=True, error_message=message)


def repeated(name, times, **extra):
    return [run(name + "/repeats:3/manual_time", t, repetition_index=i, **extra) for i, t in enumerate(times)]


class BenchReportTest(unittest.TestCase):
    def report(self, *files, statuses=None):
        """The report's rows by case, its summary line and its exit status."""
        with tempfile.TemporaryDirectory() as folder:
            paths = []
            for i, content in enumerate(files):
                path = os.path.join(folder, f"p{i}_bench.json")
                with open(path, "w") as f:
                    f.write(content if isinstance(content, str) else json.dumps({"benchmarks": content}))
                if statuses and i in statuses:
                    with open(os.path.join(folder, f"p{i}_bench.status"), "w") as f:
                        f.write(str(statuses[i]))
                paths.append(path)
            done = subprocess.run([sys.executable, REPORT] + paths, capture_output=True, text=True)
        lines = done.stdout.splitlines()
        rows = {line.split()[0]: line for line in lines[1:] if line and not line.startswith(("failed:", "spread:"))
                and "pair(s)" not in line}
        summary = next(line for line in lines if "pair(s) ok" in line)
        return rows, summary, done.returncode, done.stdout

    def test_failed_benchmarks_are_failures_counted_apart(self):
        rows, summary, status, _ = self.report([
            run("BM_Click_Ours", 5e6, target=1.2), failed("BM_Click_Ref", "pw-record did not start"),
            failed("BM_Thumb_Ours", "no X server"), run("BM_Thumb_Ref", 3e6),
            run("BM_Fast_Ours", 1.0, target=1.0), run("BM_Fast_Ref", 2.0),
            run("BM_Slow_Ours", 3.0, target=1.0), run("BM_Slow_Ref", 2.0),
        ])
        self.assertIn("failed: BM_Click_Ref: pw-record did not start", rows["Click"])
        self.assertIn("failed: BM_Thumb_Ours: no X server", rows["Thumb"])
        self.assertNotIn("inf", rows["Click"])
        self.assertRegex(rows["Fast"], r"0\.50 .* ok$")
        self.assertRegex(rows["Slow"], r"1\.50 .* over target$")
        self.assertIn("1 pair(s) ok, 1 pair(s) over target, 2 pair(s) failed", summary)
        self.assertEqual(status, 1)

    def test_a_failed_repetition_fails_the_pair(self):
        rows, _, _, _ = self.report(
            repeated("BM_Echo_Ours", [1.0, 1.0], target=1.0) + [failed("BM_Echo_Ours/repeats:3/manual_time", "lost")]
            + repeated("BM_Echo_Ref", [1.0, 1.0, 1.0]))
        self.assertIn("failed: BM_Echo_Ours: lost", rows["Echo"])

    def test_repetitions_give_the_median_and_the_spread(self):
        rows, summary, status, _ = self.report(
            repeated("BM_Echo_Ours/1024/16", [10.0, 30.0, 12.0], target=1.0)
            + repeated("BM_Echo_Ref/1024/16", [20.0, 24.0, 22.0]))
        # ours 12 (spread (30 - 10) / 12), ref 22 (spread 4 / 22): medians, not means or the last run
        self.assertRegex(rows["Echo/1024/16"], r"12 ns +167% +22 ns +18% +0\.55 +1\.00 +ok$")
        self.assertEqual(status, 0)
        self.assertIn("1 pair(s) ok, 0 pair(s) over target, 0 pair(s) failed, 0 results file(s) failed", summary)

    def test_repetitions_from_the_command_line_with_the_library_aggregates(self):
        # As the library writes --benchmark_repetitions: no modifier in the name, the repetitions
        # interleaved, then its own aggregates under the same run name, which are no repetitions.
        def aggregates(name, mean, median, stddev):
            return [dict(run(name + "_" + kind, value, run_type="aggregate", aggregate_name=kind), run_name=name)
                    for kind, value in (("mean", mean), ("median", median), ("stddev", stddev))]
        rows, summary, status, _ = self.report(
            [run("BM_Timer_Ours", t, target=1.0, repetition_index=i) for i, t in enumerate([90.0, 60.0, 50.0])]
            + [run("BM_Timer_Ref", t, repetition_index=i) for i, t in enumerate([100.0, 40.0, 55.0])]
            + aggregates("BM_Timer_Ours", 66.7, 60.0, 20.8) + aggregates("BM_Timer_Ref", 65.0, 55.0, 31.2))
        # Ours 60 against 55: a slow first repetition of ours does not decide, nor the stddev rows.
        self.assertRegex(rows["Timer"], r"60 ns +67% +55 ns +109% +1\.09 +1\.00 +over target$")
        self.assertIn("0 pair(s) ok, 1 pair(s) over target, 0 pair(s) failed", summary)
        self.assertEqual(status, 0)

    def test_the_fastest_of_several_references(self):
        rows, _, _, _ = self.report(
            repeated("BM_WsEcho_Ours/32/1", [10.0, 10.0, 10.0], target=1.0)
            + repeated("BM_WsEcho_RefBeast/32/1", [9.0, 9.0, 9.0])
            + repeated("BM_WsEcho_RefWspp/32/1", [8.0, 8.0, 8.0]))
        self.assertRegex(rows["WsEcho/32/1"], r"^WsEcho/32/1 \(vs Wspp\) .* 1\.25 +1\.00 +over target$")

    def test_a_failed_reference_among_several_fails_the_pair(self):
        rows, _, _, _ = self.report([run("BM_WsEcho_Ours", 1.0, target=1.0), run("BM_WsEcho_RefBeast", 2.0),
                                     failed("BM_WsEcho_RefWspp", "a round trip failed")])
        self.assertIn("failed: BM_WsEcho_RefWspp: a round trip failed", rows["WsEcho"])

    def test_time_targets_judge_our_time_alone(self):
        rows, _, _, _ = self.report([
            run("BM_Tick_Ours", 1.5, unit="ms", target_ns=2e6), run("BM_Tick_Ref", 0.5, unit="ms"),
            run("BM_Thumb_Ours", 12.0, unit="ms", target_ns=10e6), run("BM_Thumb_Ref", 30.0, unit="ms"),
        ])
        self.assertRegex(rows["Tick"], r"1\.5 ms .* 3\.00 +<= 2 ms +ok$")
        self.assertRegex(rows["Thumb"], r"12 ms .* 0\.40 +<= 10 ms +over target$")

    def test_a_time_target_needs_no_reference(self):
        rows, summary, _, _ = self.report([
            run("BM_Stop_Ours", 20.0, unit="ms", target_ns=50e6), run("BM_Slow_Ours", 80.0, unit="ms", target_ns=50e6),
        ])
        self.assertRegex(rows["Stop"], r"20 ms .* - +<= 50 ms +ok$")
        self.assertRegex(rows["Slow"], r"80 ms .* - +<= 50 ms +over target$")
        self.assertIn("1 pair(s) ok, 1 pair(s) over target, 0 pair(s) failed", summary)

    def test_units_are_converted_before_the_ratio(self):
        rows, _, _, _ = self.report([run("BM_Rtt_Ours", 2.0, unit="us", target=1.0), run("BM_Rtt_Ref", 1000.0)])
        self.assertRegex(rows["Rtt"], r"2 us .* 1 us .* 2\.00 +1\.00 +over target$")

    def test_pairs_by_arguments_not_by_measurement_modifiers(self):
        rows, _, _, _ = self.report([
            run("BM_Lock_Ours/threads:4/real_time", 1.0, target=1.5), run("BM_Lock_Ref/threads:4/real_time", 1.0),
            run("BM_Lock_Ours/threads:1", 1.0, target=1.5), run("BM_Lock_Ref/threads:1/iterations:30", 2.0),
        ])
        self.assertRegex(rows["Lock/threads:4"], r"1\.00 +1\.50 +ok$")
        self.assertRegex(rows["Lock/threads:1"], r"0\.50 +1\.50 +ok$")

    def test_missing_sides_and_targets_are_failures(self):
        rows, summary, status, _ = self.report([
            run("BM_Alone_Ours", 1.0, target=1.0), run("BM_Orphan_Ref", 1.0),
            run("BM_Loose_Ours", 1.0), run("BM_Loose_Ref", 1.0),
        ])
        self.assertIn("failed: no reference benchmark", rows["Alone"])
        self.assertIn("failed: no Ours benchmark", rows["Orphan"])
        self.assertIn("failed: no target stated", rows["Loose"])
        self.assertIn("0 pair(s) ok, 0 pair(s) over target, 3 pair(s) failed", summary)
        self.assertEqual(status, 1)

    def test_unreadable_results_and_failed_programs_are_named(self):
        _, summary, status, out = self.report(
            [run("BM_A_Ours", 1.0, target=1.0), run("BM_A_Ref", 1.0)], '{"benchmarks": [{"name": "BM_B_Ours"',
            [run("BM_C_Ours", 1.0, target=1.0), run("BM_C_Ref", 1.0)], statuses={2: 134})
        self.assertIn("failed: p1_bench.json: unreadable results", out)
        self.assertIn("failed: p2_bench.json: the program exited with status 134", out)
        self.assertIn("2 pair(s) ok, 0 pair(s) over target, 0 pair(s) failed, 2 results file(s) failed", summary)
        self.assertEqual(status, 1)


if __name__ == "__main__":
    unittest.main()
