#!/usr/bin/env bash
# Disk cache of static files: the first GET copies the file under CacheRoot and is served from
# the copy (access-log source "dc"); files below MinFileSize are never copied; a changed source
# removes its copy at the next request and the request after makes a fresh one; the background
# walk removes copies whose source is gone.
TEST_NAME="static files are copied to and served from the disk cache"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v curl > /dev/null || fail "curl is not installed"

mkdir -p "$T/dcache"
NODE_EXTRA='DiskCache = "dc1", Logging = "acc",'
NODE_SECTIONS="*DISK_CACHE
dc1         CacheRoot = \"$T/dcache\",
            MinFileSize = 10,
            MaxFileSize = 100000,
            RefreshTime = 1

*LOGGING
acc         FileName = \"$T/log/access.log\",
            Format = \"%>s %b %c %r\""
node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"
URL="http://127.0.0.1:$PORT"
log_has() { wait_until 10 "grep -q -- '$1' '$T/log/access.log'"; }

mkdir -p "$T/docs/sub"
head -c 5000 /dev/urandom > "$T/docs/sub/f.bin"
printf 'tiny' > "$T/docs/small.bin"

curl -s "$URL/sub/f.bin" | cmp - "$T/docs/sub/f.bin" || fail "first GET body differs"
cmp -s "$T/dcache/sub/f.bin" "$T/docs/sub/f.bin" || fail "no copy of sub/f.bin under CacheRoot"
[ -e "$T/dcache/sub/f.bin.dc" ] && fail "temporary copy left behind"
log_has ' dc GET /sub/f.bin' || fail "first GET not logged as served from the disk cache: $(cat "$T/log/access.log")"
[ $((8#$(stat -c %a "$T/dcache/sub/f.bin") & 2)) = 0 ] || fail "copy is world-writable"

curl -s "$URL/small.bin" | cmp - "$T/docs/small.bin" || fail "small file body differs"
[ -e "$T/dcache/small.bin" ] && fail "a file below MinFileSize was copied"

# A changed source (newer than its copy): the stale copy is not served.
touch -d '-10 seconds' "$T/dcache/sub/f.bin"
head -c 6000 /dev/urandom > "$T/docs/sub/f.bin"
curl -s "$URL/sub/f.bin" | cmp - "$T/docs/sub/f.bin" || fail "stale copy served after the source changed"
curl -s "$URL/sub/f.bin" | cmp - "$T/docs/sub/f.bin" || fail "body differs after the copy was made again"
cmp -s "$T/dcache/sub/f.bin" "$T/docs/sub/f.bin" || fail "copy not made again from the changed source"

# The background walk removes a copy whose source is gone.
rm "$T/docs/sub/f.bin"
wait_until 15 '[ ! -e "$T/dcache/sub/f.bin" ]' || fail "background walk kept the copy of a removed file"

node_halt
