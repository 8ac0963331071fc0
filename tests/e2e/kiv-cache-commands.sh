#!/usr/bin/env bash
# The console's cache commands on a node whose cache holds two files: "cachelist" writes the
# handler's list (one line per entry with key, length and hit count, then the totals); "cr -u"
# drops only the entries whose key matches the pattern; "cr -h" drops every HTML entry.
TEST_NAME="cachelist and cacherefresh reach the handler's response cache"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v curl > /dev/null || fail "curl is not installed"
KORAD=$B/admin/admin/korad
[ -x "$KORAD" ] || fail "korad is not built"

NODE_EXTRA='CacheEntry = 64, MaxCacheMemorySize = 4, CacheMaxFileSize = 1000000,
            ForceCacheModificationCheck = Y, Logging = "acc",'
NODE_SECTIONS="*LOGGING
acc         FileName = \"$T/log/access.log\",
            Format = \"%>s %U %c\""
node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"
URL="http://127.0.0.1:$PORT"

printf '%01000d' 0 > "$T/docs/a.html"
printf '%02000d' 0 > "$T/docs/b.html"
touch -d '-60 sec' "$T/docs/a.html" "$T/docs/b.html"

# src FILE: where the reply to a GET of FILE came from (hc or -).
src() {
  local n
  n=$(alog_lines)
  curl -s -o /dev/null --max-time 10 "$URL/$1" || fail "GET $1 failed"
  wait_until 10 '[ "$(alog_lines)" -gt "$n" ]' || fail "GET $1: no access-log record"
  alog_last_source
}
korad_c() {
  (cd "$T" && ORVANEDIR=$T/ timeout 30 "$KORAD" -C "$1" < /dev/null > "$T/korad.out" 2>&1) ||
    fail "korad -C \"$1\" failed: $(cat "$T/korad.out")"
}

for f in a.html b.html; do
  [ "$(src $f)" != hc ] || fail "first GET of $f came from the cache"
  [ "$(src $f)" = hc ] || fail "second GET of $f did not come from the cache"
done
[ "$(src a.html)" = hc ] || fail "third GET of a.html did not come from the cache"

# The list: both keys with their lengths and hit counts (a.html was hit twice), and the totals.
korad_c cachelist
wait_until 10 'ls "$T"/log/cachelist/cachelist-kiv-0-*.txt > /dev/null 2>&1' || fail "no cache list written: $(cat "$T/korad.out")"
list=$(cat "$T"/log/cachelist/cachelist-kiv-0-*.txt)
grep -q '^Each line represents a cached response' <<< "$list" || fail "list lacks its title: $list"
awk '$3 ~ /\/a\.html$/ && $4 == 1000 && $5 == 2' <<< "$list" | grep -q . || fail "no a.html line with 1000 bytes and 2 hits: $list"
awk '$3 ~ /\/b\.html$/ && $4 == 2000 && $5 == 1' <<< "$list" | grep -q . || fail "no b.html line with 2000 bytes and 1 hit: $list"
grep -qx 'Total cached response=2' <<< "$list" || fail "wrong entry total: $list"
grep -qx 'Total content length=3000' <<< "$list" || fail "wrong length total: $list"

# A pattern drops only the entries it matches.
korad_c "cr -u */a.html"
wait_until 10 '[ "$(src a.html)" != hc ]' || fail "a.html still from the cache after cr -u"
[ "$(src b.html)" = hc ] || fail "cr -u */a.html dropped b.html too"

# -h drops every HTML entry.
korad_c "cr -h"
wait_until 10 '[ "$(src b.html)" != hc ]' || fail "b.html still from the cache after cr -h"
node_halt
