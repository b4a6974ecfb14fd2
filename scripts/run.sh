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
# A first build takes minutes: ninja's step counter is shown as it comes (on one line in a
# terminal, cut to its width), the whole output kept in build.log and shown when the build fails.
# A bash loop, not awk: Debian's mawk holds piped input back until its buffer fills.
progress() {
  if [[ -t 2 ]]; then
    local line width shown=0
    while IFS= read -r line; do
      [[ $line =~ ^\[[0-9]+/[0-9]+\] ]] || continue
      width=$(stty size <&2 2>/dev/null | cut -d' ' -f2)
      [[ $width =~ ^[0-9]+$ && $width -gt 1 ]] || width=${COLUMNS:-80}
      line=${line:0:width-1}
      # Blanks, not an escape sequence, clear the rest of the previous line: any terminal can.
      printf '\r%-*s' "$((width - 1))" "$line" >&2
      shown=1
    done
    if ((shown)); then printf '\n' >&2; fi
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
