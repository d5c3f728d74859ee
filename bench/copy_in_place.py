#!/usr/bin/env python3
"""Peak memory and losses of reports that are copied into an existing file.

Usage: copy_in_place.py ENGINE [--against OTHER_ENGINE] [--size 50]
                        [--runs 16] [--rounds 30] [--time-size 30]
                        [--workdir DIR]

Reruns a SIZE x SIZE table with the double-effect family (make_double_tables.py;
at 50 x 50 a models report of about 106 MB) in a folder of its own, twice per
engine: once over reports with one link each (they are renamed into place)
and once where every report has a second hard link (they are copied into the
existing files). Each run is the only member of a memory cgroup made for it
(cgroup v2 where the run's cgroup is one, else the v1 memory controller), so
its peak counts what it holds in memory, files in memory and the pages of
the files it writes included. Prints each peak, the peak ratio of the copied
run to the renamed one, and the largest resident set of each run. Needs
root, to make the cgroups; without them only the resident sets are shown.

Then RUNS runs at once of each engine rerun the same table in one folder
over hard-linked reports, so that they queue on the same four files, and the
script counts the runs that lost a report (status 1).

Last, with OTHER_ENGINE, it times a rerun over hard-linked reports of a
TIME_SIZE x TIME_SIZE table with the double-effect family (30 x 30: a models
report of about 13.5 MB) with each engine, the two interleaved in each of
ROUNDS rounds, and prints the median wall times and their ratio.

WORKDIR (default: bench_copy beside the folder of ENGINE) must lie on the
disk that reports are written to.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def own_memory_cgroup():
    """The folder of a new child of this process's memory cgroup, or None."""
    with open("/proc/self/cgroup") as f:
        lines = [line.rstrip("\n").split(":", 2) for line in f]
    for _, controllers, path in lines:
        if "memory" in controllers.split(","):
            base = "/sys/fs/cgroup/memory" + path
            return base if os.path.isdir(base) else None
    for ident, controllers, path in lines:
        if ident == "0" and controllers == "":
            base = "/sys/fs/cgroup" + path
            return base if os.path.exists(os.path.join(base, "memory.max")) else None
    return None


def peak_file(cgroup):
    for name in ("memory.peak", "memory.max_usage_in_bytes"):
        if os.path.exists(os.path.join(cgroup, name)):
            return os.path.join(cgroup, name)
    return None


def run(engine, data, folder, cgroup_base, tag):
    """Runs ENGINE once in FOLDER; returns (status, peak bytes or None, max RSS in KiB)."""
    args = [engine, "-path", data + "/", "-input", "double.txt", "-double", "1",
            "-numiter", "50", "-fixseed", "1"]
    cgroup = None
    if cgroup_base is not None:
        cgroup = os.path.join(cgroup_base, f"kvx-bench-{os.getpid()}-{tag}")
        try:
            os.mkdir(cgroup)
        except OSError:
            cgroup = None
    procs = os.path.join(cgroup, "cgroup.procs") if cgroup else None

    def join():
        if procs:
            with open(procs, "w") as f:
                f.write(str(os.getpid()))

    child = subprocess.Popen(args, cwd=folder, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, preexec_fn=join)
    _, wait_status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(wait_status)
    status, rss = child.returncode, usage.ru_maxrss
    peak = None
    if cgroup:
        name = peak_file(cgroup)
        if name:
            with open(name) as f:
                peak = int(f.read())
        os.rmdir(cgroup)
    return status, peak, rss


