#!/usr/bin/env bash
# The statistics reports after proxied traffic, and with no handler ready. Requests through a
# reverse proxy to a back end show in `st -rp` as the count of the proxy's connection rows. With
# the manager up and no handler registered, `st -t` prints its report and fails, and the batch
# still runs the next command.
TEST_NAME="stat reports after proxied traffic and with no handler ready"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

KORAD=$B/admin/admin/korad
[ -x "$KORAD" ] || fail "korad is not built"

upstream_start

NODE_SECTIONS="*REVERSE_PROXY
up          PathPrefix = \"/p\",
            ServerPathPrefix = \"/svc\",
            ServerAddress = \"127.0.0.1:$UP\",
            MinPersistentServerConnections = 1,
            MaxPersistentServerConnections = 1,
            PersistentServerCheckUrl = \"/svc/ping\",
            PersistentServerCheckTime = 300,
            PersistentServerTimeout = 300"
node_config 1

run() {
  (cd "$T" && timeout 30 "$KORAD" -l -C "$1" < /dev/null > "$T/korad.out" 2>&1)
  RC=$?
  OUT=$(cat "$T/korad.out")
}

# No handler registered: every handler row is NOT_READY.
node_start
run "st -t; oi"
[ $RC = 0 ] || fail "the console ended with $RC after st -t"
printf '%s\n' "$OUT" | grep -q '^KIV 0: NRDY$' || fail "st -t printed no report for the handler: $OUT"
printf '%s\n' "$OUT" | grep -q "Orvane All Node Info" || fail "oi did not run after st -t: $OUT"
node_down

node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
SENT=5
for i in $(seq 1 $SENT); do
  [ "$(curl -s --max-time 10 "http://127.0.0.1:$PORT/p/item$i")" = ok ] || fail "proxied request $i not served"
done
[ "$(grep -c ' GET /svc/item' "$ULOG")" = $SENT ] || fail "the back end saw $(grep -c ' GET /svc/item' "$ULOG") requests"
run "st -rp"
[ $RC = 0 ] || fail "st -rp ended with $RC"
# Rows of the pooled connection: (rpi)rproxyname rpgname status count idle spri clid ssl
# websocket; with no group the name column is empty, so the count is the sixth field from the end.
total=$(printf '%s\n' "$OUT" | awk '/^ +\( *[0-9]+\)up / {n += $(NF - 5)} END {print n + 0}')
[ "$total" = $SENT ] || fail "st -rp counts $total requests through 'up' for the $SENT sent: $OUT"
node_halt
kill "$UPID"
wait "$UPID" 2> /dev/null
node_check_clean
echo "PASS: $TEST_NAME"
