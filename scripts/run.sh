#!/usr/bin/env bash
# Builds QuorvelAI (without the tests) and starts it from the repository root, where it finds
# config/config.json and the plug-ins. Arguments go to the program, e.g.
#   scripts/run.sh http://127.0.0.1:8080 llama3 --no-web
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# The program looks for plug-ins in ./bin/Release (among other places) below its working
# directory, so the build writes the plug-in straight there (ignored by git).
# One translation unit per target: the big headers are read once, so a first build is quick.
# Ninja like the other scripts, in a directory of its own: CMake cannot switch the generator of a
# directory configured before (build-run/ of earlier versions used Unix Makefiles).
dir=build-program
cmake -G Ninja -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_BUILD_TESTS=OFF \
  -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=0 \
  -DQUORVEL_PLUGIN_OUTPUT_DIR="$PWD/bin/Release" >/dev/null
# A first build takes minutes: ninja's step counter is shown as it goes (on one line in a
# terminal), the whole output kept in build.log and shown when the build fails.
progress() {
  if [[ -t 2 ]]; then
    awk '/^\[[0-9]+\/[0-9]+\]/ { printf "\r\033[K  %s", substr($0, 1, 100) > "/dev/stderr"; fflush("/dev/stderr"); shown = 1 }
         END { if (shown) printf "\n" > "/dev/stderr" }'
  else
    grep --line-buffered -E '^\[[0-9]+/[0-9]+\]' >&2 || true
  fi
}
echo "Building QuorvelAI in $dir/ (log: $dir/build.log)" >&2
if ! cmake --build "$dir" -j"$(nproc)" 2>&1 | tee "$dir/build.log" | progress; then
  cat "$dir/build.log" >&2
  exit 1
fi
exec "$dir/bin/QuorvelAI" "$@"
