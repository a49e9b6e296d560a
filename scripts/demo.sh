#!/usr/bin/env bash
# A small brenx network on one machine: a router with the test backend and the test relay, a
# server node, a client node and a destination host, each in a network namespace made here.
# Shows the server link, pings the server through the tunnel, sends data through the server's
# exit to the destination with a checksum at both ends, checks that the destination saw the
# connection come from the server's address, prints a summary, stops the nodes with SIGINT and
# removes everything it made, also on failure or Ctrl+C. A failed ping, a connection the exit did
# not carry or damaged data ends it with status 1.
#
#   scripts/demo.sh [BUILD_DIR]        (as root; BUILD_DIR defaults to build/release)
#
# Only namespaces made here are touched: the host's own addresses and routes stay as they are.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build/release}
case $build in /*) ;; *) build=$root/$build ;; esac

brenx_bin=${BRENX_DEMO_BIN:-$build/linux-cli/brenx}
relay_bin=$build/tests/fixtures/brenx_test_relay
backend_py=$root/tests/fixtures/backend/brenx_test_backend.py
python=/usr/bin/python3

# Documentation ranges only, as the test network uses them: every host sits on its own /30 to
# the router; the services answer on the router's loopback.
backend_ip=192.0.2.1
relay_ip=192.0.2.2
backend_port=8443
relay_port=7000
relay_token=1f2e3d4c5b6a7980
credential=brenx-fixture:not-a-real-secret # the test backend's throwaway credential
server_ip=198.51.100.6
client_ip=198.51.100.10
dest_ip=198.51.100.18
dest_port=5001
vpn_server=172.30.0.1

net_name=demo-net
net_password=demo-password-1
transfer_mb=${BRENX_DEMO_MB:-20}

say() { printf '\n== %s\n' "$*"; }
note() { printf '   %s\n' "$*"; }
die() {
    printf '\ndemo: %s\n' "$*" >&2
    exit 1
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }
indent() { sed 's/^/   | /'; }

if [ "$(id -u)" -ne 0 ]; then die "run me as root (network namespaces and TUN devices need it)"; fi
for f in "$brenx_bin" "$relay_bin"; do
    [ -x "$f" ] || die "$f is missing: build the brenx and brenx_test_relay targets first"
done
for tool in ip "$python" openssl ping; do
    command -v "$tool" >/dev/null || die "$tool is missing: run scripts/setup.sh"
done

# Namespace helpers shared with the shell tests: unique names, and on exit every process inside
# is ended and the namespace deleted. Its traps are replaced below by ours, which stop the nodes
# cleanly first.
. tests/fixtures/netns/netns.sh

tmp=$(mktemp -d /tmp/brenx-demo.XXXXXX)
server_pid=
client_pid=
relay_pid=
backend_pid=
cleaned=

stop_node() { # stop_node PID NAME: SIGINT, the program's clean stop; SIGKILL if it hangs
    local pid=$1 i
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
    kill -INT "$pid" 2>/dev/null
    for i in $(seq 1 150); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
        note "$2 did not stop within 15 s: killed"
        kill -KILL "$pid" 2>/dev/null
    fi
    wait "$pid" 2>/dev/null
}

cleanup() {
    [ -n "$cleaned" ] && return
    cleaned=1
    trap '' INT TERM
    stop_node "$client_pid" client
    stop_node "$server_pid" server
    # Closing their control channels ends the relay and the backend.
    exec 7>&- 8>&-
    for pid in $relay_pid $backend_pid; do
        timeout 5 tail --pid="$pid" -f /dev/null 2>/dev/null || kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    local made=$BRXT_NETNS_MADE
    brxt_netns_cleanup
    rm -rf "$tmp"
    [ -n "$made" ] && note "removed the namespaces$made, their processes and $tmp"
}
trap 'cleanup' EXIT
trap 'echo; note "interrupted: cleaning up"; exit 130' INT
trap 'exit 143' TERM

# wait_for FILE TEXT SECONDS PID: true once FILE holds TEXT; false if PID ended or time ran out.
wait_for() {
    local end=$(($(date +%s) + $3))
    while [ "$(date +%s)" -lt $end ]; do
        grep -qF -- "$2" "$1" 2>/dev/null && return 0
        kill -0 "$4" 2>/dev/null || { grep -qF -- "$2" "$1" 2>/dev/null; return; }
        sleep 0.1
    done
    return 1
}

# Prints what the relay has seen, for a node that did not come up.
relay_counters() {
    echo '{"op":"counters"}' >&7 && sleep 0.3 && note "relay counters: $(tail -n 1 "$tmp/relay.out")"
}

# --- 1. the network ------------------------------------------------------------------------------
say "Building the network in namespaces"
brxt_netns_add rtr RTR || die "cannot make a namespace"
brxt_netns_add srv SRV || die "cannot make a namespace"
brxt_netns_add cl CLI || die "cannot make a namespace"
brxt_netns_add dst DST || die "cannot make a namespace"
ip netns exec "$RTR" sysctl -q -w net.ipv4.ip_forward=1 || die "router: ip_forward"
ip -n "$RTR" addr add $backend_ip/32 dev lo || die "router: backend address"
ip -n "$RTR" addr add $relay_ip/32 dev lo || die "router: relay address"
link() { # link NS INDEX HOST_IP ROUTER_IP
    brxt_netns_veth "$1" up0 "$3/30" "$RTR" "h$2" "$4/30" &&
        ip -n "$1" route add default via "$4"
}
link "$SRV" 0 $server_ip 198.51.100.5 || die "server link"
link "$CLI" 1 $client_ip 198.51.100.9 || die "client link"
link "$DST" 3 $dest_ip 198.51.100.17 || die "destination link"
note "router  $RTR: backend $backend_ip:$backend_port, relay $relay_ip:$relay_port"
note "server  $SRV: $server_ip"
note "client  $CLI: $client_ip"
note "dest    $DST: $dest_ip"

# Control channels: the relay and the backend read commands from standard input and end when it
# closes, so each gets a fifo that this script holds open (descriptors 7 and 8) until cleanup.
mkfifo "$tmp/relay.in" "$tmp/backend.in"
# --config-follows-nodes: the relay raises its config id as nodes join and stop, which tells the
# nodes to fetch their peers again, so the server learns of the client when it comes.
ip netns exec "$RTR" "$relay_bin" --bind $relay_ip --port $relay_port --token $relay_token \
    --config-follows-nodes 1 <"$tmp/relay.in" >"$tmp/relay.out" 2>&1 &
relay_pid=$!
exec 7>"$tmp/relay.in"
wait_for "$tmp/relay.out" "PORT $relay_port" 10 "$relay_pid" ||
    die "the test relay did not start: $(cat "$tmp/relay.out")"

sh tests/fixtures/tls/make_ca.sh "$tmp/tls" $backend_ip >/dev/null 2>&1 ||
    die "making the throwaway certificates failed"
ip netns exec "$RTR" env BRENX_BACKEND_AUTH=$credential "$python" "$backend_py" \
    --host $backend_ip --port $backend_port --cert "$tmp/tls/server.pem" \
    --key "$tmp/tls/server.key" --relay $relay_ip:$relay_port --relay-token $relay_token \
    <"$tmp/backend.in" >"$tmp/backend.out" 2>"$tmp/backend.err" &
backend_pid=$!
exec 8>"$tmp/backend.in"
wait_for "$tmp/backend.out" "PORT $backend_port" 15 "$backend_pid" ||
    die "the test backend did not start: $(cat "$tmp/backend.err")"
note "test relay and test backend (throwaway CA in $tmp/tls) are up"

node_env=(env BRENX_BACKEND_HOST=$backend_ip:$backend_port BRENX_BACKEND_AUTH=$credential
    SSL_CERT_FILE="$tmp/tls/ca.pem" BRENX_DNS_SERVER=$dest_ip)

# --- 2. the nodes --------------------------------------------------------------------------------
say "Starting the server node: brenx server $net_name $net_password demoserver01"
t0=$(now_ms)
ip netns exec "$SRV" "${node_env[@]}" "$brenx_bin" server $net_name $net_password demoserver01 \
    </dev/null >"$tmp/server.log" 2>&1 &
server_pid=$!
if ! wait_for "$tmp/server.log" "Server ready" 60 "$server_pid"; then
    indent <"$tmp/server.log"
    relay_counters
    die "the server did not become ready"
fi
server_ms=$(($(now_ms) - t0))
sleep 0.3 # the link and its QR code follow the ready line
indent <"$tmp/server.log"
server_seen=$(wc -l <"$tmp/server.log")
note "server ready after $server_ms ms"

say "Starting the client node: brenx client laptop $net_name $net_password democlient01"
t0=$(now_ms)
ip netns exec "$CLI" "${node_env[@]}" "$brenx_bin" client laptop $net_name $net_password \
    democlient01 </dev/null >"$tmp/client.log" 2>&1 &
client_pid=$!
ready=
wait_for "$tmp/client.log" "Client ready" 60 "$client_pid" && ready=1
if [ -z "$ready" ]; then
    indent <"$tmp/client.log"
    relay_counters
    die "the client did not become ready"
fi
client_ms=$(($(now_ms) - t0))
indent <"$tmp/client.log"
client_seen=$(wc -l <"$tmp/client.log")
note "client ready after $client_ms ms"
note "the client's host now routes all IPv4 into the tunnel but for the backend and relay:"
for target in $dest_ip $vpn_server $backend_ip $relay_ip; do
    ip -n "$CLI" -4 route get $target | head -n 1 | indent
done

# --- 3. traffic ----------------------------------------------------------------------------------
say "Ping from the client to the server's VPN address $vpn_server"
rtt=
if ip netns exec "$CLI" ping -c 5 -i 0.2 -W 3 $vpn_server >"$tmp/ping.out" 2>&1; then
    indent <"$tmp/ping.out"
    rtt=$(sed -n 's|.* = [0-9.]*/\([0-9.]*\)/.*|\1|p' "$tmp/ping.out")
