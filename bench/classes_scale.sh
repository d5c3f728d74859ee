#!/usr/bin/env bash
# Times the engine on format-5 data of 200,000 and of 1,000,000 mated pairs,
# side by side, and prints the ratio of the two run times (5 is linear). The
# two runs alternate $KVX_BENCH_REPEAT times (default 3) and the fastest run of
# each size counts, as the machine may be shared.
#
# The data are correlated normal trait values (correlation 0.5, mean 10,
# standard deviation 1, three decimals, so many values are tied), drawn from a
# fixed Park-Miller generator: the same files on every run. They are written
# into the build folder, never into the source tree. The conversion of the
# values into classes dominates these runs when it grows faster than the data.
#
# Usage: bench/classes_scale.sh [build folder]   (default: build, or $KVX_BUILD_DIR)
# Extra engine options can be given in $KVX_BENCH_ARGS (default: -numiter 50).
set -euo pipefail
shopt -s inherit_errexit
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-${KVX_BUILD_DIR:-"$root/build"}}" && pwd)
engine="$build/bin/Kovrin_v1.0"
[ -x "$engine" ] || { echo "no engine at $engine: build it first (scripts/build)" >&2; exit 1; }
data="$build/bench-data"
mkdir -p "$data"

# Writes n correlated pairs in format 5 to the named file (once).
generate() {
  local n=$1 file=$2
  [ -s "$file" ] && return
  awk -v n="$n" 'BEGIN {
    m = 2147483647; s = 20240611
    print "# format"; print 5; print "# number of mated pairs"; print n; print "# female, male"
    for (i = 0; i < n; ++i) {
      s = (s * 48271) % m; u1 = s / m
      s = (s * 48271) % m; u2 = s / m
      r = sqrt(-2 * log(u1)); z1 = r * cos(6.283185307179586 * u2); z2 = r * sin(6.283185307179586 * u2)
      printf "%.3f %.3f\n", 10 + z1, 10 + 0.5 * z1 + 0.8660254037844386 * z2
    }
  }' > "$file.tmp"
  mv "$file.tmp" "$file"
}

# Seconds of wall time of one engine run on the named data file, in its own folder.
run() {
  local name=$1 dir="$data/run-${1%.txt}"
  rm -rf "$dir" && mkdir -p "$dir"
  local start end
  start=$(date +%s.%N)
  # shellcheck disable=SC2086 # the options are words
  (cd "$dir" && "$engine" -path "$data/" -input "$name" ${KVX_BENCH_ARGS:--numiter 50} > stdout.txt) ||
    { echo "the engine failed on $name: see $dir/stdout.txt" >&2; exit 1; }
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }'
}

generate 200000 "$data/pairs_200k.txt"
generate 1000000 "$data/pairs_1m.txt"
# The smaller of two times.
least() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a + 0 < b + 0) ? a : b }'; }

small="" large=""
for ((i = 0; i < ${KVX_BENCH_REPEAT:-3}; ++i)); do
  small=$(least "$(run pairs_200k.txt)" "$small")
  large=$(least "$(run pairs_1m.txt)" "$large")
done
echo "200,000 pairs:   ${small} s"
echo "1,000,000 pairs: ${large} s"
awk -v a="$small" -v b="$large" 'BEGIN { printf "ratio: %.1f (linear is 5)\n", b / a }'
