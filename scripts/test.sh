#!/usr/bin/env bash
# Builds and runs every test: a normal build, then AddressSanitizer + UndefinedBehaviorSanitizer,
# then the fuzz targets for a few seconds each, then ThreadSanitizer for the tests of threaded code
# (the suites that tests/CMakeLists.txt labels "threads").
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
echo "=== dependencies ready at ${SECONDS}s ==="
jobs=$(nproc)

run_build() {  # dir, sanitizer, ctest options (which tests)
  local dir=$1 sanitize=$2
  shift 2
  echo "=== build $dir (sanitizers: ${sanitize:-none}) ==="
  # Line tables are all the debug information a failing test needs, and much quicker to build.
  # One translation unit per target (a unity build) reads the big headers (JSON, HTTP, GoogleTest)
  # once per target instead of once per file: a fraction of the compile time.
  cmake -G Ninja -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=0 \
    -DQUORVEL_SANITIZE="$sanitize" >/dev/null
  cmake --build "$dir" -j"$jobs"
  # Many tests mostly wait (on a child program, a socket, a time-out): twice as many as cores.
  ctest --test-dir "$dir" --output-on-failure -j$((jobs * 2)) "$@"
  echo "=== $dir done at ${SECONDS}s ==="
}

run_build build ""
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_build build-asan "address,undefined"
# Every reader of outside input under libFuzzer for a few seconds each, from its seed corpus.
FUZZ_JOBS=$jobs scripts/fuzz.sh "${FUZZ_SECONDS:-5}"
echo "=== fuzzing done at ${SECONDS}s ==="
TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/tsan.supp" run_build build-tsan "thread" -L threads
