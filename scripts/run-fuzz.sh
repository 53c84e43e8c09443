#!/usr/bin/env bash
# Runs every fuzz target built in $1 for $2 seconds from its seed corpus.
# A crash, leak or sanitizer report fails the run; the input is kept in
# fuzz/findings/ so a test can replay it.
set -euo pipefail
build=$1 seconds=${2:-30}
top=$(cd "$(dirname "$0")/.." && pwd)
status=0
mapfile -t targets < <(find "$build" -maxdepth 3 -type f -name '*_fuzz' -perm -u+x | sort)
for t in "${targets[@]}"; do
  name=$(basename "$t")
  # Seeds: fuzz/corpus/<target>, else the corpus of its module (rtps_scan_fuzz -> rtps).
  seeds="$top/fuzz/corpus/$name"
  [ -d "$seeds" ] || seeds="$top/fuzz/corpus/${name%%_*}"
  work=$(mktemp -d)
  [ -d "$seeds" ] && cp -r "$seeds/." "$work/"
  mkdir -p "$top/fuzz/findings"
  echo "== fuzz $name for ${seconds}s"
  if ! "$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$top/fuzz/findings/$name-" -print_final_stats=1 "$work" \
        >"$work.log" 2>&1; then
    tail -n 60 "$work.log"
    echo "fuzz: $name found a fault"
    status=1
  else
    grep -E '^(Done [0-9]+ runs|stat::new_units_added)' "$work.log" || true
  fi
  rm -rf "$work" "$work.log"
done
[ ${#targets[@]} -gt 0 ] || echo "fuzz: no targets built"
exit $status
