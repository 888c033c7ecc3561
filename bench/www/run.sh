#!/usr/bin/env bash
# Measures the web server against nginx on loopback with wrk, in one run:
#   bench/www/run.sh [build folder] [seconds per sample] [samples]
# Both answer GET / with the same page body. Three runs, each alternating the two servers over
# the samples (after a warm-up of each): keep-alive off (every request opens a connection),
# keep-alive on, and keep-alive off while 64 idle and 8 trickling connections are held open.
# Prints the median requests per second and p99 latency of each with their spread, the ratios
# of the server to nginx, and of each server under the slow connections to itself without them.
# Runs as root or as any other user (nginx's paths all lie in its own temporary folder).
# Informative only: it never fails because of a time.
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" 2>/dev/null && pwd)" || { echo "no build folder ${1:-$root/build}"; exit 0; }
seconds="${2:-5}"
samples="${3:-3}"
server="$build/bench/www/www_bench_server"
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || { echo "$tool is not installed (scripts/setup.sh installs it)"; exit 0; }
done
[ -x "$server" ] || { echo "build the benchmark first: bash scripts/build.sh $build"; exit 0; }
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
python=/usr/bin/python3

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

free_port() { "$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

# Waits until a server answers on port (at most 10 s); false when it never does.
wait_answer() {
  for _ in $(seq 1 200); do
    curl -s -o /dev/null --noproxy "*" -q --max-time 1 "http://127.0.0.1:$1/" && return 0
    sleep 0.05
  done
  return 1
}

# Our server, as the program runs it (8 workers, 1000 connection objects, read time-out 10 s),
# once with keep-alive off and once on. Its serving folder holds no file, so the page "" answers
# GET / from memory.
mkdir -p "$work/empty"
# Run in this shell (not in a command substitution), so that the clean-up knows the process.
start_ours() {  # output file, extra option -> sets started_port
  (cd "$work/empty" && exec "$server" "$work/index.html" $2) > "$1" 2>&1 &
  pids+=($!)
  started_port=""
  for _ in $(seq 1 100); do
    started_port="$(head -n1 "$1" 2>/dev/null | sed -n 's/^port \([0-9]*\)$/\1/p')"
    [ -n "$started_port" ] && break
    sleep 0.05
  done
}
start_ours "$work/close.out" ""
ours_close="$started_port"
start_ours "$work/keep.out" "--keep-alive"
ours_keep="$started_port"
{ [ -n "$ours_close" ] && [ -n "$ours_keep" ]; } || { echo "the test server did not start"; cat "$work"/*.out; exit 0; }

# nginx with every path inside its own folder, so that it also starts for a user who cannot
# write the system's nginx folders; one port without keep-alive, one with it.
nginx_close="$(free_port)"
nginx_keep="$(free_port)"
n="$work/nginx"
mkdir -p "$n/logs" "$n/tmp"
cat > "$n/nginx.conf" <<CONF
worker_processes auto;
error_log $n/logs/error.log;
pid $n/nginx.pid;
events { worker_connections 4096; }
http {
  access_log off;
  default_type text/html;
  client_body_temp_path $n/tmp/body;
  proxy_temp_path $n/tmp/proxy;
  fastcgi_temp_path $n/tmp/fastcgi;
  uwsgi_temp_path $n/tmp/uwsgi;
  scgi_temp_path $n/tmp/scgi;
  server {
    listen 127.0.0.1:$nginx_close;
    keepalive_timeout 0;
    root $work;
    location / { index index.html; }
  }
  server {
    listen 127.0.0.1:$nginx_keep;
    keepalive_timeout 65;
    keepalive_requests 1000000;
    root $work;
    location / { index index.html; }
  }
}
CONF
"$nginx_bin" -p "$n" -e "$n/logs/error.log" -c "$n/nginx.conf" -g 'daemon off;' 2>"$n/start.err" &
pids+=($!)

for port in "$ours_close" "$ours_keep" "$nginx_close" "$nginx_keep"; do
  wait_answer "$port" || { echo "no answer on port $port"; cat "$n/start.err" "$n/logs/error.log" 2>/dev/null; exit 0; }
done
ours_body="$(curl -s --noproxy "*" -q "http://127.0.0.1:$ours_close/")"
nginx_body="$(curl -s --noproxy "*" -q "http://127.0.0.1:$nginx_close/")"
[ "$ours_body" = "$nginx_body" ] || echo "note: the two bodies differ"

results="$work/results"
: > "$results"

# One wrk sample: mode server port connection-header -> appends "mode server rps p99-ms".
sample() {
  local out rps p99
  out="$(wrk -t 4 -c 32 -d "${seconds}s" --latency -H "Connection: $4" "http://127.0.0.1:$3/" 2>&1)"
  rps="$(echo "$out" | awk '/Requests\/sec:/ {print $2}')"
  p99="$(echo "$out" | awk '$1=="99%" {v=$2; u=v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
         f = (u=="us") ? 0.001 : (u=="s") ? 1000 : 1; printf "%.3f", v * f}')"
  if [ -z "$rps" ] || [ -z "$p99" ]; then echo "wrk gave no figures for $2 ($1):"; echo "$out" | tail -n 5; return; fi
  echo "$1 $2 $rps $p99" >> "$results"
}

# Slow connections held open against a port while a sample runs.
pressure_pid=""
pressure_on() {
  "$python" "$root/bench/www/pressure.py" "$1" 64 8 > "$work/pressure.out" 2>&1 &
  pressure_pid=$!
  pids+=($pressure_pid)
  for _ in $(seq 1 200); do grep -q ready "$work/pressure.out" 2>/dev/null && return 0; sleep 0.05; done
  echo "the slow connections did not open"; cat "$work/pressure.out"
}
pressure_off() { [ -n "$pressure_pid" ] && kill "$pressure_pid" 2>/dev/null; wait "$pressure_pid" 2>/dev/null; pressure_pid=""; }

run_mode() {  # mode header ours-port nginx-port with-pressure
  local round first second
  wrk -t 2 -c 8 -d 1s -H "Connection: $2" "http://127.0.0.1:$3/" > /dev/null 2>&1  # warm-up
  wrk -t 2 -c 8 -d 1s -H "Connection: $2" "http://127.0.0.1:$4/" > /dev/null 2>&1
  for round in $(seq 1 "$samples"); do
    if [ $((round % 2)) -eq 1 ]; then first=server; second=nginx; else first=nginx; second=server; fi
    for who in $first $second; do
      local port="$3"; [ "$who" = nginx ] && port="$4"
      [ "$5" = yes ] && pressure_on "$port"
      sample "$1" "$who" "$port" "$2"
      [ "$5" = yes ] && pressure_off
    done
  done
}

echo "wrk: 4 threads, 32 connections, $samples samples of ${seconds}s per server and run, alternating;"
echo "GET / ($(wc -c < "$work/index.html") bytes); slow: 64 idle and 8 trickling connections held open"
run_mode close close "$ours_close" "$nginx_close" no
run_mode keep-alive keep-alive "$ours_keep" "$nginx_keep" no
run_mode close+slow close "$ours_close" "$nginx_close" yes

awk '
  function median(list, n,   a, i, j, t) {
    n = split(list, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    lo = a[1]; hi = a[n]
    return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  { rps[$1 " " $2] = rps[$1 " " $2] " " $3; p99[$1 " " $2] = p99[$1 " " $2] " " $4 }
  END {
    printf "%-12s %-7s %10s %23s %10s %21s\n", "run", "server", "req/s", "(min..max)", "p99 ms", "(min..max)"
    split("close keep-alive close+slow", modes, " ")
    for (m = 1; m <= 3; m++) for (s = 0; s < 2; s++) {
      who = s ? "nginx" : "server"; k = modes[m] " " who
      if (!(k in rps)) continue
      r = median(rps[k]); rl = lo; rh = hi; p = median(p99[k])
      R[k] = r; P[k] = p
      printf "%-12s %-7s %10.0f %10.0f..%-10.0f %10.2f %9.2f..%-9.2f\n", modes[m], who, r, rl, rh, p, lo, hi
    }
    print ""
    for (m = 1; m <= 3; m++) {
      a = modes[m] " server"; b = modes[m] " nginx"
      if ((a in R) && (b in R) && R[b] > 0 && P[b] > 0)
        printf "ratio server/nginx, %-10s req/s %.2f   p99 %.2f\n", modes[m] ":", R[a] / R[b], P[a] / P[b]
    }
    for (s = 0; s < 2; s++) {
      who = s ? "nginx" : "server"; a = "close+slow " who; b = "close " who
      if ((a in R) && (b in R) && R[b] > 0 && P[b] > 0)
        printf "%-6s with the slow connections / without: req/s %.2f   p99 %.2f\n", who, R[a] / R[b], P[a] / P[b]
    }
  }' "$results"
exit 0
