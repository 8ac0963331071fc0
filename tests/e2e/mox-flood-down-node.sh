#!/usr/bin/env bash
# Forwards for a node that is down are held in a bounded queue: with node 1 configured but never
# started, SVC_REGISTERs on node 0 carrying 56 MiB of names to forward are all answered 1171,
# the manager's anonymous memory grows by no more than the queue's 32 MiB bound plus slack (the
# forwards past it are refused), and the refusal is logged once for the whole episode.
TEST_NAME="bounded queue for a down node"
E2E_HELPERS=$OV_SOURCE_DIR/tests/e2e/lib
# Freed request bodies must go back to the system at once, or the allocator's quarantine would
# hide the difference between a bounded and an unbounded queue.
MOX_E2E_ASAN=detect_leaks=0:quarantine_size_mb=0
source "$E2E_HELPERS/mox_env.bash"
source "$E2E_HELPERS/mox_nodes.bash"

QUEUE_MIB=32   # the per-node queue's byte bound in the manager
SLACK_MIB=10   # one request in flight, its copy, allocator and sanitizer overhead
SLOTS=65536    # service-table slots: an SVC_REGISTER may carry this many names (1 MiB)
MSGS=56        # SVC_REGISTERs sent, each forwarded to node 1 whole: 56 MiB in all

make_nodes -j 1 -S 0 -T $SLOTS
mkdir -p "$T/appbin" && ln -sf "$STUBS/stub_svr" "$T/appbin/websvr"
start_node 0
MOX0=${NODE_PIDS[0]}
[ "$(shmpeek 0 node 1)" = 1 ] && fail "node 1 is up though it was never started"

# RssAnon: the manager's own heap, without the shared segments it maps.
anon_kib() { awk '/^RssAnon:/ {print $2}' "/proc/$1/status"; }
status_line() { grep -E '^(VmRSS|VmHWM|RssAnon|RssShmem):' "/proc/$1/status" | tr -s ' \t' ' ' | tr '\n' ' '; }
base=$(anon_kib "$MOX0") || fail "no status for the manager (pid $MOX0)"
echo "before: $(status_line "$MOX0")"

# Names left empty are skipped by the table but the body still goes to the other node whole.
for m in $(seq 1 $MSGS); do
  out=$(ORVANE_PATHDIR=$T/path/n0/ timeout 20 "$STUBS/stub_admcmd" -k 4 -n websvr -g 0 -m 171 -f 1 \
        -c $SLOTS -B $((SLOTS * 16)) -W 10000) || fail "SVC_REGISTER $m: client failed: $out"
  echo "$out" | grep -q "^answer msgtype=1171 " || fail "SVC_REGISTER $m answered: $out"
done

peak=$(anon_kib "$MOX0")
echo "manager anonymous memory: ${base} KiB before, ${peak} KiB after; $(status_line "$MOX0")"
grown=$(( (peak - base) / 1024 ))
[ $grown -le $((QUEUE_MIB + SLACK_MIB)) ] ||
  fail "anonymous memory grew by $grown MiB for a down node, bound $((QUEUE_MIB + SLACK_MIB)) MiB"
# The queue does fill: the refused forwards are what keeps the memory bounded.
wait_until 5 '[ "$(node_lines | grep -c "MOX-00200")" -ge 1 ]' || fail "the full queue was never reported (MOX-00200)"
n=$(node_lines | grep -c "MOX-00200")
[ "$n" = 1 ] || fail "MOX-00200 logged $n times in one episode: $(node_lines | grep MOX-00200 | head -3)"
node_lines | grep -q "MOX-00200.*nodei=1" || fail "MOX-00200 does not name node 1: $(node_lines | grep MOX-00200)"
echo "PASS: $TEST_NAME"
