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


# GET a.html: the body must equal the file, and its record must (hc) or must not (file) name
# the cache as its source.
get_from() {
  local want=$1 what=$2 n
  n=$(alog_lines)
  curl -s "$URL/a.html" | cmp - "$T/docs/a.html" || fail "$what: body differs"
  wait_until 10 '[ "$(alog_lines)" -gt "$n" ]' || fail "$what: no access-log record"
  if [ "$want" = hc ]; then
    [ "$(alog_last_source)" = hc ] || fail "$what: not from the cache: $(tail -n 1 "$T/log/access.log")"
  else
    [ "$(alog_last_source)" != hc ] || fail "$what: answered from the cache"
  fi
}

# A file changed a minute ago has settled: the first reply fills the cache, the second comes from it.
head -c 5000 /dev/urandom > "$T/docs/a.html"
touch -d '-60 sec' "$T/docs/a.html"
get_from file "first GET"
get_from hc "second GET"

# Another content under a new modification time: read again, then served from the new entry.
head -c 5000 /dev/urandom > "$T/docs/a.html"
touch -d '-30 sec' "$T/docs/a.html"
get_from file "GET after touch"
get_from hc "GET of the replaced entry"

# HTTP/1.0 without keep-alive: the cached answer closes the connection.
n=$(alog_lines)
head=$(curl -s -0 -D - -o /dev/null "$URL/a.html" | tr -d '\r')
grep -q '^Connection: close$' <<< "$head" || fail "HTTP/1.0 cached answer lacks Connection: close: $head"
wait_until 10 '[ "$(alog_lines)" -gt "$n" ]' || fail "no record of the HTTP/1.0 request"
[ "$(alog_last_source)" = hc ] || fail "HTTP/1.0 request not answered from the cache"
node_halt
