# The node fixture of the end-to-end tests (sourced): a temporary installation with a small
# configuration compiled by gramc, the manager, the listener once it is built, and real handlers.
#
#   node_config [KIVS]   writes and compiles the configuration (NODE named $NODENAME, free
#                        loopback port, unique ShmKey, every path inside $T); NODE_EXTRA holds
#                        more NODE keys and DOMAIN_EXTRA more DOMAIN keys, each followed by a
#                        comma; KIV_THREAD_EXTRA more KIV_THREAD keys, each preceded by a comma;
#                        NODE_SECTIONS whole sections appended to the file
#   node_boot [ARGS]     boots the whole node with stenk (manager, listener, handlers), as an
#                        operator does; ARGS go to stenk
#   node_halt            stops it with halst -z and waits for the manager to end
#   kiv_pids             the running handlers' pids (process rows 2 and up)
#
# Lower level, for the handler's own tests that drive one process at a time:
#   node_start           starts the manager alone
#   start_kiv [ARGS]     starts one handler with -I and -b, waits for its SIGUSR1
#   node_start_pyl       starts the real listener (bin/pyl, whence the manager restarts it)
#   node_start_one_kiv   the three above for a node of one handler, then waits until the
#                        handler is registered and the client port listens; URL is its address
#   node_down            DOWN 108 from a test client registered as the shutdown kind
#   node_down_kivs_ok    node_down, then the manager and every handler of KIV_PIDS ended with 0
#   node_check_clean     fails when a segment of KEY..KEY+4 or a process of the run is left
#   peek ARGS            reads the node's shared memory (stub_shmpeek)
#   script_server_ready NAME [HANDLERS]
#                        waits until server NAME is READY in the tables of the first HANDLERS
#                        handlers (default: all of them), i.e. a process of it has registered
#                        there and its requests are handed on rather than answered 503; fails
#                        the test when that takes more than 30 s of waiting
#   at_rest PID          no thread of process PID runs or waits stopped for its tracer: each is
#                        blocked in a call of its own, so a tracer has seen every call they made
#                        before (its record of them is whole once it is told to end)
#   mon CMDS             what the monitor console (dalv -l -s) prints for CMDS on this node
#   svr_counts NAME      "handed answered queued" of server NAME in the first handler, as the
#                        monitor console reports them (st -v): the requests handed to a process
#                        so far, those of them answered, and the requests waiting in the
#                        handler's queue now; empty when the console shows no such row
#
# The helpers it builds on are sourced from one place, so that moving them means changing the
# line below only.
OV_E2E_HELPERS=${OV_E2E_HELPERS:-$OV_SOURCE_DIR/tests/e2e/lib}
source "$OV_E2E_HELPERS/mox_env.bash"

GRAMC=$B/admin/cfl/gramc
KIV=$B/kiv/kiv
PYL=$B/pyl/pyl
[ -x "$GRAMC" ] || fail "gramc is not built"
[ -x "$KIV" ] || fail "kiv is not built"
# The tools start and the manager restarts the node's programs from bin/: the real ones here.
ln -sf "$KIV" "$T/bin/kiv"
ln -sf "$PYL" "$T/bin/pyl"
ln -sf "$MOX" "$T/bin/mox"
ln -sf "$B/admin/boot/stenk" "$T/bin/stenk"
ln -sf "$B/admin/down/halst" "$T/bin/halst"
NODENAME=${NODENAME:-$(hostname | cut -d. -f1)}
KIV_PIDS=()

# A loopback port nothing listens on now, reserved for this test (fixture.bash free_ports).
free_port() { free_ports 1; }

