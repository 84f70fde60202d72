#!/usr/bin/env bash
# Fuzzing campaign over the libFuzzer targets of the sanitize preset.
#
#   bash scripts/fuzz.sh [--jobs N] [MINUTES] [TARGET...]
#     builds the sanitize preset's fuzzers and runs each TARGET (default: every one) for MINUTES
#     (default 10), up to N at once (default: the machine's cores). Each target keeps its growing
#     corpus in build/sanitize/fuzz/<target>/corpus (seeded from its corpus in the source tree) and
#     its findings in build/sanitize/fuzz/<target>/findings. At the end a table gives per target the
#     executions, executions per second, coverage (edges) and features, and every crash, leak,
#     time-out or out-of-memory input with a command that reproduces it.
#   bash scripts/fuzz.sh --merge [TARGET...]
#     minimises the grown corpus of each TARGET into its seed corpus in the source tree: only the
#     inputs that add coverage to the seeds already there are copied in.
# Targets are named as built (hwaes_request_fuzzer) or as their smoke test (fuzz_hwaes_request_fuzzer).
set -uo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"

build=build/sanitize
out=$build/fuzz
jobs=$(nproc)
merge=0
minutes=10
names=()
while [ $# -gt 0 ]; do
  case "$1" in
    --merge) merge=1 ;;
    --jobs) jobs=$2; shift ;;
    --jobs=*) jobs=${1#--jobs=} ;;
    -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *[!0-9]*) names+=("${1#fuzz_}") ;;
    *) minutes=$1 ;;
  esac
  shift
done

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

bash scripts/setup.sh || exit 1
mkdir -p "$out"
if ! cmake --preset sanitize >"$out/build.log" 2>&1; then
  tail -n 40 "$out/build.log"
  exit 1
fi

# The targets as the smoke tests run them (fuzz_<target>): name, program, working directory and seed
# corpus. CTest names a test's program only once it is built, so the fuzzers are built first.
declare -A program workdir seeds
all=()
read_targets() {
  ctest --test-dir "$build" --show-only=json-v1 -L '^fuzz$' >"$out/targets.json" || exit 1
  mapfile -t rows < <(/usr/bin/python3 - "$out/targets.json" <<'EOF'
import json, sys
for test in json.load(open(sys.argv[1]))["tests"]:
    command = test.get("command", ["?"])
    dirs = [a for a in command[1:] if not a.startswith("-")]
    props = {p["name"]: p["value"] for p in test["properties"]}
    seeds = dirs[-1] if len(dirs) > 1 else ""
    print("\t".join([test["name"][len("fuzz_"):], command[0], props.get("WORKING_DIRECTORY", "."), seeds]))
EOF
  )
  all=()
  for row in "${rows[@]}"; do
    IFS=$'\t' read -r name path dir seed <<<"$row"
    all+=("$name")
    program[$name]=$path
    workdir[$name]=$dir
    seeds[$name]=$seed
  done
}
read_targets
[ ${#names[@]} -gt 0 ] || names=("${all[@]}")
for name in "${names[@]}"; do
  if [ -z "${program[$name]:-}" ]; then
    echo "fuzz: no target $name; the targets are: ${all[*]}"
    exit 1
  fi
done
if ! cmake --build --preset sanitize --parallel "$jobs" --target "${names[@]}" >>"$out/build.log" 2>&1; then
  tail -n 60 "$out/build.log"
  exit 1
fi
read_targets

# "1 target", "2 targets": a count with its noun in the right number.
count() { if [ "$1" -eq 1 ]; then echo "1 $2"; else echo "$1 $2s"; fi; }

if [ $merge -eq 1 ]; then
  for name in "${names[@]}"; do
    corpus=$out/$name/corpus
    if [ -z "${seeds[$name]}" ] || [ ! -d "$corpus" ]; then
      echo "merge: $name has no seed corpus or no grown corpus; skipped"
      continue
    fi
    before=$(ls "${seeds[$name]}" | wc -l)
    (cd "${workdir[$name]}" && "${program[$name]}" -merge=1 -rss_limit_mb=2048 -timeout=10 \
      "${seeds[$name]}" "$top/$corpus") >"$out/$name/merge.log" 2>&1 ||
      { echo "merge: $name failed, see $out/$name/merge.log"; continue; }
    echo "merge: $name: $(count "$before" seed), $(ls "${seeds[$name]}" | wc -l) after merging $(count "$(ls "$corpus" | wc -l)" input)"
  done
  exit 0
fi

run_target() {
  local name=$1 dir=$out/$1
  rm -rf "$dir/findings" "$dir/log"
  mkdir -p "$dir/corpus" "$dir/findings"
  local corpora=("$top/$dir/corpus")
  [ -n "${seeds[$name]}" ] && corpora+=("${seeds[$name]}")
  (cd "${workdir[$name]}" && exec "${program[$name]}" -max_total_time=$((minutes * 60)) -rss_limit_mb=2048 \
    -timeout=10 -print_final_stats=1 -artifact_prefix="$top/$dir/findings/" "${corpora[@]}") >"$dir/log" 2>&1
}

echo "fuzz: $(count ${#names[@]} target), $minutes min each, $jobs at once; logs in $out/<target>/log"
running=0
for name in "${names[@]}"; do
  if [ $running -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
  run_target "$name" &
  running=$((running + 1))
done
wait

printf '%-32s %12s %8s %7s %8s  %s\n' target executions exec/s cov ft findings
found=0
for name in "${names[@]}"; do
  log=$out/$name/log
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  last=$(grep -E '^#[0-9]+.* cov: ' "$log" | tail -n 1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  mapfile -t findings < <(ls "$out/$name/findings" 2>/dev/null)
  printf '%-32s %12s %8s %7s %8s  %s\n' "$name" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "${#findings[@]}"
  for f in "${findings[@]}"; do
    found=1
    echo "    $f: (cd ${workdir[$name]} && ${program[$name]} $top/$out/$name/findings/$f)"
  done
done
[ $found -eq 0 ] || exit 1
