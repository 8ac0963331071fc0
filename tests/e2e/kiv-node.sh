#!/usr/bin/env bash
# A two-handler node without a listener: both handlers start and show in the process rows, the
# later one links to the earlier one's kivd socket, both attach the node's secret, both keep
# trying the listener (quickly twenty times, then slowly), -o/-e name their files by handler
# index, and DOWN ends them: UNREGISTER, exit 0, no restart, kivd files and segments gone.
TEST_NAME="two-handler node without listener"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

node_config 2
node_start
start_kiv
start_kiv -o "$T/x/out" -e "$T/x/err"
K0=${KIV_PIDS[0]}
K1=${KIV_PIDS[1]}

[ "$(peek tproc 2)" = "1 $K0" ] || fail "row 2: $(peek tproc 2), want 1 $K0"
[ "$(peek tproc 3)" = "1 $K1" ] || fail "row 3: $(peek tproc 3), want 1 $K1"
[ "$(peek kivmax)" = 16 ] || fail "NODE kiv_maxuser: $(peek kivmax)"
[ -S "$T/path/kivd000" ] && [ -S "$T/path/kivd001" ] || fail "kivd sockets missing"

# Handler 1 holds a connection to handler 0's socket.
ss -xp | grep "pid=$K1," | grep -q "$T/path/kivd000" ||
  ss -xp | grep "kivd000" | grep -q "pid=$K0," ||
  fail "no handler link: $(ss -xp | grep "$T/path")"
ss -xp | grep "$T/path/kivd000" | grep -qv "LISTEN" || fail "nothing connected to kivd000: $(ss -xp | grep kivd)"

secret=$(printf '%08x' $((KEY + 4)))
for p in "$K0" "$K1"; do
  grep -qi "SYSV$secret" "/proc/$p/maps" || fail "handler $p has not attached the node secret"
done

[ -f "$T/x/out_001" ] || fail "-o did not make out_001: $(ls -l "$T/x" 2>&1)"
[ -f "$T/x/err_1" ] || fail "-e did not make err_1: $(ls -l "$T/x" 2>&1)"
for f in "$T/x" "$T/x/out_001" "$T/x/err_1"; do
  [ $(( 0$(stat -c %a "$f") & 2 )) -eq 0 ] || fail "$f is world-writable"
done

# Twenty quick attempts a second apart, then (after a silent twenty-first) the slow pace.
wait_until 60 '[ $(kiv_lines | grep "KIV($K0)" | grep -c "KIV-00072.*fail count=21,") -ge 1 ]' ||
  fail "no slow retry after twenty failures: $(kiv_lines | grep "KIV($K0)" | grep KIV-00072 | tail -3)"
for n in $(seq 1 20); do
  kiv_lines | grep "KIV($K0)" | grep -q "KIV-00072\] Failed to connect to PYL. fail count=$n, " || fail "count $n missing"
done
t20=$(kiv_lines | grep "KIV($K0)" | grep "fail count=20," | head -1 | sed 's/^\[\([^]]*\)\].*/\1/')
t21=$(kiv_lines | grep "KIV($K0)" | grep "fail count=21," | head -1 | sed 's/^\[\([^]]*\)\].*/\1/')
gap=$(( $(date -d "$t21" +%s) - $(date -d "$t20" +%s) ))
[ $gap -ge 9 ] || fail "slow retry came after $gap s"
t1=$(kiv_lines | grep "KIV($K0)" | grep "fail count=1," | head -1 | sed 's/^\[\([^]]*\)\].*/\1/')
quick=$(( $(date -d "$t20" +%s) - $(date -d "$t1" +%s) ))
[ $quick -ge 17 ] && [ $quick -le 23 ] || fail "twenty quick attempts took $quick s"

node_down_kivs_ok
[ ! -e "$T/path/kivd000" ] && [ ! -e "$T/path/kivd001" ] || fail "kivd socket files left"
node_check_clean
echo "PASS: $TEST_NAME"