node_config() {
  local kivs=${1:-1}
  NODE_KIVS=$kivs
  pick_key small || fail "no free ShmKey range"
  PORT=$(free_port) || fail "no free port"
  mkdir -p "$T/docs" "$T/appbin" "$T/log"
  cat > "$T/config/orvane.m" <<CFG
*DOMAIN
testdom     DomainID = 0, ${DOMAIN_EXTRA:-}
            NKivChkTime = 60

*NODE
node1       NodeName = "$NODENAME",
            OrvaneDir = "$T",
            DocRoot = "$T/docs",
            AppDir = "$T/appbin",
            PathDir = "$T/path",
            ShmKey = $KEY,
            Kiv = $kivs, ${NODE_EXTRA:-}
            MaxUser = ${NODE_MAXUSER:-$(( kivs * 16 ))},
            Listen = "127.0.0.1:$PORT"

*KIV_THREAD
node1       WorkerThreads = 2${KIV_THREAD_EXTRA:-}
${NODE_SECTIONS:-}
CFG
  ( cd "$T/config" && ORVANEDIR=$T "$GRAMC" -i orvane.m -o ovconfig > "$T/gramc.out" 2>&1 )
  [ -s "$ORVANE_CONFIG" ] || fail "gramc did not compile the node: $(cat "$T/gramc.out")"
}

node_start() {
  start_mox
  S1=$(seg_bytes "$KEY")
  [ -n "$S1" ] || fail "segment 1 missing after the manager's start"
}

# start_kiv [extra arguments]: the new handler's pid is appended to KIV_PIDS.
start_kiv() {
  GOT_USR1=0
  ( cd "$T" && exec "$T/bin/kiv" -I "testdom_$$" -b $$ "$@" >> "$T/kiv.out" 2>&1 ) &
  local pid=$!
  KIV_PIDS+=("$pid")
  wait_until 20 got_usr1 || fail "handler $pid did not signal the end of its start-up"
}

node_boot() {
  ( cd "$T" && timeout 60 "$T/bin/stenk" "$@" > "$T/boot.out" 2>&1 < /dev/null ) ||
    fail "stenk failed: $(tail -20 "$T/boot.out")"
  MOXPID=$(mox_pid)
  [ -n "$MOXPID" ] || fail "no manager in the PID file after the boot"
  S1=$(seg_bytes "$KEY")
  [ -n "$S1" ] || fail "segment 1 missing after the boot"
}

# proxy_node_boot: configures (one handler) and boots a node whose REVERSE_PROXY route "up" sends
# /p/... to the upstream at $UP (upstream_start) as /svc/...; NODE_EXTRA as the caller set it.
proxy_node_boot() {
  NODE_SECTIONS="*REVERSE_PROXY
up          PathPrefix = \"/p\",
            ServerPathPrefix = \"/svc\",
            ServerAddress = \"127.0.0.1:$UP\""
  node_config 1
  node_boot
}

node_halt() {
  ( cd "$T" && timeout 60 "$T/bin/halst" -z > "$T/halt.out" 2>&1 < /dev/null ) ||
    fail "halst failed: $(tail -20 "$T/halt.out")"
  grep -q "HALST: Orvane is down" "$T/halt.out" || fail "halst did not bring the node down: $(tail -20 "$T/halt.out")"
  wait_until 15 '! alive "$MOXPID"' || fail "manager still running after halst"
  MOXPID=
}

# Handlers in process rows 2 .. 2+Kiv-1 with status 1 (registered).
kiv_pids() {
  local st pid
  while read -r st pid; do
    [ "$st" = 1 ] && echo "$pid"
  done <<< "$(peek tproc 2 "${NODE_KIVS:-1}")"
  return 0
}

# The real listener as bin/pyl, started as the boot tool starts it; PYLPID is its pid.
node_start_pyl() {
  [ -x "$PYL" ] || fail "pyl is not built"
  GOT_USR1=0
  ( cd "$T" && exec "$T/bin/pyl" -b $$ -I "testdom_$$" >> "$T/pyl.out" 2>&1 ) &
  PYLPID=$!
  wait_until 20 got_usr1 || fail "listener did not signal the end of its start-up"
}