else
    indent <"$tmp/ping.out"
    note "the ping through the tunnel failed"
fi

# The destination's listener: takes connections one after another, answers each with the byte
# count and SHA-256 of what it received and where it came from.
cat >"$tmp/listener.py" <<'PY'
import hashlib, socket, sys
srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind((sys.argv[1], int(sys.argv[2])))
srv.listen(4)
print("LISTENING", flush=True)
while True:
    conn, peer = srv.accept()
    with conn:
        digest, count = hashlib.sha256(), 0
        while True:
            chunk = conn.recv(1 << 16)
            if not chunk:
                break
            digest.update(chunk)
            count += len(chunk)
        line = "%d %s %s" % (count, digest.hexdigest(), peer[0])
        print("RECEIVED", line, flush=True)
        conn.sendall((line + "\n").encode())
PY
# The sender: MEGABYTES of random data with a progress line, then the listener's answer.
cat >"$tmp/sender.py" <<'PY'
import hashlib, os, socket, sys, time
host, port, size = sys.argv[1], int(sys.argv[2]), int(float(sys.argv[3]) * 1000000)
s = socket.create_connection((host, port), timeout=10)
digest, sent, start, shown = hashlib.sha256(), 0, time.monotonic(), 0.0
tty = sys.stderr.isatty()
while sent < size:
    block = os.urandom(min(1 << 16, size - sent))
    s.sendall(block)
    digest.update(block)
    sent += len(block)
    now = time.monotonic()
    if size > 1000000 and (now - shown > (0.2 if tty else 2.0) or sent == size):
        shown = now
        rate = sent * 8 / max(now - start, 1e-6) / 1e6
        sys.stderr.write("%s   sent %6.1f of %.1f MB  %7.1f Mbit/s%s"
                         % ("\r" if tty else "", sent / 1e6, size / 1e6, rate, "" if tty else "\n"))
