#!/usr/bin/env bash
# Uploads that the handler leaves on the client socket (HTTP_REQUEST_FD): the application server
# streams the file part into one nortXXXXXX file under PathDir while the service runs, removes it
# after the request and also when the client aborts mid-upload; the saved copy is byte-exact.
TEST_NAME="application-server uploads streamed to temporary files"
source "$OV_SOURCE_DIR/tests/e2e/lib/nort_env.bash"
nort_boot "HttpInbufSize = 8192"
uploads() { ls "$T/path" | grep -c '^nort'; }

head -c 10485760 /dev/urandom > "$T/10MB.bin"
curl -s -F "f=@$T/10MB.bin" "$U/app/up?save=$T/saved.bin&wait=1" > "$T/up.out" &
up=$!
wait_until 20 '[ "$(uploads)" -ge 1 ]' || fail "no upload file under PathDir during the request"
[ "$(uploads)" = 1 ] || fail "more than one upload file: $(ls "$T/path")"
wait "$up" || fail "upload request failed"
grep -qxF 'name=10MB.bin len=10485760' "$T/up.out" || fail "upload: $(cat "$T/up.out")"
cmp -s "$T/10MB.bin" "$T/saved.bin" || fail "saved upload differs"
wait_until 10 '[ "$(uploads)" = 0 ]' || fail "upload file left after the request: $(ls "$T/path")"

timeout 1 curl -s --limit-rate 2M -F "f=@$T/10MB.bin" "$U/app/up" > /dev/null 2>&1
wait_until 20 '[ "$(uploads)" = 0 ]' || fail "upload file left after an aborted client: $(ls "$T/path")"
[ "$(code "$U/app/svc1")" = 200 ] || fail "the server does not serve after an aborted upload"

node_halt
node_check_clean
echo "PASS: $TEST_NAME"
