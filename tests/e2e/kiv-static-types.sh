#!/usr/bin/env bash
# The type of a static file: a known extension gets its type; a file without one, with an unknown
# one, or a dotfile is served as application/octet-stream unless DefaultMimetype says otherwise,
# never as a page a browser would run.
TEST_NAME="static files of unknown type are plain bytes"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v curl > /dev/null || fail "curl is not installed"

node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"
URL="http://127.0.0.1:$PORT"

for f in page.html notes.txt README .env data.zz9; do printf '<script>alert(1)</script>\n' > "$T/docs/$f"; done
while read -r path want; do
  type=$(curl -s -o /dev/null -w '%{content_type}' "$URL/$path")
  [ "${type%%;*}" = "$want" ] || fail "$path served as '$type', not $want"
done << 'ROWS'
page.html text/html
notes.txt text/plain
README application/octet-stream
.env application/octet-stream
data.zz9 application/octet-stream
ROWS

node_halt
node_check_clean
echo "PASS: $TEST_NAME"
