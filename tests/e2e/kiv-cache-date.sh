#!/usr/bin/env bash
# An answer from the response cache carries the Date of the moment it is sent and the copy's Age,
# not the Date of the reply the copy was made from.
TEST_NAME="cached replies carry the current Date and their Age"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v curl > /dev/null || fail "curl is not installed"

NODE_EXTRA='CacheEntry = 64, MaxCacheMemorySize = 4, CacheMaxFileSize = 1000000,
            ForceCacheModificationCheck = Y, Logging = "acc",'
NODE_SECTIONS="*LOGGING
acc         FileName = \"$T/log/access.log\",
            Format = \"%h %>s %b %c\""
node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"
URL="http://127.0.0.1:$PORT"

head -c 5000 /dev/urandom > "$T/docs/a.html"
touch -d '-60 sec' "$T/docs/a.html"
epoch_of() { date -d "$(grep -i '^date:' "$1" | head -1 | cut -d' ' -f2- | tr -d '\r')" +%s; }

curl -s -D "$T/h1" -o /dev/null "$URL/a.html" || fail "first GET failed"
first=$(epoch_of "$T/h1")
# Long enough for the Date's one-second resolution to show the difference, and for an Age of
# at least 2 though the copy may be stored in the second after the first reply's Date.
wait_until 10 '[ "$(date +%s)" -ge $((first + 3)) ]' || fail "the clock did not move"
n=$(alog_lines)
curl -s -D "$T/h2" -o /dev/null "$URL/a.html" || fail "second GET failed"
wait_until 10 '[ "$(alog_lines)" -gt "$n" ]' || fail "no access-log record for the second GET"
[ "$(alog_last_source)" = hc ] || fail "the second GET was not answered from the cache: $(tail -n 1 "$T/log/access.log")"
second=$(epoch_of "$T/h2")
[ "$second" -ge $((first + 2)) ] || fail "the cached answer repeats the stored Date: $(grep -i '^date:' "$T/h2")"
[ "$(grep -ci '^date:' "$T/h2")" = 1 ] || fail "Date lines: $(cat "$T/h2")"
age=$(grep -i '^age:' "$T/h2" | cut -d' ' -f2 | tr -d '\r')
[ -n "$age" ] && [ "$age" -ge 2 ] && [ "$age" -le 30 ] || fail "Age of the cached answer: '$age': $(cat "$T/h2")"

node_halt
node_check_clean
echo "PASS: $TEST_NAME"
