#!/usr/bin/env bash
# Runs every libFuzzer target of BUILD_DIR (its fuzz/ folder, where CMake puts
# them) for SECONDS each, from a copy of its seed corpus (fuzz/corpus/<name>/),
# and prints the executions each one made. Further arguments name the targets to
# run ("rule_line"), default all. Targets run side by side, one per processor
# (FUZZ_JOBS overrides), each with its own CVIE_ROOT; their reports are printed
# one after another once all have ended. A target that fails has its log tail printed and its
# crashing input kept in BUILD_DIR/fuzz-artifacts/<name>/; the script then
# exits 1 after running the rest.
#
#   scripts/run-fuzzers.sh build-fuzz 120 rule_line rule_file
set -euo pipefail
build_dir=${1:-build-fuzz}
seconds=${2:-60}
shift $(( $# >= 2 ? 2 : $# ))
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${FUZZ_JOBS:-$(nproc)}
(( jobs >= 1 )) || jobs=1
reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT

# Runs one target; its report goes to $reports/<name>.out, its exit status to
# $reports/<name>.rc.
run_one() {  # target name
  local target=$1 name=$2
  local seeds="$root/fuzz/corpus/$name"
  local work cvie_root
  work=$(mktemp -d)
  cvie_root=$(mktemp -d)
  [[ -d "$seeds" ]] && cp -r "$seeds"/. "$work"/ 2>/dev/null || true
  local artifacts="$build_dir/fuzz-artifacts/$name"
  mkdir -p "$artifacts"
  local rc=0
  {
    echo "== ${name}_fuzz for ${seconds}s"
    if ! CVIE_ROOT=$cvie_root "$target" -max_total_time="$seconds" -print_final_stats=1 \
         -timeout=25 -artifact_prefix="$artifacts/" "$work" >"$work.log" 2>&1; then
      rc=1
      tail -50 "$work.log"
      echo "   failing input kept in $artifacts/"
    fi
    grep -E '^stat::number_of_executed_units' "$work.log" || true
  } >"$reports/$name.out"
  echo "$rc" >"$reports/$name.rc"
  rm -rf "$work" "$work.log" "$cvie_root"
}

names=()
running=0
for target in "$build_dir"/fuzz/*_fuzz "$build_dir"/*_fuzz; do
  [[ -x "$target" && -f "$target" ]] || continue
  name=$(basename "$target")
  name=${name%_fuzz}
  if (( $# > 0 )); then
    wanted=0
    for want in "$@"; do [[ "$want" == "$name" ]] && wanted=1; done
    (( wanted )) || continue
  fi
  if (( running >= jobs )); then
    wait -n || true
    running=$((running - 1))
  fi
  names+=("$name")
  run_one "$target" "$name" &
  running=$((running + 1))
done
wait || true

if (( ${#names[@]} == 0 )); then
  echo "no fuzz targets found in $build_dir" >&2
  exit 1
fi
status=0
for name in "${names[@]}"; do
  cat "$reports/$name.out" 2>/dev/null || echo "== ${name}_fuzz left no report"
  [[ "$(cat "$reports/$name.rc" 2>/dev/null)" == 0 ]] || status=1
done
exit $status
