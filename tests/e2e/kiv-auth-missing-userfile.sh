#!/usr/bin/env bash
# A guarded directory whose AUTHENT user file is missing: every request with credentials is
# refused (401) as a wrong password would be, and the log says once which file is missing, not
# once per request; once the file is there the right password is let in.
TEST_NAME="a missing user file is named in the log once"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v curl > /dev/null || fail "curl is not installed"
command -v openssl > /dev/null || fail "openssl is not installed"

mkdir -p "$T/docs/b"
echo "secret" > "$T/docs/b/f.txt"
USERS=$T/config/absent.users
NODE_SECTIONS="*AUTHENT
bas         Type = \"Basic\",
            UserFile = \"$USERS\"

*DIRECTORY
bdir        Directory = \"$T/docs/b/\",
            AuthentName = \"bas\""
node_config 1
node_boot
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"
code() { curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$@"; }
U="http://127.0.0.1:$PORT/b/f.txt"
# The handler's lines that name the file; told_count: how many one log file holds (a line may be
# written to more than one file).
told() { kiv_lines | grep "COM-00002.*file name=$USERS"; }
told_count() {
  local f n max=0
  for f in "$T"/mox.out $(find "$T/log" -type f); do
    n=$(grep -c "KIV(.*COM-00002.*file name=$USERS" "$f" 2> /dev/null) || n=0
    [ "$n" -gt "$max" ] && max=$n
  done
  echo "$max"
}

for _ in 1 2 3; do
  [ "$(code -u u:pw "$U")" = 401 ] || fail "credentials against the missing file: not 401"
done
wait_until 5 'told | grep -q .' || fail "the missing user file is not named in the log: $(kiv_lines | tail -5)"
told | grep -q "No such file or directory" || fail "the line does not say the file is missing: $(told)"
sleep 1
[ "$(told_count)" = 1 ] || fail "the missing file is told more than once: $(told)"

printf 'u:%s:\n' "$(openssl passwd -apr1 -salt abcdefgh pw)" > "$USERS"
[ "$(code -u u:pw "$U")" = 200 ] || fail "the right password once the file is there: not 200"
node_halt
node_check_clean
echo "PASS: $TEST_NAME"
