#!/usr/bin/env bash
# Sessions of an application server on a node with two handlers and two processes of the server,
# driven by curl with cookie jars: the counter kept in a session rises across requests that carry
# the _ovsession cookie whichever handler and process serve them; the cookie replayed from another
# client address gets a new session; an invalidated session is gone and the next request gets a
# new id; a 3,000-byte value moves the session; an interval of 2 s ends the session after 3 s.
TEST_NAME="application-server sessions and cookies"
NORT_KIVS=2
NORT_PROCS=2
source "$OV_SOURCE_DIR/tests/e2e/lib/nort_env.bash"
# Every request is bounded: a session exchange that hangs fails the test instead of stalling it.
curl() { command curl -m 30 "$@"; }
nort_boot
wait_until 20 '[ "$(code "$U/app/peek")" = 200 ]' || fail "the session services never answered: $(curl -s "$U/app/peek")"

# field NAME TEXT: the value of NAME=... in the service's line.
field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<< "$2" | head -1; }
count() { curl -s -b "$T/$1" -c "$T/$1" "${@:2}" "$U/app/count"; }

# A new session: the Set-Cookie line carries the 17-digit id, path=/, HttpOnly and SameSite=Lax.
curl -s -D "$T/h1" -c "$T/jar1" -b "$T/jar1" -o "$T/b1" "$U/app/count"
line=$(grep -i '^set-cookie: _ovsession=' "$T/h1" | tr -d '\r')
[[ "$line" =~ ^[Ss]et-[Cc]ookie:\ _ovsession=([0-9]{17})\;\ path=/\;\ HttpOnly\;\ SameSite=Lax$ ]] ||
  fail "new session Set-Cookie: '$line'"
id1=${BASH_REMATCH[1]}
out=$(cat "$T/b1")
[ "$(field n "$out")" = 1 ] && [ "$(field new "$out")" = 1 ] && [ "$(field id "$out")" = "$id1" ] ||
  fail "first count: $out (cookie $id1)"

# The counter rises with the cookie curl keeps.
for want in 2 3 4 5 6; do
  out=$(count jar1)
  [ "$(field n "$out")" = "$want" ] && [ "$(field new "$out")" = 0 ] && [ "$(field id "$out")" = "$id1" ] ||
    fail "count $want with the kept cookie: $out"
done

# Sessions made through both handlers (the id names its handler) are read back through whichever
# handler the next connection lands on. The listener sends each connection to the handler with the
# fewest clients, so on a loaded machine a run of connections can land on one handler: new sessions
# are made (at most 30) until both handlers have made some.
handlers=()
jars=()
for j in $(seq 2 31); do
  out=$(count "jar$j")
  handlers+=("$(field id "$out" | cut -c5-7)")
  jars+=("$j")
  [ ${#jars[@]} -ge 6 ] && [ "$(printf '%s\n' "${handlers[@]}" | sort -u | wc -l)" -ge 2 ] && break
done
for j in "${jars[@]}"; do
  for want in 2 3 4; do
    out=$(count "jar$j")
    [ "$(field n "$out")" = "$want" ] || fail "jar$j count $want: $out"
  done
done
printf '%s\n' "${handlers[@]}" | sort -u | grep -qx 000 && printf '%s\n' "${handlers[@]}" | sort -u | grep -qx 001 ||
  fail "sessions were not made through both handlers: ${handlers[*]}"

# The same cookie from another client address is no session of that client.
# The handler finds no session of that client: the server is told of none.
out=$(curl -s --interface 127.0.0.2 -b "$T/jar1" "$U/app/peek")
[ "$(field requested "$out")" = 0 ] || fail "the replayed cookie named a session: $out"
[ "$(field new "$out")" = 1 ] && [ "$(field id "$out")" != "$id1" ] && [ "$(field n "$out")" = none ] ||
  fail "cookie replayed from 127.0.0.2 got the session: $out"
out=$(count jar1)
[ "$(field n "$out")" = 7 ] || fail "the owner's session after the replay: $out"

# A 3,000-byte value moves the session: the old pointer is refused with tperrno 4.
out=$(curl -s -b "$T/jar1" "$U/app/put?len=3000")
grep -qx 'moved=1 old=-1 tperrno=4' <<< "$(head -1 <<< "$out")" && grep -qx 'biglen=3000' <<< "$out" ||
  fail "a 3000-byte value: $out"
out=$(count jar1)
[ "$(field n "$out")" = 8 ] || fail "count after the big value: $out"

# Invalidation: every accessor fails with tperrno 4, the next request gets a new id.
out=$(curl -s -b "$T/jar1" "$U/app/drop")
[ "$out" = "invalidate=1 after=null tperrno=4" ] || fail "drop: $out"
out=$(count jar1)
[ "$(field n "$out")" = 1 ] && [ "$(field new "$out")" = 1 ] && [ "$(field id "$out")" != "$id1" ] ||
  fail "the request after the invalidation: $out"

# MaxInactiveInterval 2: three seconds later the session is gone.
out=$(curl -s -b "$T/jar9" -c "$T/jar9" "$U/app/ttl?s=2")
idt=$(field id "$out")
[ "$(field n "$out")" = 1 ] || fail "ttl: $out"
out=$(curl -s -b "$T/jar9" "$U/app/peek")
[ "$(field new "$out")" = 0 ] && [ "$(field id "$out")" = "$idt" ] || fail "the session before its time-out: $out"
sleep 4
out=$(curl -s -b "$T/jar9" "$U/app/peek")
[ "$(field new "$out")" = 1 ] && [ "$(field n "$out")" = none ] || fail "the session 4 s after an interval of 2: $out"

# No session id reaches a log.
! grep -rqF "$id1" "$T/log" || fail "a session id is in a log: $(grep -rlF "$id1" "$T/log")"

node_halt
node_check_clean
echo "PASS: $TEST_NAME"
