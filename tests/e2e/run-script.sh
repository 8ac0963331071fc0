#!/usr/bin/env bash
# scripts/run as a new user runs it, against the test build: it prints the URL of the sample
# site, the node answers the index page, a range of a file, the directory listing and the
# guarded page (only with the password), and Ctrl-C ends it with status 0, leaving no process,
# segment, socket or lock file. A boot that takes too long (two handlers cannot start within a
# second) ends the script with the system log shown, non-zero, and nothing left either.
TEST_NAME="scripts/run serves the sample site and stops cleanly on Ctrl-C"
source "$OV_SOURCE_DIR/tests/e2e/lib/fixture.bash"
source "$OV_SOURCE_DIR/scripts/lib/node-layout.bash"
[ -x "${OV_BUILD_DIR:?}/kiv/kiv" ] || fail "the node is not built"

RUN=$T/run
PORT=$(free_ports 1)
PASS=pw$RANDOM$RANDOM
RUNPID=
fail_context() {
  echo "--- scripts/run output"
  tail -40 "$T/run.out" 2>/dev/null
  ovnode_syslog_tail "$RUN" 20
}

# Job control gives the script a process group of its own and leaves SIGINT to its trap, as in
# a terminal.
set -m
OV_RUN_DIR=$RUN PORT=$PORT OV_PASSWORD=$PASS ASAN_OPTIONS=detect_leaks=0 \
  bash "$OV_SOURCE_DIR/scripts/run" > "$T/run.out" 2>&1 < /dev/null &
RUNPID=$!
set +m
wait_until 120 'grep -q "^Orvane is running: http://" "$T/run.out" || ! kill -0 $RUNPID 2>/dev/null' ||
  fail "no URL printed within 120 s"
URL=$(sed -n 's/^Orvane is running: \(http:[^ ]*\).*/\1/p' "$T/run.out")
[ "$URL" = "http://127.0.0.1:$PORT/" ] || fail "URL printed is '$URL', not http://127.0.0.1:$PORT/"
KEY=$(ovnode_key "$RUN")
[ -n "$KEY" ] || fail "no ShmKey in the run directory's orvane.m"
OWN_KEYS+=("$KEY")
grep -q "password $PASS" "$T/run.out" || fail "the guarded page's password is not printed"
grep -q "$PASS" "$RUN/config/members.passwd" && fail "the password is stored in clear"
# The run directory holds the tools the guide uses, beside the node's programs.
for prog in stenk halst gramc dalv korad ungramc tralp fassd gaund brelk; do
  [ -x "$RUN/bin/$prog" ] || fail "the run directory has no bin/$prog"
done

# get NAME CURL-ARGS...: status in $T/NAME.code, body in $T/NAME.body, headers in $T/NAME.head.
get() {
  local name=$1
  shift
  curl -s -m 10 -o "$T/$name.body" -D "$T/$name.head" -w '%{http_code}' "$@" > "$T/$name.code" ||
    fail "curl $* got no answer"
}
code() { cat "$T/$1.code"; }

get index "$URL"
[ "$(code index)" = 200 ] || fail "index page answered $(code index)"
grep -q "It works: Orvane served this page" "$T/index.body" || fail "index page body is not the sample's"

get range -r 100-199 "${URL}files/large.bin"
[ "$(code range)" = 206 ] || fail "range of large.bin answered $(code range)"
cmp -s "$T/range.body" <(tail -c +101 "$RUN/docs/files/large.bin" | head -c 100) ||
  fail "range 100-199 of large.bin is not those bytes ($(stat -c %s "$T/range.body") bytes)"

# The sample sends files of 64 KB or more by sendfile: the whole mebibyte arrives, twice on one
# connection, the second reply after the first's last byte.
large=$(curl -s -m 20 -o "$T/large1.body" -o "$T/large2.body" -w '%{http_code}/%{num_connects} ' \
  "${URL}files/large.bin" "${URL}files/large.bin") || fail "curl got no answer for large.bin twice"
[ "$large" = "200/1 200/0 " ] || fail "large.bin twice on one connection answered $large"
for n in 1 2; do
  cmp -s "$T/large$n.body" "$RUN/docs/files/large.bin" ||
    fail "large.bin's reply $n is not its bytes ($(stat -c %s "$T/large$n.body") bytes)"
done

get notes "${URL}files/notes.txt"
[ "$(code notes)" = 200 ] && cmp -s "$T/notes.body" "$RUN/docs/files/notes.txt" ||
  fail "notes.txt answered $(code notes) with other bytes"

get listing "${URL}files/"
[ "$(code listing)" = 200 ] && grep -q "notes.txt" "$T/listing.body" && grep -q "table.csv" "$T/listing.body" ||
  fail "the listing of /files/ answered $(code listing) without the files"

get guard "${URL}private/"
[ "$(code guard)" = 401 ] || fail "guarded page without credentials answered $(code guard)"
grep -qi '^WWW-Authenticate: Basic realm="members"' "$T/guard.head" || fail "no Basic challenge on the guarded page"
get wrong -u "demo:not$PASS" "${URL}private/"
[ "$(code wrong)" = 401 ] || fail "guarded page with a wrong password answered $(code wrong)"
get member -u "demo:$PASS" "${URL}private/"
[ "$(code member)" = 200 ] && grep -q "Members only" "$T/member.body" ||
  fail "guarded page with the password answered $(code member)"

kill -INT "$RUNPID"
wait_until 60 '! kill -0 $RUNPID 2>/dev/null' || fail "scripts/run still runs 60 s after SIGINT"
wait "$RUNPID"
rc=$?
[ $rc -eq 0 ] || fail "scripts/run ended with $rc after SIGINT"
# nothing_left WHEN: no process, segment, socket or lock file of the run directory's node.
nothing_left() {
  local left i
  left=$(ovnode_pids "$RUN")
  [ -z "$left" ] || fail "node processes left $1: $left"
  for i in 0 1 2 3 4; do
    [ -z "$(seg_id $((KEY + i)))" ] || fail "segment $((KEY + i)) left $1"
  done
  [ -e "$RUN/path/moxd" ] && fail "the manager's socket file is left $1"
  [ -e "/tmp/.orvane/orvane$KEY.lock" ] && fail "the node's lock file is left $1"
  return 0
}
nothing_left "after Ctrl-C"

# The boot is cut at 20 ms. A node now boots within a fifth of a second on a quiet machine, so a
# longer limit let the boot finish now and then and the run go on until the test's guard; no
# boot of the five programs of the sample (each a sanitizer-instrumented start, then its
# registration) fits in 20 ms.
OV_RUN_DIR=$RUN PORT=$PORT OV_BOOT_SECONDS=0.02 ASAN_OPTIONS=detect_leaks=0 \
  timeout 120 bash "$OV_SOURCE_DIR/scripts/run" > "$T/slow.out" 2>&1 < /dev/null
rc=$?
KEY=$(ovnode_key "$RUN")
OWN_KEYS+=("$KEY")
[ $rc -ne 0 ] && [ $rc -ne 124 ] || fail "an overlong boot ended scripts/run with $rc: $(tail -5 "$T/slow.out")"
grep -q "the boot took longer than 0.02 s" "$T/slow.out" || fail "an overlong boot is not reported: $(tail -5 "$T/slow.out")"
# The manager may not have opened the system log within the second: then the boot output shows.
grep -q "^--- " "$T/slow.out" || fail "an overlong boot shows neither the system log nor the boot output"
grep -q "^Orvane is running" "$T/slow.out" && fail "a URL is printed after an overlong boot"
nothing_left "after an overlong boot"
echo "PASS: $TEST_NAME"
