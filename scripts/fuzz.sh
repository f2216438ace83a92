#!/usr/bin/env bash
# Fuzzes the parsers: scripts/fuzz.sh [MINUTES] [TARGET...]
#
# Installs what it needs from Debian when it is missing (the project's
# packages through setup.sh, clang, the libFuzzer runtime and the
# symbolizer), builds the fuzz targets of tests/fuzz with libFuzzer
# and the address and undefined-behaviour sanitizers into build-fuzz, then
# for each target in turn (all when none is named):
#   - replays its known reproducers (tests/fuzz/regressions/TARGET),
#   - fuzzes it for MINUTES (default 2) from its corpus, one process at a
#     time; a crash is kept (one input per kind of failure) and the run goes
#     on for the time left.
# New crashes go to build-fuzz/crashes/TARGET, inputs that found new paths
# to build-fuzz/corpus/TARGET (the committed corpus is only read), each
# run's log to build-fuzz/logs. Ends with one line per target: run time,
# executions per second, corpus size, crashes. The exit status is 1 when a
# reproducer fails or a new crash was found.
set -euo pipefail

cd "$(dirname "$0")/.."
root_dir=$(pwd)
build_dir="${FUZZ_BUILD_DIR:-$root_dir/build-fuzz}"
# Shared with the other builds of this tree, so two compiles never run at once.
build_lock="${KV_BUILD_LOCK:-/tmp/kv-build.lock}"
# The oldest of Debian 12's clang releases that takes GCC 12's C++23 library
# whole: older ones lack the concepts its std::expected asks for.
llvm=19
# (llvm brings the symbolizer that puts names on the sanitizers' stacks)
clang_packages=("clang-$llvm" "libclang-rt-$llvm-dev" "llvm-$llvm")
# A crashing parser is restarted for the time left, up to this many times.
max_restarts=20

