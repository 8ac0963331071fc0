#!/usr/bin/env bash
# Static replies from the response cache: the second GET of a settled file is answered from the
# cache ("hc" in the access log, the same body); after a touch the file is read again and the
# entry replaced; an HTTP/1.0 request without keep-alive gets "Connection: close".
TEST_NAME="static replies are answered from the response cache"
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

log_lines() { wc -l < "$T/log/access.log" 2> /dev/null || echo 0; }
last_source() { tail -n 1 "$T/log/access.log" | awk '{print $NF}'; }

# A file changed a minute ago has settled: the first reply fills the cache, the second comes from it.
head -c 5000 /dev/urandom > "$T/docs/a.html"
touch -d '-60 sec' "$T/docs/a.html"
curl -s "$URL/a.html" | cmp - "$T/docs/a.html" || fail "first body differs"
wait_until 10 '[ "$(log_lines)" -ge 1 ]' || fail "no access-log record"
[ "$(last_source)" != hc ] || fail "first reply claims the cache"
curl -s "$URL/a.html" | cmp - "$T/docs/a.html" || fail "body from the cache differs"
wait_until 10 '[ "$(log_lines)" -ge 2 ]' || fail "no second record"
[ "$(last_source)" = hc ] || fail "second reply not from the cache: $(tail -n 1 "$T/log/access.log")"

# Another content under a new modification time: read again, then served from the new entry.
head -c 5000 /dev/urandom > "$T/docs/a.html"
touch -d '-30 sec' "$T/docs/a.html"
curl -s "$URL/a.html" | cmp - "$T/docs/a.html" || fail "body after touch differs"
wait_until 10 '[ "$(log_lines)" -ge 3 ]' || fail "no third record"
[ "$(last_source)" != hc ] || fail "a touched file was answered from the stale entry"
curl -s "$URL/a.html" | cmp - "$T/docs/a.html" || fail "replaced entry's body differs"
wait_until 10 '[ "$(log_lines)" -ge 4 ]' || fail "no fourth record"
[ "$(last_source)" = hc ] || fail "replaced entry not used"

# HTTP/1.0 without keep-alive: the cached answer closes the connection.
head=$(curl -s -0 -D - -o /dev/null "$URL/a.html" | tr -d '\r')
grep -q '^Connection: close$' <<< "$head" || fail "HTTP/1.0 cached answer lacks Connection: close: $head"
wait_until 10 '[ "$(log_lines)" -ge 5 ]' || fail "no fifth record"
[ "$(last_source)" = hc ] || fail "HTTP/1.0 request not answered from the cache"
node_halt