if size > 1000000 and tty:
    sys.stderr.write("\n")
s.shutdown(socket.SHUT_WR)
answer = s.makefile().readline().split()
seconds = time.monotonic() - start
print("SENT %d %s %.3f %s" % (sent, digest.hexdigest(), seconds, " ".join(answer)))
PY

say "TCP through the server's exit: client -> $dest_ip:$dest_port (the destination host)"
ip netns exec "$DST" "$python" "$tmp/listener.py" $dest_ip $dest_port \
    >"$tmp/listener.out" 2>&1 &
listener_pid=$!
wait_for "$tmp/listener.out" LISTENING 10 "$listener_pid" || die "the listener did not start"

# A connection carried by the exit reaches the destination from the server's own address; one
# from any other address (the client's own, say) did not go through the tunnel at all.
exit_works=
mbit=
checked=
if timeout 20 ip netns exec "$CLI" "$python" "$tmp/sender.py" $dest_ip $dest_port 0.001 \
    >"$tmp/probe.out" 2>&1 && [ "$(awk '{print $2, $3}' "$tmp/probe.out")" = \
    "$(awk '{print $5, $6}' "$tmp/probe.out")" ]; then
    seen_from=$(awk '{print $7}' "$tmp/probe.out")
    if [ "$seen_from" = "$server_ip" ]; then
        exit_works=1
        note "a probe connection works; the destination saw it come from $seen_from,"
        note "the server's own address: it left the tunnel through the server's exit"
    else
        note "A PROBE CONNECTION GOT THROUGH, BUT NOT THROUGH THE SERVER'S EXIT: the destination"
        note "saw it come from '$seen_from', not from the server's address $server_ip."
    fi
