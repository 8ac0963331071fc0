#!/usr/bin/env bash
# A node with a server group of type 4096 keeps a domain lock file under /tmp/.orvane: created
# at start without following a symbolic link and not writable by others, removed at the end. A
# link planted in its place makes the start-up fail instead of writing through it.
TEST_NAME="domain lock file"
source "$OV_SOURCE_DIR/tests/e2e/lib/mox_env.bash"

make_config -j 1 -q
lock=/tmp/.orvane/orvane$KEY.lock

# A symbolic link planted at the lock path is not followed.
mkdir -p /tmp/.orvane
: > "$T/target"
ln -s "$T/target" "$lock"
( cd "$T" && timeout 20 "$MOX" -b 0 -I "testdom_$$" -o "$T/refused.out" -e "$T/refused.err" )
rc=$?
[ $rc -eq 1 ] || fail "start with a planted link: exit status $rc"
grep -q "\[MOX-00086\] Failed to initialize locks." "$T/refused.out" || fail "no MOX-00086: $(cat "$T/refused.out")"
[ -s "$T/target" ] && fail "the manager wrote through the planted link"
[ "$(segments_left)" = 0 ] || fail "a failed start left segments"
rm -f "$lock"

start_mox
[ -f "$lock" ] && [ ! -L "$lock" ] || fail "no lock file at $lock"
mode=$(stat -c %a "$lock")
[ $(( 0$mode & 02 )) -eq 0 ] || fail "lock file is world-writable ($mode)"
[ "$(stat -c %s "$lock")" = 256 ] || fail "lock file size $(stat -c %s "$lock")"
head -c 256 "$lock" | tr -d '\0' | grep -qx "$lock" || fail "lock file does not hold its path"

kill -TERM "$MOXPID"
reap_mox "manager did not end"
[ -e "$lock" ] && fail "lock file left after the end"
# SIGTERM leaves the segments in place; remove them before the next node takes a new key.
remove_segments "$KEY"

# Without such a group there is no lock file.
make_config -j 1
start_mox
[ -e "/tmp/.orvane/orvane$KEY.lock" ] && fail "lock file made for a node without type-4096 groups"
echo "PASS: $TEST_NAME"
