#!/usr/bin/env bash
# Builds the benchmarks (optimised) and runs them side by side with the tools a user would otherwise
# run: curl against nginx on 127.0.0.1 (http and https) for downloads, curl -T against a plain sink for
# uploads, curl | tee | sha256sum for download-and-verify, nlohmann/json for frames and messages.
# Run on demand, never by the test suite or CI. Installs nginx (Debian's package) when it is missing,
# starts its own nginx on loopback ports with a throw-away certificate and stops it again.
# Then the node as a whole: job pickup against the fake relay and runtime, the idle program's memory
# after large messages (under dbus-run-session) and its cost (under xvfb-run and dbus-run-session).
# Live transcription streams 10 minutes of audio in real time (LIVE_ASR_SECONDS, LIVE_ASR_SPEED).
# Usage: bench/run.sh [MiB per body, default 1024] [rounds per pair, default 5]
set -euo pipefail
cd "$(dirname "$0")/.."
mib=${1:-1024}
rounds=${2:-5}

need=()
command -v curl >/dev/null || need+=(curl)
command -v openssl >/dev/null || need+=(openssl)
[ -x /usr/sbin/nginx ] || need+=(nginx-light)
[ -f /usr/include/nlohmann/json.hpp ] || need+=(nlohmann-json3-dev)
if [ ${#need[@]} -gt 0 ]; then
  # Installing nginx must not start the system's own server on port 80.
  made_policy=
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d && chmod 755 /usr/sbin/policy-rc.d && made_policy=1
  fi
  apt-get update -q >/dev/null || true
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}" >/dev/null || status=$?
  [ -n "$made_policy" ] && rm -f /usr/sbin/policy-rc.d
  [ "${status:-0}" -eq 0 ] || { echo "bench: cannot install ${need[*]}" >&2; exit 1; }
fi

cmake -S . -B build/bench -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=Release -DNODE_BENCH=ON >/dev/null
cmake --build build/bench -j "${JOBS:-2}" --target large_body_bench output_upload_bench json_bench frame_route_bench \
  inventory_bench graph_bundle_bench job_pickup_bench idle_cost_bench idle_memory_bench live_asr_bench relay_message_bench \
  queued_jobs_bench

# Everything on a RAM disk, so the disk under test is the page cache, as in curl's case.
ram=/dev/shm
[ -d "$ram" ] || ram=${TMPDIR:-/tmp}
work=$(mktemp -d -p "$ram" ostrel-bench.XXXXXX)
nginx_pid=
cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill -QUIT "$nginx_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$nginx_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
mkdir -p "$work/www" "$work/tls" "$work/out"
chmod 755 "$work/www"
head -c $((mib << 20)) /dev/urandom >"$work/www/body.bin"
chmod 644 "$work/www/body.bin"

# A throw-away CA and a server certificate for 127.0.0.1.
(
  cd "$work/tls"
  openssl req -x509 -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout ca.key -out ca.pem \
    -days 1 -subj "/CN=ostrel bench CA" 2>/dev/null
  openssl req -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout server.key -out server.csr \
    -subj "/CN=127.0.0.1" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >ext.cnf
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 1 \
    -extfile ext.cnf 2>/dev/null
)

free_port() {
  local p
  for _ in $(seq 100); do
    p=$((20000 + RANDOM % 40000))
    if ! ss -Hltn "sport = :$p" | grep -q .; then echo "$p"; return; fi
  done
  echo "bench: no free port" >&2
  exit 1
}
http_port=$(free_port)
https_port=$(free_port)
while [ "$https_port" = "$http_port" ]; do https_port=$(free_port); done

cat >"$work/nginx.conf" <<EOF
daemon off;
worker_processes 1;
error_log $work/error.log;
pid $work/nginx.pid;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  default_type application/octet-stream;
  server { listen 127.0.0.1:$http_port; root $work/www; }
  server {
    listen 127.0.0.1:$https_port ssl;
    ssl_certificate $work/tls/server.pem;
    ssl_certificate_key $work/tls/server.key;
    root $work/www;
  }
}
EOF
/usr/sbin/nginx -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$http_port/" 2>/dev/null && break
  kill -0 "$nginx_pid" 2>/dev/null || { cat "$work/error.log" >&2; exit 1; }
  sleep 0.1
done

echo "== transfers (nginx on 127.0.0.1:$http_port and :$https_port, files on $ram)"
build/bench/bench/large_body_bench --file "$work/www/body.bin" \
  --http "http://127.0.0.1:$http_port/body.bin" --https "https://127.0.0.1:$https_port/body.bin" \
  --ca "$work/tls/ca.pem" --dir "$work/out" --rounds "$rounds"
echo "== generation output upload (agent) against curl -T"
build/bench/bench/output_upload_bench "$mib" "$rounds" "$ram"
echo "== JSON"
build/bench/bench/json_bench 15
echo "== relay frame: reading loop and decode against one decode"
build/bench/bench/frame_route_bench 9
echo "== relay messages: peak memory at 20 and 60 MiB"
build/bench/bench/relay_message_bench
echo "== model inventory at 100 to 30,000 models"
build/bench/bench/inventory_bench 5
echo "== graph bundle download and verify, cache hit"
build/bench/bench/graph_bundle_bench "$mib"
echo "== job pickup: relay frame to runtime child"
build/bench/bench/job_pickup_bench 200
echo "== a flood of queued jobs: what each costs while queued, what a drained queue leaves"
build/bench/bench/queued_jobs_bench 5000 300 10
for kind in chat embed talk ocr asr; do
  build/bench/bench/queued_jobs_bench 5000 1 0 "$kind" | tail -n 3
done
echo "== resident memory of the idle program after large relay messages"
dbus-run-session -- build/bench/bench/idle_memory_bench 5
echo "== idle cost of the signed-in, connected program, window hidden"
xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- build/bench/bench/idle_cost_bench 60
echo "== live transcription: 16 kHz audio in 200 ms frames, relay -> node -> runtime"
build/bench/bench/live_asr_bench "${LIVE_ASR_SECONDS:-600}" "${LIVE_ASR_SPEED:-1}" "$ram"
