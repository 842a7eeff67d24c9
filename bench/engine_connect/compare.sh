#!/usr/bin/env bash
# Runs a reference build's engine_connect_bench and this build's side by side, alternating, and
# prints each figure of both with the ratio (this / reference). Both run on the same cores.
#   bench/engine_connect/compare.sh REF_BUILD_DIR [NEW_BUILD_DIR] [rounds] [cameras...]
# Defaults: NEW_BUILD_DIR=build, 3 rounds, cameras 16 and 64, cores 0,1 (CORES=...).
set -euo pipefail
ref="${1:?reference build folder (with engine_connect_bench, camera_sim, p2p_server_sim)}"
new="${2:-build}"
rounds="${3:-3}"
shift $(($# < 3 ? $# : 3))
cameras=("$@")
[ ${#cameras[@]} -gt 0 ] || cameras=(16 64)
cores="${CORES:-0,1}"
out="$(mktemp -d /tmp/engine_connect_compare.XXXXXX)"
trap 'rm -rf "$out"' EXIT

# One run of one build for one camera count: "name value" lines (medians and the all-online time).
run() {
  local dir="$1" cams="$2" log="$3"
  taskset -c "$cores" "$dir/engine_connect_bench" --connects 20 --cameras "$cams" >"$log" 2>&1 || true
  awk '
    /LAN route/     { for (i = 1; i <= NF; ++i) if ($i ~ /^median=/) { sub("median=", "", $i); print "lan_median_ms", $i } }
    /server route/  { for (i = 1; i <= NF; ++i) if ($i ~ /^median=/) { sub("median=", "", $i); print "server_median_ms", $i } }
    /until all were online/ { print "all_online_ms", $1 }
  ' "$log"
}

for cams in "${cameras[@]}"; do
  for ((r = 0; r < rounds; ++r)); do
    run "$ref" "$cams" "$out/ref.log" | sed "s/^/$cams ref /" >>"$out/all"
    run "$new" "$cams" "$out/new.log" | sed "s/^/$cams new /" >>"$out/all"
  done
done

# The median of each figure over the rounds, both builds, and their ratio.
printf "%-8s %-18s %10s %10s %7s\n" "cameras" "figure" "reference" "this" "ratio"
awk '
  { key = $1 " " $3; v[key, $2, ++n[key, $2]] = $4; keys[key] = 1 }
  function med(key, side,   k, i, j, t, a) {
    k = n[key, side]; if (!k) return -1
    for (i = 1; i <= k; ++i) a[i] = v[key, side, i]
    for (i = 1; i <= k; ++i) for (j = i + 1; j <= k; ++j) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
  }
  END {
    for (key in keys) {
      split(key, p, " "); r = med(key, "ref"); t = med(key, "new")
      printf "%-8s %-18s %10.1f %10.1f %7.2f\n", p[1], p[2], r, t, (r > 0 ? t / r : 0)
    }
  }' "$out/all" | sort
