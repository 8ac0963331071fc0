#!/usr/bin/env bash
# Server processes register on a handler's kivd socket: a fake server process gets 1101 naming
# its slot and client id and its slot row shows it READY with its real pid; a bad slot and a
# first message that does not fit the first buffer close the link; a second handler of the node
# still links to the first (its peer row) while the node runs.
TEST_NAME="server-process registration on the handler socket"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
SPR=$STUBS/stub_spr

NODE_SECTIONS='*SVRGROUP
cgig        SvrType = CGI

*SERVER
cgi1        SvgName = cgig,
            MaxProc = 2'
node_config 2
node_start
start_kiv
start_kiv
wait_until 20 '[ "$(kiv_pids | wc -l)" = 2 ]' || fail "handlers not registered"
K0=${KIV_PIDS[0]}
K1=${KIV_PIDS[1]}
# Handler 1 registers on kivd000 as a handler of this node: its peer is not refused.
sleep_until_linked() { kiv_lines | grep -q "KIV($K1).*" ; }
wait_until 20 sleep_until_linked || fail "handler 1 logged nothing"

# spr ARGS: runs the fake server process against handler 0 for at most a few seconds.
spr() { timeout 20 "$SPR" "$T/path/kivd000" "$@" 2>&1; }

spr 0 1 --flags 0x20006 --wait 8 > "$T/spr1.out" &
SPRJOB=$!
wait_until 10 'grep -q "^reply" "$T/spr1.out"' || fail "no answer to REGISTER: $(cat "$T/spr1.out")"
read -r _ mt rc cd clid fl <<< "$(grep "^reply" "$T/spr1.out")"
[ "$mt $rc $cd $fl" = "msgtype=1101 rcode=0 cd=1 flags=0x20004" ] || fail "REGISTER answer: $(cat "$T/spr1.out")"
[ "${clid#clid=}" -gt 0 ] || fail "client id: $clid"
SPRPID=$(pgrep -f "^$SPR $T/path/kivd000 0 1" | head -1)
wait_until 10 '[ "$(peek spr 0 1)" = "1 $SPRPID 1" ]' || fail "slot row: $(peek spr 0 1), want '1 $SPRPID 1'"
wait "$SPRJOB"

out=$(spr 0 99 --wait 3)
[ "$out" = closed ] || fail "REGISTER for slot 99: $out"
wait_until 10 'kiv_lines | grep -q "KIV-00044"' || fail "bad slot not logged"

out=$(spr 0 0 --mode big-first --wait 3)
[ "$out" = closed ] || fail "3,000-byte first message: $out"
wait_until 10 'kiv_lines | grep -q "KIV-00539"' || fail "oversized first message not logged"

out=$(spr 0 0 --mode neg-length --wait 3)
grep -q "^closed" <<< "$out" || fail "length -1 after registering: $out"
wait_until 10 'kiv_lines | grep -q "KIV-00497"' || fail "bad length not logged"

kiv_lines | grep -q "KIV-00902" && fail "handler 1 was refused as a peer: $(kiv_lines | grep KIV-00902)"
alive "$K0" || fail "handler 0 ended"
node_down_kivs_ok
grep -q "ERROR: AddressSanitizer\|runtime error" "$T/kiv.out" && fail "sanitizer report: $(cat "$T/kiv.out")"
node_check_clean
echo "PASS: $TEST_NAME"