node_start_one_kiv() {
  node_start
  node_start_pyl
  start_kiv
  wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
  wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"
  URL=http://127.0.0.1:$PORT
}

peek() { "$STUBS/stub_shmpeek" -k "$KEY" -s "$S1" "$@"; }

# A script server's process exists before it has registered with the handlers; until it has, a
# handler answers its requests 503. The handler's own table says when it has: the row the handler
# consults before handing a request on, one per handler, READY (1) once the process registered.
server_rows_ready() {
  local rows
  rows=$(peek svrready "$1" | head -n "$2")
  [ "$(grep -cx 1 <<< "$rows")" = "$2" ]
}
script_server_ready() {
  local want=${2:-${NODE_KIVS:-1}}
  wait_until 30 "server_rows_ready '$1' $want" ||
    fail "server $1 not READY in $want handler(s): $(peek svrready "$1" | paste -sd' ')"
}

# The state is the field after the command's name, which may itself hold spaces and parentheses.
at_rest() {
  awk '{ sub(/^.*\) /, ""); if ($1 == "R" || $1 == "t") busy = 1 } END { exit busy }' /proc/"$1"/task/*/stat 2> /dev/null
}

# The console runs in T, where the node's configuration is.
mon() {
  local dalv=$B/admin/admin/dalv
  [ -x "$dalv" ] || fail "dalv is not built"
  ( cd "$T" && timeout 30 "$dalv" -l -s -C "$1" < /dev/null 2>&1 )
}
# The server's row of handler 0 ends in "reqs count cqcnt aqcnt qpcnt emcnt rscnt rbcnt".
svr_counts() {
  mon "st -v $1" | awk -v s="$1" '$1 == 0 && $2 == s {print $(NF - 7), $(NF - 6), $(NF - 5); exit}'
}

# Every process of this run (they all carry this run's STUB_LOG in their environment).
run_pids() {
  local f p
  # shellcheck disable=SC2013 # /proc paths are plain words
  for f in $(grep -lsxzF "STUB_LOG=$STUB_LOG" /proc/[0-9]*/environ); do
    p=${f#/proc/}
    p=${p%/environ}
    [ "$p" = $$ ] && continue
    alive "$p" && echo "$p"
  done
}

node_down() {
  : > "$T/down.log"
  STUB_LOG=$T/down.log timeout 60 "$STUBS/stub_down" -s 0 > /dev/null 2>&1 || fail "shutdown client failed"
  grep -q "msgtype=1108 rcode=-1" "$T/down.log" || fail "DOWN not completed: $(cat "$T/down.log")"
  reap_mox "manager still running after DOWN"
}

node_down_kivs_ok() {
  local p st
  node_down
  [ "$rc" -eq 0 ] || fail "manager exit status $rc"
  for p in "${KIV_PIDS[@]}"; do
    wait "$p"
    st=$?
    [ $st -eq 0 ] || fail "handler $p ended with $st"
  done
}

# Fails when anything of the run is left, after removing it.
node_check_clean() {
  local left=() i p
  for i in 0 1 2 3 4; do
    [ -n "$(seg_bytes $((KEY + i)))" ] && left+=("segment $((KEY + i))")
  done
  wait_until 10 '[ -z "$(run_pids)" ]'
  for p in $(run_pids); do left+=("process $p ($(tr '\0' ' ' < /proc/"$p"/cmdline 2>/dev/null))"); kill -9 "$p"; done
  [ ${#left[@]} -eq 0 ] || fail "left behind: ${left[*]}"
}

# Handler lines of the system log, wherever the manager wrote them.
kiv_lines() { mox_lines | grep "KIV("; }

# Tests that log to "$T/log/access.log" with the response source ("%c") as the last field:
# the records written so far, and the source of the newest one ("hc" from the response cache).
alog_lines() { wc -l < "$T/log/access.log" 2> /dev/null || echo 0; }
alog_last_source() { tail -n 1 "$T/log/access.log" | awk '{print $NF}'; }
