#!/usr/bin/env bash
# A MimetypesConfig file that is missing leaves the handler on its built-in types: the boot goes
# on, a page is served with its type, and the missing file is reported once as a warning
# (KIV-00364 at level W), not as a fatal line.
TEST_NAME="a missing mime.types file is a warning"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v curl > /dev/null || fail "curl is not installed"

NODE_EXTRA="MimetypesConfig = \"$T/config/absent.types\","
node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"
echo "<p>page</p>" > "$T/docs/page.html"
type=$(curl -s -o /dev/null -w '%{content_type}' "http://127.0.0.1:$PORT/page.html")
[ "${type%%;*}" = text/html ] || fail "page.html served as '$type' without the file, not with the built-in text/html"

wait_until 10 'kiv_lines | grep -q "KIV-00364"' || fail "the missing file was not reported: $(kiv_lines | tail -5)"
kiv_lines | grep "KIV-00364" | grep -q "\[W\] \[KIV-00364\] Failed to initialize MimetypesConfig=\"$T/config/absent.types\"" ||
  fail "the missing file is not a warning naming it: $(kiv_lines | grep KIV-00364)"
kiv_lines | grep -q "\[F\] \[KIV-00364\]" && fail "the missing file is still tagged fatal: $(kiv_lines | grep KIV-00364)"
max=0
for f in "$T"/mox.out $(find "$T/log" -type f); do
  n=$(grep -c 'KIV(.*\[KIV-00364\]' "$f" 2> /dev/null) || n=0
  [ "$n" -gt "$max" ] && max=$n
done
[ "$max" = 1 ] || fail "the missing file is reported more than once: $(kiv_lines | grep KIV-00364)"
node_halt
node_check_clean
echo "PASS: $TEST_NAME"
