#!/usr/bin/env bash
# The statistics reports on a real node with two handlers, before any traffic: the thread
# reports read the rows the handlers wrote (access-log, two workers), the handler counters list
# both handlers, and bad arguments print their line without ending the batch. After traffic the
# handler counters add up to the requests sent.
TEST_NAME="stat reports on a real node"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

KORAD=$B/admin/admin/korad
[ -x "$KORAD" ] || fail "korad is not built"

node_config 2
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 2 ]' || fail "handlers not registered"

run() {
  (cd "$T" && timeout 30 "$KORAD" -l -C "$1" < /dev/null > "$T/korad.out" 2>&1)
  RC=$?
  OUT=$(cat "$T/korad.out")
}
has() { printf '%s\n' "$OUT" | grep -qE -- "$1" || fail "$2: expected /$1/ in: $OUT"; }

run "st -t; st -T; st -h; st -h 5; st -v a,,b; oi"
[ $RC = 0 ] || fail "batch ended with $RC"
has '^KIV 0: RDY$' "first handler title"
has '^KIV 1: RDY$' "second handler title"
has '^ +1   WORKER001 +RDY ' "worker row of -t"
has '^ +2   WORKER002 +RDY ' "second worker row of -t"
has '^ +1   WORKER +RDY +2 ' "worker row of -T with two threads"
has '^ +2   SENDFILE +NRDY +0 ' "no sendfile threads"
[ "$(printf '%s\n' "$OUT" | grep -c '^Requests = ')" = 2 ] || fail "-h lists both handlers: $OUT"
has '^st -h option value \(5\) is invalid $' "handler number past the node"
has '^Such server is required\(or remove unnecessary comma\(,\)\)$' "empty pattern piece"
has '^No such server \(a\) is found$' "unknown server"

# After traffic: the handler counters add up to the requests served, whichever handler took each.
echo hello > "$T/docs/hello.txt"
for i in $(seq 1 7); do
  [ "$(curl -s --max-time 10 "http://127.0.0.1:$PORT/hello.txt")" = hello ] || fail "request $i not served"
done
run "st -h"
[ $RC = 0 ] || fail "batch after traffic ended with $RC"
total=$(printf '%s\n' "$OUT" | awk -F' = ' '/^Requests = /{n += $2} END {print n + 0}')
[ "$total" = 7 ] || fail "the handlers count $total requests for the 7 sent: $OUT"
threads=$(printf '%s\n' "$OUT" | awk -F' = ' '/^Requests processed by KIV-thread = /{n += $2} END {print n + 0}')
[ "$threads" = 7 ] || fail "workers count $threads of the 7 static requests: $OUT"
node_halt
node_check_clean
