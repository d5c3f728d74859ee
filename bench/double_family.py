#!/usr/bin/env python3
"""Times whole runs of the engine with and without the double-effect family.

Usage: double_family.py ENGINE [--against OTHER_ENGINE] [--sizes 30 40 50]
                        [--repeat 3] [--workdir DIR]

Writes the K x K tables of make_double_tables.py into WORKDIR (default:
bench_double beside the folder of ENGINE, so build/bench_double for
build/bin/Kovrin_v1.0), then runs ENGINE on each,
"-numiter 50 -fixseed 1", with "-models_double 0" and "-models_double 1",
each run in a fresh folder, the runs of one round interleaved so that both
see the same load. Prints the median wall time of each, the ratio of the run
with the family to the run without it, the peak memory of the run with it,
and the growth exponent of the run with the family in the number of cells
between the first and the last size. With --against, OTHER_ENGINE is timed
with the family in the same rounds (for a before/after ratio).
"""
import argparse
import math
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def run(engine, tables, table, family, folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    args = [engine, "-path", tables + "/", "-input", table, "-numiter", "50", "-fixseed", "1",
            "-models_double", "1" if family else "0"]
    start = time.perf_counter()
    with open(os.devnull, "w") as null:
        proc = subprocess.Popen(args, cwd=folder, stdout=null, stderr=null)
        _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(args)} failed with status {status}")
    return wall, usage.ru_maxrss / 1024.0  # MB


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("engine")
    parser.add_argument("--against")
    parser.add_argument("--sizes", nargs="+", type=int, default=[30, 40, 50])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--workdir")
    args = parser.parse_args()
    engine = os.path.abspath(args.engine)
    against = os.path.abspath(args.against) if args.against else None
    work = os.path.abspath(args.workdir or
                           os.path.join(os.path.dirname(engine), os.pardir, "bench_double"))
    tables = os.path.join(work, "tables")
    subprocess.run([sys.executable, os.path.join(HERE, "make_double_tables.py"), tables] +
                   [str(k) for k in args.sizes], check=True, stdout=subprocess.DEVNULL)

    rows = []
    for k in args.sizes:
        table = f"double_{k}.txt"
        times = {"without": [], "with": [], "against": []}
        peak = {}
        for _ in range(args.repeat):
            for label, binary, family in (("without", engine, False), ("with", engine, True),
                                          ("against", against, True)):
                if binary is None:
                    continue
                wall, mb = run(binary, tables, table, family, os.path.join(work, "run"))
                times[label].append(wall)
                peak[label] = mb
        rows.append((k, {l: statistics.median(t) for l, t in times.items() if t}, peak))

    print(f"{'table':>9} {'without':>9} {'with':>9} {'ratio':>7} {'peak MB':>8}" +
          (f" {'against':>9} {'speed-up':>8} {'its MB':>8}" if against else ""))
    for k, t, peak in rows:
        line = (f"{k:>4} x {k:<2} {t['without']:>8.2f}s {t['with']:>8.2f}s "
                f"{t['with'] / t['without']:>6.1f}x {peak['with']:>8.0f}")
        if against:
            line += f" {t['against']:>8.2f}s {t['against'] / t['with']:>7.1f}x {peak['against']:>8.0f}"
        print(line)
    if len(rows) < 2:
        return
    (k0, t0, _), (k1, t1, _) = rows[0], rows[-1]
    cells = math.log((k1 * k1) / (k0 * k0))
    print(f"growth {k0} x {k0} to {k1} x {k1} in the number of cells: exponent "
          f"{math.log(t1['with'] / t0['with']) / cells:.2f} with the family" +
          (f", {math.log(t1['against'] / t0['against']) / cells:.2f} for --against" if against else ""))


if __name__ == "__main__":
    main()
