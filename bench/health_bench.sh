#!/usr/bin/env bash
# GET /api/v1/health through the whole program (gateway and routes, access log off and on)
# against a bare cpp-httplib server with the same settings answering the same JSON, driven by wrk
# on loopback in the same run. Prints requests/s of each and the ratios, and the median time of
# 100 requests sent one after another on one kept-alive connection (curl).
#   bench/health_bench.sh [seconds per run, default 10] [connections, default 32]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
connections=${2:-32}

if ! command -v wrk >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq wrk
fi
scripts/install-deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_BENCH=ON -DQUORVEL_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j4 --target QuorvelAI health_peer_bench >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_for_health() {  # port
  for _ in $(seq 1 200); do
    curl -sf "http://127.0.0.1:$1/api/v1/health" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "server on port $1 did not answer" >&2
  return 1
}

measure() {  # port -> "requests per second" "median milliseconds on one kept-alive connection"
  local url="http://127.0.0.1:$1/api/v1/health" rps median args=()
  rps=$(wrk -t2 -c"$connections" -d"${seconds}s" "$url" | awk '/^Requests\/sec:/ {print $2}')
  for _ in $(seq 1 100); do args+=(-o /dev/null "$url"); done
  median=$(curl -s -w '%{time_total}\n' "${args[@]}" | sort -n | awk '{ t[NR] = $1 } END { printf "%.3f", (t[50] + t[51]) / 2 * 1000 }')
  echo "$rps $median"
}

run_program() {  # access_log (true|false) -> requests per second
  local port dir
  port=$(free_port)
  dir="$work/program-$1"
  mkdir -p "$dir/config"
  # The rate limit is off: wrk is one client that would be refused after 120 requests.
  cat >"$dir/config/config.json" <<JSON
{"llm": {"base_url": "http://127.0.0.1:9"},
 "web": {"port": $port, "log": {"access_log": $1}, "rate_limit": {"requests_per_minute": 0}}}
JSON
  (cd "$dir" && exec "$OLDPWD/build-bench/bin/QuorvelAI" --no-cli >"$dir/out.log" 2>"$dir/err.log") &
  local pid=$!
  pids+=("$pid")
  wait_for_health "$port"
  measure "$port"
  kill -TERM "$pid"
  wait "$pid" || true
}

run_peer() {
  local port
  port=$(free_port)
  build-bench/bin/health_peer_bench "$port" &
  local pid=$!
  pids+=("$pid")
  wait_for_health "$port"
  measure "$port"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

read -r peer peer_ms <<<"$(run_peer)"
read -r off off_ms <<<"$(run_program false)"
read -r on on_ms <<<"$(run_program true)"
echo "wrk: $connections connections, ${seconds}s per run, $(nproc) cores; median of 100 on one kept-alive connection"
printf 'bare cpp-httplib          : %12.0f req/s   median %s ms\n' "$peer" "$peer_ms"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
printf 'QuorvelAI, access log off : %12.0f req/s   median %s ms   ratio %s\n' "$off" "$off_ms" "$(ratio "$off" "$peer")"
printf 'QuorvelAI, access log on  : %12.0f req/s   median %s ms   ratio %s\n' "$on" "$on_ms" "$(ratio "$on" "$peer")"
