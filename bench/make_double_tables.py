#!/usr/bin/env python3
"""Writes square mating tables (format 0) for timing the double-effect family.

Usage: make_double_tables.py OUTDIR [K ...]

For every K (default 30 40 50) it writes OUTDIR/double_K.txt: a K x K table of
200,000 matings drawn with a fixed seed from premating frequencies that rise
(females) and fall (males) across the classes, with propensity 2 on the
homotype cells and 1.5 on the cells next to them. With --ties the premating
counts are all equal and the table has few matings (20 per cell on average),
so that many cells share a count and a pair total index: the rank scans of
the family then meet long runs of equal values.
"""
import argparse
import bisect
import itertools
import os
import random


def table(k, matings, ties, seed):
    rng = random.Random(seed)
    if ties:
        fem = [100] * k
        male = [100] * k
    else:
        fem = [50 + 10 * i for i in range(k)]
        male = [50 + 10 * (k - 1 - j) for j in range(k)]
    weights = []
    for i in range(k):
        for j in range(k):
            m = 2.0 if i == j else 1.5 if abs(i - j) == 1 else 1.0
            weights.append(fem[i] * male[j] * m)
    cum = list(itertools.accumulate(weights))
    counts = [0] * (k * k)
    for _ in range(matings):
        counts[bisect.bisect_right(cum, rng.random() * cum[-1])] += 1
    return fem, male, counts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("outdir")
    parser.add_argument("sizes", nargs="*", type=int, default=[30, 40, 50])
    parser.add_argument("--matings", type=int, default=200000)
    parser.add_argument("--ties", action="store_true")
    parser.add_argument("--seed", type=int, default=20240611)
    args = parser.parse_args()
    os.makedirs(args.outdir, exist_ok=True)
    for k in args.sizes:
        matings = 20 * k * k if args.ties else args.matings
        fem, male, counts = table(k, matings, args.ties, args.seed + k)
        name = os.path.join(args.outdir, f"double{'_ties' if args.ties else ''}_{k}.txt")
        with open(name, "w") as out:
            out.write(f"# format\n0\n# classes\n{k}\n")
            out.write("# premating males\n" + " ".join(map(str, male)) + "\n")
            out.write("# premating females\n" + " ".join(map(str, fem)) + "\n")
            out.write("# matings\n")
            for i in range(k):
                out.write(" ".join(str(c) for c in counts[i * k:(i + 1) * k]) + "\n")
        print(name)


if __name__ == "__main__":
    main()
