#!/usr/bin/env bash
# Builds tunnel and tunneld (and nothing else: scripts/test.sh builds the
# rest in the same tree), then runs a tunnel end to end on this machine, all on
# loopback: tunneld (the development server, with a self-signed certificate
# the client is told to trust), a small local web app, `tunnel login` into a
# temporary home, `tunnel http`, and a request to the public URL through the
# tunnel. Stops everything it started and exits 0, or says which step failed.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --demo build -DCMAKE_BUILD_TYPE=RelWithDebInfo

work=$(mktemp -d /tmp/tunnel-demo.XXXXXX)
pids=()
token="tok-demo-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"

stop_all() {
  # Newest first: the client, then the app, then the server.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    local pid=${pids[i]}
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
  done
  pids=()
}

fail() {
  echo "demo: $1" >&2
  for log in "$work"/*.log; do
    [[ -s $log ]] || continue
    echo "--- $(basename "$log") ---" >&2
    tail -n 60 "$log" >&2
  done
  stop_all
  rm -rf "$work"
  exit 1
}
trap 'fail "interrupted"' INT TERM
trap 'stop_all; rm -rf "$work"' EXIT

# Waits up to $1 seconds for the command after it to succeed; gives up at
# once if the process $2 has ended.
wait_for() {
  local limit=$1 pid=$2
  shift 2
  for _ in $(seq $((limit * 10))); do
    "$@" >/dev/null 2>&1 && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

echo "== starting tunneld (TLS, self-signed certificate, loopback only)"
build/tunneld --listen 127.0.0.1:0 --http-addr 127.0.0.1:0 \
  --addr-file "$work/addr" --http-addr-file "$work/http" --write-cert "$work/tunneld.pem" \
  --token "$token" >"$work/tunneld.log" 2>&1 &
pids+=($!)
wait_for 10 "${pids[-1]}" grep -q . "$work/http" || fail "tunneld did not start"
server=$(<"$work/addr")
router=$(<"$work/http")
echo "   tunnel server $server, HTTP router $router"

echo "== starting a small web app on loopback"
mkdir -p "$work/site"
cat >"$work/site/index.html" <<'HTML'
<!doctype html>
<title>tunnel demo</title>
<h1>Hello from a local web app, served through the tunnel.</h1>
HTML
app_port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
/usr/bin/python3 -m http.server "$app_port" --bind 127.0.0.1 --directory "$work/site" >"$work/app.log" 2>&1 &
pids+=($!)
wait_for 10 "${pids[-1]}" curl -sf --max-time 2 "http://127.0.0.1:$app_port/" || fail "the web app did not start"
echo "   app on 127.0.0.1:$app_port"

# The client's credentials live in a temporary home; it trusts tunneld's
# certificate through SSL_CERT_FILE, so TLS is verified, not switched off.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" SSL_CERT_FILE="$work/tunneld.pem"
mkdir -p "$HOME"

echo "== tunnel login"
build/tunnel login --token "$token" --server "$server" --apex localhost || fail "tunnel login failed"

echo "== tunnel http $app_port --hostname demo"
build/tunnel http "$app_port" --hostname demo >"$work/tunnel.log" 2>&1 &
pids+=($!)
wait_for 15 "${pids[-1]}" grep -q 'msg="tunnel registered"' "$work/tunnel.log" || fail "the tunnel did not come up"
public=$(grep -o 'public=[^ ]*' "$work/tunnel.log" | head -n1 | cut -d= -f2)
echo "   registered: $public"

router_port=${router##*:}
url="http://demo.localhost:$router_port/"
echo "== curl $url (through tunneld and the tunnel)"
page=$(curl -sS --max-time 10 --resolve "demo.localhost:$router_port:127.0.0.1" "$url") ||
  fail "the request through the tunnel failed"
echo "$page"
grep -q "Hello from a local web app" <<<"$page" || fail "the page that came back is not the app's"

echo "== stopping"
stop_all
echo "demo: OK, the request went visitor -> tunneld -> tunnel -> local app and back"
