#!/usr/bin/env bash
# The console under the remote daemon (-r): each request on path/racd gets exactly one reply, a
# 4-byte host-order length counting the NUL, then the text and its NUL; "-" when a line printed
# nothing; later replies begin with the prompt; an oversized request is read through and the
# next one is served; shminfo's image text comes back in the reply.
TEST_NAME="console under the remote daemon"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

KORAD=$B/admin/admin/korad
[ -x "$KORAD" ] || fail "korad is not built"
node_config 1
node_boot

python3 "$OV_SOURCE_DIR/tests/e2e/stubs/racd_local_double.py" "$T" "$T/replies" "tmd" "frob" "@BIG" "oi" "shminfo" "logstart ../x.log" "quit" &
DOUBLE=$!
wait_until 10 '[ -e "$T/replies.ready" ]' || fail "daemon double did not listen"
( cd "$T" && timeout 60 "$KORAD" -r > "$T/korad.out" 2>&1 < /dev/null )
RC=$?
wait "$DOUBLE" || fail "daemon double failed"
[ $RC = 0 ] || fail "korad -r ended with $RC: $(cat "$T/korad.out")"

python3 - "$T/replies" <<'PY' || fail "replies: $(cat "$T/replies")"
import json, re, sys
r = [json.loads(l) for l in open(sys.argv[1])]
prompt = re.compile(r"^\$\$\d+ node1 \(korad\) \[[-0-9T:]+\]: ")
def check(cond, what):
    if not cond:
        sys.exit("FAIL " + what)
check(len(r) == 8, "seven replies and the end check")
for k, x in enumerate(r[:7]):
    check(x["len"] == len(x["text"].encode()) and x["text"].endswith("\0"), "length counts the NUL (reply %d)" % k)
t = [x["text"][:-1] for x in r[:7]]
check(t[0] == "-", "an empty first reply is '-'")
check(prompt.match(t[1]) and t[1].endswith("Unknown command: frob\n"), "unknown command answered after the prompt")
check("[ADM-00005] Failed to read from local RAC.  len=5000, max=4096" in t[2], "oversized request refused")
check("Orvane All Node Info: node_count = 1:" in t[3], "the request after the oversized one served")
check("sysinfo: magic = 9999" in t[4] and "node: name = node1" in t[4], "shminfo text in the reply")
check("File open error: ../x.log" in t[5], "remote logstart takes plain names only")
check("MON quit for node (node1) " in t[6], "quit answered")
check(r[7] == {"extra": ""}, "nothing after the last reply")
PY
[ ! -e "$T/x.log" ] || fail "remote logstart wrote outside the log directory"
node_halt
node_check_clean
echo "PASS: $TEST_NAME"