minutes=2
if [[ $# -gt 0 && "$1" =~ ^[0-9]+([.][0-9]+)?$ ]]; then
  minutes=$1
  shift
fi
seconds=$(awk -v m="$minutes" 'BEGIN { s = int(m * 60); print (s < 1 ? 1 : s) }')

all_targets=()
for f in tests/fuzz/*_fuzz.cpp; do
  t=$(basename "$f" _fuzz.cpp)
  all_targets+=("$t")
done
targets=("$@")
[[ ${#targets[@]} -eq 0 ]] && targets=("${all_targets[@]}")
for t in "${targets[@]}"; do
  if [[ ! -f "tests/fuzz/${t}_fuzz.cpp" ]]; then
    echo "fuzz.sh: no target \"$t\"; there are: ${all_targets[*]}" >&2
    exit 2
  fi
done

# ---------------------------------------------------------------- packages

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

missing=()
for p in "${clang_packages[@]}"; do installed "$p" || missing+=("$p"); done
if [[ "$(id -u)" -eq 0 ]]; then
  ./scripts/setup.sh
  if [[ ${#missing[@]} -gt 0 ]]; then
    echo "fuzz.sh: installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
elif [[ ${#missing[@]} -gt 0 ]]; then
  echo "fuzz.sh: missing ${missing[*]}; run as root to install them" >&2
  exit 2
fi

# ---------------------------------------------------------------- build

binary() { echo "$build_dir/tests/fuzz/fuzz_$1"; }

echo "fuzz.sh: building ${targets[*]} in $build_dir"
mkdir -p "$build_dir"
if [[ ! -f "$build_dir/CMakeCache.txt" ]]; then
  flock "$build_lock" cmake -S "$root_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER="clang-$llvm" -DCMAKE_CXX_COMPILER="clang++-$llvm" -DKALVESTA_FUZZ=ON >/dev/null
fi
build_targets=()
for t in "${targets[@]}"; do build_targets+=("fuzz_$t"); done
flock "$build_lock" cmake --build "$build_dir" -j "$(nproc)" --target "${build_targets[@]}"

# ---------------------------------------------------------------- runs

symbolizer="/usr/lib/llvm-$llvm/bin/llvm-symbolizer"
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:external_symbolizer_path=$symbolizer}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:external_symbolizer_path=$symbolizer}"
engine_options=(-close_fd_mask=1 -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=2048)

# The first line that says what went wrong, from a run's log.
verdict() {
  grep -m1 -E "ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|broken:" "$1" |
    sed -E 's/==[0-9]+==//; s/0x[0-9a-f]+/0x.../g' || true
}

# The verdict and the first frames of ours from the stack that follows it.
show_crash() {
  local log=$1
  echo "      $(verdict "$log")"
  awk 'seen && /^ +#[0-9]+ /{ print; n++; next } seen && n > 0 { exit }
       /ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|broken:/ { seen = 1 }' "$log" |
    grep -v -E "libFuzzer|fuzzer::|__sanitizer|__asan|__ubsan|libc\.so|/usr/lib/llvm| main |__libc_start" |
    sed -E 's/^ *#[0-9]+ 0x[0-9a-f]+ in /        /' | head -6 || true
}

mkdir -p "$build_dir/logs"
status=0
summary=()
for t in "${targets[@]}"; do
  bin=$(binary "$t")
  crashes="$build_dir/crashes/$t"
  work="$build_dir/corpus/$t"
  mkdir -p "$crashes" "$work"

  # Known reproducers first: each in a process of its own, so one failing shows the next.
  regressions="tests/fuzz/regressions/$t"
  failing=()
  seen=()  # what failed so far: the fuzzing keeps no second input for the same failure
  if [[ -d "$regressions" ]]; then
    for input in "$regressions"/*; do
      log="$build_dir/logs/$t-regression-$(basename "$input").log"
      if ! "$bin" "${engine_options[@]}" "$input" >"$log" 2>&1; then
        failing+=("$(basename "$input")")
        seen+=("$(verdict "$log")")
        echo "fuzz.sh: $t: reproducer $input fails:"
        show_crash "$log"
        status=1
      fi
    done
  fi

  echo "fuzz.sh: $t: fuzzing for ${seconds}s"
  marker="$build_dir/logs/.$t.start"
  touch "$marker"
  left=$seconds runs=0 execs=0 elapsed=0
  while [[ $left -gt 0 && $runs -le $max_restarts ]]; do
    log="$build_dir/logs/$t-run$runs.log"
    start=$(date +%s)
    set +e
    "$bin" "${engine_options[@]}" -max_total_time="$left" -artifact_prefix="$crashes/" "$work" "tests/fuzz/corpus/$t" \
      >"$log" 2>&1
    rc=$?
    set -e
    took=$(( $(date +%s) - start ))
    elapsed=$((elapsed + took))
    left=$((left - (took > 0 ? took : 1)))
    runs=$((runs + 1))
    n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    execs=$((execs + ${n:-0}))
    if [[ $rc -ne 0 ]]; then
      input=$(sed -n 's/.*Test unit written to //p' "$log" | tail -1)
      what=$(verdict "$log")
      if printf '%s\n' "${seen[@]-}" | grep -qxF -- "$what"; then
        [[ -n "$input" ]] && rm -f "$input"
        continue
      fi
      seen+=("$what")
      echo "fuzz.sh: $t: crash after ${elapsed}s, input $input, log $log:"
      show_crash "$log"
    fi
  done
  new_crashes=$(find "$crashes" -type f -newer "$marker" | wc -l)
  corpus_size=$(( $(find "$work" -type f | wc -l) + $(find "tests/fuzz/corpus/$t" -type f | wc -l) ))
  rate=$(( elapsed > 0 ? execs / elapsed : execs ))
  [[ $new_crashes -gt 0 ]] && status=1
  line=$(printf "%-11s %5ss  %7s exec/s  corpus %5s  crashes %s" "$t" "$elapsed" "$rate" "$corpus_size" "$new_crashes")
  [[ ${#failing[@]} -gt 0 ]] && line+="  failing reproducers: ${failing[*]}"
  summary+=("$line")
done

echo
echo "fuzz.sh: summary (crash inputs in $build_dir/crashes, logs in $build_dir/logs)"
printf '%s\n' "${summary[@]}"
exit $status
