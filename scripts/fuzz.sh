#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang in build-fuzz/ and runs each for the given
# number of seconds (default 60), starting from its seed corpus in fuzz/corpus/<name>/.
# New inputs go to build-fuzz/corpus/<name>/, so the seed corpus in the tree stays as it is.
# A target that finds a crash leaves its input in build-fuzz/ and the script fails.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=${FUZZ_JOBS:-4}

# The build's own packages, then Debian's clang and the runtime of its version, which holds
# libclang_rt.fuzzer (libclang-rt-<major>-dev).
scripts/install-deps.sh
scripts/install-deps.sh clang
clang_major=$(clang -dumpversion | cut -d. -f1)
scripts/install-deps.sh "libclang-rt-$clang_major-dev"

echo "=== build build-fuzz (clang, libFuzzer + address,undefined) ==="
CC=clang CXX=clang++ cmake -G Ninja -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=0 \
  -DQUORVEL_BUILD_FUZZ=ON -DQUORVEL_BUILD_TESTS=OFF >/dev/null
targets=()
for source in fuzz/*_fuzz.cpp; do
  targets+=("$(basename "$source" .cpp)")
done
cmake --build build-fuzz -j"$jobs" --target "${targets[@]}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1
# Runs one target from its seed corpus; its log goes to build-fuzz/<target>.log.
fuzz_one() {
  local target=$1 name=${1%_fuzz}
  mkdir -p "build-fuzz/corpus/$name" "fuzz/corpus/$name"
  (cd build-fuzz && "bin/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 "corpus/$name" "../fuzz/corpus/$name" 2>"$target.log")
}

# As many targets at once as there are jobs; each is one process on one core.
failed=()
for ((first = 0; first < ${#targets[@]}; first += jobs)); do
  group=("${targets[@]:first:jobs}")
  pids=()
  for target in "${group[@]}"; do
    echo "=== fuzz $target for ${seconds}s ==="
    fuzz_one "$target" &
    pids+=($!)
  done
  for i in "${!group[@]}"; do
    target=${group[$i]}
    if wait "${pids[$i]}"; then
      grep -E '^(Done|stat::number_of_executed_units)' "build-fuzz/$target.log" | sed "s/^/$target: /" || true
    else
      tail -n 60 "build-fuzz/$target.log"
      echo "$target failed; see build-fuzz/$target.log"
      failed+=("$target")
    fi
  done
done
[ ${#failed[@]} -eq 0 ] || exit 1
