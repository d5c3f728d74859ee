#!/usr/bin/env python3
"""Times the engine's default run, against another engine in the same rounds.

Usage: default_run.py ENGINE --against OTHER_ENGINE [--rounds 30]
                      [--input example_format0.txt] [--workdir DIR]

Runs ENGINE and OTHER_ENGINE on examples/INPUT with the default options (as
the launcher and most users start it), the two interleaved in every round so
that both see the same load, each in two ways: in a fresh folder (four new
reports) and again in the folder of its previous run (four reports replaced).
WORKDIR (default: bench_default beside the folder of ENGINE, so
build/bench_default for build/bin/Kovrin_v1.0) must lie on the disk that
reports are written to, not on a memory file system, or what the disk costs
is not seen. Prints the median wall time of each and the ratio ENGINE /
OTHER_ENGINE.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "examples")


def run(engine, example, folder, fresh):
    if fresh:
        shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder, exist_ok=True)
    args = [engine, "-path", os.path.abspath(EXAMPLES) + "/", "-input", example]
    start = time.perf_counter()
    status = subprocess.run(args, cwd=folder, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL).returncode
    wall = time.perf_counter() - start
    if status != 0:
        sys.exit(f"{' '.join(args)} failed with status {status}")
    return wall


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("engine")
    parser.add_argument("--against", required=True)
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--input", default="example_format0.txt")
    parser.add_argument("--workdir")
    args = parser.parse_args()
    engines = {"engine": os.path.abspath(args.engine), "against": os.path.abspath(args.against)}
    work = os.path.abspath(args.workdir or os.path.join(
        os.path.dirname(engines["engine"]), os.pardir, "bench_default"))
    times = {(name, fresh): [] for name in engines for fresh in (True, False)}
    for _ in range(args.rounds):
        for fresh in (True, False):
            for name, engine in engines.items():
                folder = os.path.join(work, name)
                times[(name, fresh)].append(run(engine, args.input, folder, fresh))
    shutil.rmtree(work, ignore_errors=True)
    print(f"{args.input}, default options, median of {args.rounds} interleaved rounds")
    for fresh in (True, False):
        way = "fresh folder" if fresh else "over earlier reports"
        mine = statistics.median(times[("engine", fresh)])
        other = statistics.median(times[("against", fresh)])
        print(f"{way:22s} engine {mine * 1000:8.1f} ms   against {other * 1000:8.1f} ms   "
              f"ratio {mine / other:.3f}")


if __name__ == "__main__":
    main()
