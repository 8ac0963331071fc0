#!/usr/bin/env bash
# Static files in the default configuration, where the handler keeps files open and sends bodies
# already in memory itself: a file in the page cache and a cold one both arrive whole, several on
# one connection, to a slow reader too; HEAD and ranges are unchanged; a file written in place,
# renamed over, or moved away and replaced is served new within a second or two; the access log
# counts every byte sent (%O).
TEST_NAME="static files are served from memory and from disk alike"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v curl > /dev/null || fail "curl is not installed"
command -v sha256sum > /dev/null || fail "sha256sum is not installed"

NODE_EXTRA='Logging = "acc",'
NODE_SECTIONS="*LOGGING
acc         FileName = \"$T/log/access.log\",
            Format = \"%>s %b %O %r\""
node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"
URL="http://127.0.0.1:$PORT"
sum() { sha256sum | cut -d' ' -f1; }
fsum() { sha256sum "$1" | cut -d' ' -f1; }
# The access-log record of the n-th request (1-based), once it is written.
alog_record() { wait_until 10 "[ \$(alog_lines) -ge $1 ]" && sed -n "${1}p" "$T/log/access.log"; }

# A file just written is in the page cache; twice on one connection, then HEAD and ranges.
head -c 1048576 /dev/urandom > "$T/docs/warm.bin"
curl -s -o "$T/got1" -o "$T/got2" -w '%{num_connects}\n' "$URL/warm.bin" "$URL/warm.bin" > "$T/conns"
for g in got1 got2; do
  [ "$(fsum "$T/$g")" = "$(fsum "$T/docs/warm.bin")" ] || fail "cached file: $g differs"
done
[ "$(awk '{n += $1} END {print n}' "$T/conns")" = 1 ] || fail "two GETs did not share one connection"
head=$(curl -sI "$URL/warm.bin" | tr -d '\r')
grep -q '^Content-Length: 1048576$' <<< "$head" || fail "HEAD of the cached file: $head"
[ -z "$(curl -s -X HEAD --max-time 3 "$URL/warm.bin")" ] || fail "HEAD returned a body"
[ "$(curl -s -r 1000-1999 "$URL/warm.bin" | sum)" = "$(tail -c +1001 "$T/docs/warm.bin" | head -c 1000 | sum)" ] ||
  fail "range 1000-1999 of the cached file differs"
[ "$(curl -s -r -10 -w '%{http_code}' -o /dev/null "$URL/warm.bin")" = 206 ] || fail "suffix range status"

# %O: what the client got, header and body, for a GET, a HEAD and a range.
n=$(alog_lines)
got=$(curl -s -o /dev/null -w '%{size_header} %{size_download}' "$URL/warm.bin")
rec=$(alog_record $((n + 1))) || fail "no record of the GET"
[ "$(cut -d' ' -f3 <<< "$rec")" = "$(( ${got% *} + ${got#* } ))" ] || fail "%O of a GET: $rec, the client got $got"
got=$(curl -s -I -o /dev/null -w '%{size_header}' "$URL/warm.bin")
rec=$(alog_record $((n + 2))) || fail "no record of the HEAD"
[ "$(cut -d' ' -f3 <<< "$rec")" = "$got" ] || fail "%O of a HEAD: $rec, the client got $got"

# A cold file: its pages dropped from memory (written back first). The workers read it.
head -c 8388608 /dev/urandom > "$T/docs/cold.bin"
sync "$T/docs/cold.bin"
evicted=$(python3 - "$T/docs/cold.bin" <<'PY'
import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
try:
    os.preadv(fd, [bytearray(4096)], 0, os.RWF_NOWAIT)
    print("cached")
except BlockingIOError:
    print("evicted")
except OSError as e:
    print("unknown", e)
PY
)
[ "$evicted" = evicted ] || skip "cannot drop a file's pages from the page cache here ($evicted)"
[ "$(curl -s "$URL/cold.bin" | sum)" = "$(fsum "$T/docs/cold.bin")" ] || fail "cold file differs"
[ "$(curl -s "$URL/cold.bin" | sum)" = "$(fsum "$T/docs/cold.bin")" ] || fail "cold file, read again, differs"

# A reader slower than the handler: the reply waits for it and resumes, whole.
PYTHONPATH="$OV_SOURCE_DIR/tests/e2e/lib" python3 - "$PORT" "$(fsum "$T/docs/cold.bin")" <<'PY' || fail "slow reader: body differs or stalled"
import socket, sys
from http_reply import read_reply
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
s.sendall(b"GET /cold.bin HTTP/1.1\r\nHost: x\r\n\r\n")
length, got, digest = read_reply(s, chunk=65536, pause=0.001)
sys.exit(0 if got == length and digest == sys.argv[2] else 1)
PY

# Written in place: the new length and bytes at once.
head -c 5000 /dev/urandom > "$T/docs/warm.bin"
[ "$(curl -s "$URL/warm.bin" | sum)" = "$(fsum "$T/docs/warm.bin")" ] || fail "file written in place served old"
# Renamed over (how deployments replace files): new at once.
head -c 7000 /dev/urandom > "$T/docs/warm.new"
mv "$T/docs/warm.new" "$T/docs/warm.bin"
[ "$(curl -s "$URL/warm.bin" | sum)" = "$(fsum "$T/docs/warm.bin")" ] || fail "file renamed over served old"
# Moved away and replaced: the old file lives on elsewhere; the new one within a second or two.
mv "$T/docs/warm.bin" "$T/docs/warm.old"
head -c 9000 /dev/urandom > "$T/docs/warm.bin"
wait_until 3 '[ "$(curl -s "$URL/warm.bin" | sum)" = "$(fsum "$T/docs/warm.bin")" ]' ||
  fail "file moved away and replaced still served old after 3 s"
# Removed: 404 at once.
rm "$T/docs/warm.bin"
[ "$(curl -s -o /dev/null -w '%{http_code}' "$URL/warm.bin")" = 404 ] || fail "removed file still served"

node_halt