else
    note "THE TCP EXIT DOES NOT WORK: a connection from the client to the destination did"
    note "not get through the server ($(tail -n 1 "$tmp/probe.out" | cut -c1-100))."
fi
[ -n "$exit_works" ] || note "Skipping the data transfer; the demo will fail after its clean-up."

if [ -n "$exit_works" ]; then
    note "sending $transfer_mb MB of random data, SHA-256 computed at both ends"
    if timeout 300 ip netns exec "$CLI" "$python" "$tmp/sender.py" $dest_ip $dest_port \
        "$transfer_mb" >"$tmp/transfer.out"; then
        read -r _ sent_bytes sent_sha seconds got_bytes got_sha got_from _ <"$tmp/transfer.out"
        note "client sent      $sent_bytes bytes, sha256 $sent_sha"
        note "destination got  $got_bytes bytes, sha256 $got_sha, from $got_from"
        if [ "$got_from" != "$server_ip" ]; then
            note "NOT THROUGH THE EXIT: the data came from '$got_from', not from $server_ip"
        elif [ "$sent_bytes" = "$got_bytes" ] && [ "$sent_sha" = "$got_sha" ]; then
            mbit=$(awk -v b="$sent_bytes" -v s="$seconds" 'BEGIN { printf "%.1f", b * 8 / s / 1e6 }')
            checked=$sent_bytes
            note "checksums match: $checked bytes in $seconds s, $mbit Mbit/s"
        else
            note "MISMATCH: the data did not arrive intact"
        fi
    else
        note "the transfer failed: $(cat "$tmp/transfer.out")"
    fi
fi

echo '{"op":"counters"}' >&7
sleep 0.3
forwarded=$(tail -n 1 "$tmp/relay.out" | sed -n 's/.*"forwarded":\([0-9]*\).*/\1/p')

# --- 4. stop -------------------------------------------------------------------------------------
say "Stopping the nodes with SIGINT (their clean stop)"
stop_node "$client_pid" client
stop_node "$server_pid" server
tail -n +$((client_seen + 1)) "$tmp/client.log" | sed 's/^/   | client: /'
tail -n +$((server_seen + 1)) "$tmp/server.log" | grep -v '^Ctrl' | sed 's/^/   | server: /' |
    tail -n 8
client_pid=
server_pid=

say "Summary"
row() { printf '   %-14s %s\n' "$1" "$2"; }
row "server ready" "$server_ms ms after start"
row "client ready" "$client_ms ms after start"
if [ -n "$rtt" ]; then
    row "ping" "$rtt ms average round trip, client to $vpn_server (the server) through the relay"
else
    row "ping" "failed"
fi
if [ -n "$exit_works" ] && [ -n "$checked" ]; then
    row "TCP exit" "$mbit Mbit/s client -> destination, $checked bytes checked (SHA-256)"
elif [ -n "$exit_works" ]; then
    row "TCP exit" "FAILED: connects, but the transfer failed or did not come through the exit"
else
    row "TCP exit" "FAILED: the connection was not carried by the server's exit"
fi
[ -n "$forwarded" ] && row "relay" "forwarded $forwarded WireGuard messages between the nodes"
# A failed ping, a connection the exit did not carry, or damaged data fails the demo.
if [ -z "$rtt" ] || [ -z "$checked" ]; then
    printf '\ndemo: FAILED (see above)\n' >&2
    exit 1
fi
exit 0
