#!/usr/bin/env bash
# Measures the web server against nginx on loopback, in one run, with wrk:
#   bench/www/run.sh [build folder] [seconds]
# Both answer GET / with the same page body; keep-alive is off on both (every request opens a
# new connection). Prints requests per second and latency percentiles of each and their ratio.
# Informative only: it never fails because of a time.
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" 2>/dev/null && pwd)" || { echo "no build folder ${1:-$root/build}"; exit 0; }
seconds="${2:-10}"
server="$build/bench/www/www_bench_server"
for tool in wrk nginx; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || { echo "$tool is not installed (scripts/setup.sh installs it)"; exit 0; }
done
[ -x "$server" ] || { echo "build the benchmark first: bash scripts/build.sh $build"; exit 0; }
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

work="$(mktemp -d)"
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

# The page: about 1 KiB of HTML.
{
  echo "<html><head><title>Survey</title></head><body><form method=\"post\" action=\"/\">"
  for i in $(seq 1 12); do echo "<p>Question $i <input type=\"radio\" name=\"q$i\" value=\"Yes\">Yes</p>"; done
  echo "<input type=\"submit\" name=\"Submit\" value=\"Send\"></form></body></html>"
} > "$work/index.html"
chmod 644 "$work/index.html"

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

# Our server: 8 workers, page "" answers the page from memory.
mkdir -p "$work/empty"  # its serving folder holds no file, so the page "" answers GET /
(cd "$work/empty" && exec "$server" "$work/index.html") > "$work/server.out" 2>&1 &
pids+=($!)
port=""
for _ in $(seq 1 100); do
  port="$(head -n1 "$work/server.out" 2>/dev/null | sed -n 's/^port \([0-9]*\)$/\1/p')"
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "the test server did not start"; cat "$work/server.out"; exit 0; }

nport="$(free_port)"
mkdir -p "$work/nginx/logs"
cat > "$work/nginx.conf" <<CONF
worker_processes auto;
error_log $work/nginx/logs/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;
  default_type text/html;
  server {
    listen 127.0.0.1:$nport;
    root $work;
    location / { index index.html; }
  }
}
CONF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx.conf" -g 'daemon off;' 2>"$work/nginx.err" &
pids+=($!)
sleep 0.5

measure() {  # name url -> prints a summary line, sets rps
  local name="$1" url="$2" out
  out="$(wrk -t 4 -c 32 -d "${seconds}s" --latency -H 'Connection: close' "$url" 2>&1)"
  rps="$(echo "$out" | awk '/Requests\/sec:/ {print $2}')"
  local p50 p75 p90 p99
  p50="$(echo "$out" | awk '$1=="50%" {print $2}')"
  p75="$(echo "$out" | awk '$1=="75%" {print $2}')"
  p90="$(echo "$out" | awk '$1=="90%" {print $2}')"
  p99="$(echo "$out" | awk '$1=="99%" {print $2}')"
  printf '%-8s %12s req/s   latency p50 %-9s p75 %-9s p90 %-9s p99 %-9s\n' \
    "$name" "${rps:-?}" "${p50:-?}" "${p75:-?}" "${p90:-?}" "${p99:-?}"
  if [ -z "$rps" ]; then echo "$out" | tail -n 5; fi
}

# Check both answer the same body first.
ours="$(curl -s --noproxy "*" "http://127.0.0.1:$port/")"
theirs="$(curl -s --noproxy "*" "http://127.0.0.1:$nport/")"
[ "$ours" = "$theirs" ] || echo "note: the two bodies differ"

echo "wrk: 4 threads, 32 connections, ${seconds}s, Connection: close, GET / ($(wc -c < "$work/index.html") bytes)"
measure server "http://127.0.0.1:$port/"; ours_rps="$rps"
measure nginx "http://127.0.0.1:$nport/"; nginx_rps="$rps"
if [ -n "$ours_rps" ] && [ -n "$nginx_rps" ]; then
  awk -v a="$ours_rps" -v b="$nginx_rps" 'BEGIN { if (b > 0) printf "ratio server/nginx: %.2f\n", a / b }'
fi
exit 0
