#!/usr/bin/env bash
# A 200 MiB PUT, sent with a Content-Length and then chunked, goes to the file in bounded pieces:
# the handler's peak memory (VmHWM) grows by far less than the body and the file arrives
# byte-exact. A body that is no upload is bounded by ReadBufSize on the static server.
TEST_NAME="WebDAV uploads streamed to the file"
# Freed pieces must go back at once, or the allocator's quarantine would hide the difference
# between a streamed and a buffered body.
MOX_E2E_ASAN=detect_leaks=0:quarantine_size_mb=0
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v curl > /dev/null || fail "curl is not installed"
command -v sha256sum > /dev/null || fail "sha256sum is not installed"

SIZE_MIB=200
BOUND_MIB=48  # the growth the handler may show; a body held whole costs at least SIZE_MIB
# MaxDechunkSize 0: the de-chunked length alone never refuses the upload.
NODE_EXTRA='Method = "GET,HEAD,PUT",
            MaxDechunkSize = 0,'
KIV_THREAD_EXTRA=',
            ReadBufSize = 65536'
node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"
KPID=$(kiv_pids | head -1)
URL="http://127.0.0.1:$PORT"
mkdir -p "$T/docs/up"

hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$KPID/status"; }
head -c $((SIZE_MIB << 20)) /dev/urandom > "$T/big"
want=$(sha256sum < "$T/big")

# Warm the handler up with a small upload of each kind, so that the base counts its buffers.
head -c 100000 /dev/urandom > "$T/small"
[ "$(curl -s -o /dev/null -w '%{http_code}' -T "$T/small" "$URL/up/warm.bin")" = 201 ] || fail "warm-up PUT"
[ "$(curl -s -o /dev/null -w '%{http_code}' -H 'Transfer-Encoding: chunked' -T "$T/small" "$URL/up/warm.bin")" = 200 ] ||
  fail "warm-up chunked PUT"
cmp -s "$T/small" "$T/docs/up/warm.bin" || fail "the small chunked upload is not byte-exact"
base=$(hwm_kib) || fail "no status for the handler"

for kind in length chunked; do
  hdr=()
  [ "$kind" = chunked ] && hdr=(-H 'Transfer-Encoding: chunked')
  rm -f "$T/docs/up/f.bin"
  code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 300 "${hdr[@]}" -T "$T/big" "$URL/up/f.bin")
  [ "$code" = 201 ] || fail "$SIZE_MIB MiB PUT ($kind): $code"
  [ "$(sha256sum < "$T/docs/up/f.bin")" = "$want" ] || fail "the $SIZE_MIB MiB upload ($kind) is not byte-exact"
  now=$(hwm_kib)
  echo "$kind: handler VmHWM $base KiB before, $now KiB after"
  [ $((now - base)) -lt $((BOUND_MIB << 10)) ] ||
    fail "a $SIZE_MIB MiB upload ($kind) grew the handler by $(((now - base) >> 10)) MiB (bound $BOUND_MIB MiB)"
done

# A body the static server would hold whole (no upload) is bounded by ReadBufSize, whatever its
# framing; a Content-Length alone never reserves memory.
echo "page" > "$T/docs/page.html"
head -c 1000 /dev/urandom > "$T/1k"
head -c $((5 << 20)) /dev/urandom > "$T/5m"
while read -r want args; do
  # shellcheck disable=SC2086
  code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 60 $args "$URL/page.html")
  [ "$code" = "$want" ] || fail "POST $args to a static page: $code, expected $want"
done <<EOF
200 --data-binary @$T/1k
200 -H Transfer-Encoding:chunked --data-binary @$T/1k
413 --data-binary @$T/5m
413 -H Transfer-Encoding:chunked --data-binary @$T/5m
EOF
python3 - "$PORT" <<'PY' || fail "a 2 GB Content-Length to a static page"
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
s.sendall(b"POST /page.html HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000000\r\n\r\n")
got = s.recv(4096)
if not got.startswith(b"HTTP/1.1 413"):
    print("FAIL: %r" % got[:200])
    sys.exit(1)
PY
now=$(hwm_kib)
[ $((now - base)) -lt $((BOUND_MIB << 10)) ] || fail "bodies to a static page grew the handler by $(((now - base) >> 10)) MiB"

node_halt
node_check_clean
echo "PASS: $TEST_NAME"