def reports_linked(folder):
    results = os.path.join(folder, "Dlv_Results")
    os.makedirs(os.path.join(folder, "kept"), exist_ok=True)
    for name in os.listdir(results):
        if not name.startswith(".kvx-"):
            os.link(os.path.join(results, name), os.path.join(folder, "kept", name))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("engine")
    parser.add_argument("--against")
    parser.add_argument("--size", type=int, default=50)
    parser.add_argument("--runs", type=int, default=16)
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--time-size", type=int, default=30)
    parser.add_argument("--workdir")
    args = parser.parse_args()
    engines = {"engine": os.path.abspath(args.engine)}
    if args.against:
        engines["against"] = os.path.abspath(args.against)
    work = os.path.abspath(args.workdir or os.path.join(
        os.path.dirname(engines["engine"]), os.pardir, "bench_copy"))
    shutil.rmtree(work, ignore_errors=True)
    data = os.path.join(work, "data")
    subprocess.run([sys.executable, os.path.join(HERE, "make_double_tables.py"), data,
                    str(args.size)], check=True, stdout=subprocess.DEVNULL)
    os.rename(os.path.join(data, f"double_{args.size}.txt"), os.path.join(data, "double.txt"))
    cgroup_base = own_memory_cgroup()
    if cgroup_base is None or not os.access(cgroup_base, os.W_OK):
        print("no memory cgroup can be made here: peaks are not measured")
        cgroup_base = None
    print(f"{args.size} x {args.size} table, -double 1, one run at a time")
    for name, engine in engines.items():
        peaks = {}
        for linked in (False, True):
            folder = os.path.join(work, f"{name}-{'linked' if linked else 'single'}")
            os.makedirs(folder)
            if run(engine, data, folder, None, "first")[0] != 0:
                sys.exit(f"{engine} failed on the first run")
            if linked:
                reports_linked(folder)
            status, peak, rss = run(engine, data, folder, cgroup_base, "linked" if linked else "single")
            way = "copied (hard links)" if linked else "renamed (one link)"
            shown = f"peak {peak / 2**20:7.1f} MiB" if peak is not None else "peak        n/a"
            print(f"{name:8s} {way:20s} status {status}  {shown}  max RSS {rss / 1024:7.1f} MiB")
            peaks[linked] = peak
            shutil.rmtree(folder)
        if peaks[False] and peaks[True]:
            print(f"{name:8s} peak ratio copied / renamed: {peaks[True] / peaks[False]:.3f}")
    print(f"\n{args.runs} runs at once over hard-linked reports in one folder")
    for name, engine in engines.items():
        folder = os.path.join(work, f"{name}-batch")
        os.makedirs(folder)
        if run(engine, data, folder, None, "first")[0] != 0:
            sys.exit(f"{engine} failed on the first run")
        reports_linked(folder)
        argv = [engine, "-path", data + "/", "-input", "double.txt", "-double", "1",
                "-numiter", "50", "-fixseed", "1"]
        started = [subprocess.Popen(argv, cwd=folder, stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, text=True)
                   for _ in range(args.runs)]
        outputs = [(p.communicate()[0], p.returncode) for p in started]
        lost = sum(1 for _, status in outputs if status != 0)
        waited = sum(1 for out, _ in outputs if "Kvx: waiting for" in out)
        print(f"{name:8s} lost a report: {lost} of {args.runs}; said it waited: {waited}")
        shutil.rmtree(folder)
    if args.against and args.rounds > 0:
        time_hard_linked_reruns(engines, work, args.time_size, args.rounds)
    shutil.rmtree(work, ignore_errors=True)


def time_hard_linked_reruns(engines, work, size, rounds):
    """Median wall times of reruns over hard-linked reports, interleaved."""
    data = os.path.join(work, "time-data")
    subprocess.run([sys.executable, os.path.join(HERE, "make_double_tables.py"), data, str(size)],
                   check=True, stdout=subprocess.DEVNULL)
    os.rename(os.path.join(data, f"double_{size}.txt"), os.path.join(data, "double.txt"))
    folders = {}
    for name, engine in engines.items():
        folders[name] = os.path.join(work, f"{name}-timed")
        os.makedirs(folders[name])
        if run(engine, data, folders[name], None, "first")[0] != 0:
            sys.exit(f"{engine} failed on the first run")
        reports_linked(folders[name])
    times = {name: [] for name in engines}
    for _ in range(rounds):
        for name, engine in engines.items():
            start = time.perf_counter()
            status = run(engine, data, folders[name], None, "timed")[0]
            times[name].append(time.perf_counter() - start)
            if status != 0:
                sys.exit(f"{engine} failed on a rerun over hard-linked reports")
    mine, other = (statistics.median(times[name]) for name in ("engine", "against"))
    print(f"\n{size} x {size} table, -double 1, rerun over hard-linked reports, "
          f"median of {rounds} interleaved rounds")
    print(f"engine {mine * 1000:8.1f} ms   against {other * 1000:8.1f} ms   ratio {mine / other:.3f}")
    for folder in folders.values():
        shutil.rmtree(folder)
    shutil.rmtree(data)


if __name__ == "__main__":
    main()
