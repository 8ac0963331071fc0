#!/usr/bin/env bash
# The REST routing-configs resource on the ADMIN port with curl: every method and path shape,
# 400/404/405 answers, partial application of a bad body, no reply to PATCH, the routing file
# (ORVANEDIR/config/ov_routing_config.json) equal to the table after each change and read again
# by a restarted handler, 403 from an address outside AllowIp with the file untouched, a change
# reaching only the handler that served it (Kiv 2), and an empty AllowIp refusing everyone.
TEST_NAME="REST routing configs"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v curl > /dev/null || fail "curl is not installed"
command -v jq > /dev/null || fail "jq is not installed"

FILE=$T/config/ov_routing_config.json

# boot KIVS ALLOWIP: a node with one ADMIN point on ADMP.
boot() {
  ADMP=$(free_ports 1) || fail "no free port"
  NODE_EXTRA='ErrorLog = "errlog",'
  NODE_SECTIONS="*LOGGING
errlog      FileName = \"$T/log/error.log\",
            Format = \"error\"

*ADMIN
adm1        Listen = \"127.0.0.1:$ADMP\",
            WebStatusPath = \"status\"${2:+,
            AllowIp = \"$2\"}"
  WANT_KIVS=$1
  node_config "$1"
  node_boot
  wait_until 20 '[ "$(kiv_pids | wc -l)" = "$WANT_KIVS" ]' || fail "handlers not registered"
  wait_until 20 'ss -Hltn "sport = :$ADMP" | grep -q .' || fail "ADMIN port $ADMP not open"
}

# rest METHOD PATH [BODY [CURL ARGS...]]: prints the status; the body is in $T/body, headers in $T/hdr.
rest() {
  local method=$1 path=$2 body=${3:-}
  shift 3 2> /dev/null || shift $#
  local args=(-sS -o "$T/body" -D "$T/hdr" -w '%{http_code}' --max-time 10 -X "$method")
  [ -n "$body" ] && args+=(-H "Content-Type: application/json" --data-binary "$body")
  curl "${args[@]}" "$@" "http://127.0.0.1:$ADMP$path" 2> "$T/curl.err"
}

expect() {  # expect STATUS METHOD PATH [BODY]
  local want=$1
  shift
  local got
  got=$(rest "$@")
  [ "$got" = "$want" ] || fail "$1 $2 ${3:-}: want $want, got $got: $(cat "$T/curl.err" 2> /dev/null; tail -3 "$T"/log/error*.log 2> /dev/null)"
}

table() { rest GET /routing-configs > /dev/null && jq -cS . "$T/body"; }
file_matches() { [ -s "$FILE" ] && [ "$(jq -cS . "$FILE" 2> /dev/null)" = "$(table)" ]; }
expect_file_matches() { wait_until 5 file_matches || fail "after $1 the file differs: $(cat "$FILE") vs $(table)"; }
# The listed hosts, sorted: a handler reading the file lists them in the file's order, newest last.
hosts() { table | jq -c '[."routing-configs"[].host] | sort'; }
host_json() { rest GET "/routing-configs/$1" > /dev/null && jq -c . "$T/body"; }

boot 1 "127.0.0.1"

# An empty table without a file, printed formatted.
expect 200 GET /routing-configs
[ "$(jq -c . "$T/body")" = '{"routing-configs":[]}' ] || fail "empty table: $(cat "$T/body")"
grep -q $'\t' "$T/body" || fail "GET output is not formatted: $(cat "$T/body")"
grep -qi '^Content-Type: application/json' "$T/hdr" || fail "no JSON content type: $(cat "$T/hdr")"
grep -qi '^Connection: close' "$T/hdr" || fail "no Connection close: $(cat "$T/hdr")"
[ -e "$FILE" ] && fail "a file was written without a change"

# POST lists a host with its destinations; the same host again is refused.
expect 200 POST /routing-configs '{"host":"a.test","destinations":["10.0.0.1:9000","10.0.0.2:9000"]}'
expect_file_matches "POST of a.test"
[ "$(stat -c %a "$FILE")" = 640 ] || fail "routing file mode $(stat -c %a "$FILE")"
expect 400 POST /routing-configs '{"host":"a.test","destinations":["10.0.0.5:9000"]}'
[ "$(host_json a.test)" = '{"host":"a.test","destinations":["10.0.0.1:9000","10.0.0.2:9000"]}' ] ||
  fail "a.test after a refused POST: $(host_json a.test)"

# A number among the destinations: 400, the host stays with the destination before it, and the
# file is not rewritten.
before=$(cat "$FILE")
expect 400 POST /routing-configs '{"host":"b.test","destinations":["10.0.0.7:9000",5,"10.0.0.8:9000"]}'
[ "$(host_json b.test)" = '{"host":"b.test","destinations":["10.0.0.7:9000"]}' ] || fail "partial POST: $(host_json b.test)"
holds 1 '[ "$(cat "$FILE")" = "$before" ]' || fail "a refused POST rewrote the file"

# Bodies that are not what the shape needs.
while IFS='|' read -r method path body; do
  expect 400 "$method" "$path" "$body"
done << 'CASES'
POST|/routing-configs|{"host":"x.test"
POST|/routing-configs|{"host":"x.test","destinations":"10.0.0.1:1"}
POST|/routing-configs|{"Host":"x.test","destinations":[]}
POST|/routing-configs/a.test/destinations/any|{"dest":"10.0.0.1:1"}
PUT|/routing-configs/a.test/destinations|{"destinations":{}}
PUT|/routing-configs/a.test|{"host":1,"destinations":[]}
POST|/routing-configs|{"host":"x.test\r\nX-Evil: 1","destinations":[]}
POST|/routing-configs|{"host":"x\u001b[31m.test","destinations":[]}
POST|/routing-configs|{"host":"x.test\u0000.evil","destinations":[]}
POST|/routing-configs|{"host":"x test","destinations":[]}
POST|/routing-configs|{"host":"x.test.","destinations":[]}
POST|/routing-configs/a.test/destinations/any|{"destination":"10.0.0.9:99999"}
POST|/routing-configs/a.test/destinations/any|{"destination":"10.0.0.9:0"}
POST|/routing-configs/a.test/destinations/any|{"destination":"10.0.0.9\r\nX: 1"}
POST|/routing-configs/a.test/destinations/any|{"destination":"10.0.0.9\u0000"}
POST|/routing-configs/x%0Dy/destinations/any|{"destination":"10.0.0.9"}
PUT|/routing-configs/a.test|{"host":"a.test\u001b","destinations":[]}
CASES
[ "$(hosts)" = '["a.test","b.test"]' ] || fail "a bad body changed the host list: $(hosts)"
[ "$(host_json a.test)" = '{"host":"a.test","destinations":["10.0.0.1:9000","10.0.0.2:9000"]}' ] ||
  fail "a bad host or destination changed a.test: $(host_json a.test)"

# Reads of one host: its destinations, also for an unknown host.
expect 200 GET /routing-configs/a.test/destinations
[ "$(jq -c . "$T/body")" = '{"destinations":["10.0.0.1:9000","10.0.0.2:9000"]}' ] || fail "destinations: $(cat "$T/body")"
[ "$(host_json none.test)" = '{"host":"none.test","destinations":[]}' ] || fail "unknown host: $(host_json none.test)"
# A name that is not UTF-8 never becomes JSON text.
expect 400 GET /routing-configs/a%FF.test
expect 400 POST /routing-configs $'{"host":"b\xff.test","destinations":[]}'
[ "$(hosts)" = '["a.test","b.test"]' ] || fail "a name that is not UTF-8 changed the host list: $(hosts)"

# POST with four segments adds the body's destination, whatever the fourth segment says; twice is 400.
expect 200 POST /routing-configs/a.test/destinations/ignored '{"destination":"10.0.0.3:9000"}'
[ "$(host_json a.test | jq -c '.destinations | sort')" = '["10.0.0.1:9000","10.0.0.2:9000","10.0.0.3:9000"]' ] ||
  fail "POST of one destination: $(host_json a.test)"
expect_file_matches "POST of one destination"
expect 400 POST /routing-configs/a.test/destinations/ignored '{"destination":"10.0.0.3:9000"}'

# PUT of the destinations replaces them; PUT of the host renames it with new destinations.
expect 200 PUT /routing-configs/a.test/destinations '{"destinations":["10.0.0.9:1"]}'
[ "$(host_json a.test)" = '{"host":"a.test","destinations":["10.0.0.9:1"]}' ] || fail "PUT destinations: $(host_json a.test)"
expect_file_matches "PUT of destinations"
expect 200 PUT /routing-configs/a.test '{"host":"c.test","destinations":["d1","d2"]}'
[ "$(hosts)" = '["b.test","c.test"]' ] || fail "PUT host: $(table)"
expect_file_matches "PUT of a host"

# DELETE of a pair that is not there still answers 200 and rewrites the file.
rm -f "$FILE"
expect 200 DELETE /routing-configs/c.test/destinations/nope
expect_file_matches "DELETE of an absent pair"
expect 200 DELETE /routing-configs/c.test/destinations/d1
[ "$(host_json c.test)" = '{"host":"c.test","destinations":["d2"]}' ] || fail "DELETE of a pair: $(host_json c.test)"
expect 200 DELETE /routing-configs/b.test
[ "$(hosts)" = '["c.test"]' ] || fail "DELETE of a host: $(table)"
expect_file_matches "DELETE of a host"

# PUT of the whole document; hosts come back newest first.
expect 200 PUT /routing-configs '{"routing-configs":[{"host":"p.test","destinations":["1.1.1.1:1"]},{"host":"q.test","destinations":["2.2.2.2:2","3.3.3.3:3"]}]}'
[ "$(table)" = '{"routing-configs":[{"destinations":["2.2.2.2:2","3.3.3.3:3"],"host":"q.test"},{"destinations":["1.1.1.1:1"],"host":"p.test"}]}' ] ||
  fail "PUT of the document: $(table)"
expect_file_matches "PUT of the document"

# Shapes the resource does not take, paths it does not know, and a segment too long to hold.
long=$(printf 'h%.0s' $(seq 1 300))
while IFS='|' read -r status method path body; do
  expect "$status" "$method" "$path" "$body"
done << CASES
405|GET|/routing-configs/q.test/destinations/d|
405|POST|/routing-configs/q.test|{"host":"z.test","destinations":[]}
405|POST|/routing-configs/q.test/destinations|{"destination":"9.9.9.9:9"}
405|PUT|/routing-configs/q.test/destinations/d|{"destinations":[]}
405|DELETE|/routing-configs/q.test/destinations|
400|GET|/routing-configs/q.test/other|
400|DELETE|/routing-configs/q.test/other/2.2.2.2:2|
404|GET|/nothing|
404|GET|/|
404|DELETE|/routing-configsx|
405|POST|/status|{}
400|POST|/routing-configs/$long/destinations/d|{"destination":"9.9.9.9:9"}
400|DELETE|/routing-configs/$long|
CASES
expect_file_matches "the refused shapes"
[ "$(hosts)" = '["p.test","q.test"]' ] || fail "a refused request changed the table: $(table)"

# PATCH is not answered: the connection closes at once.
start=$SECONDS
code=$(rest PATCH /routing-configs '{}')
[ "$code" = 000 ] || fail "PATCH was answered: $code $(cat "$T/body")"
grep -q "Empty reply" "$T/curl.err" || fail "PATCH: $(cat "$T/curl.err")"
[ $((SECONDS - start)) -le 3 ] || fail "the PATCH connection was not closed at once"

# A restarted handler reads the table back from the file.
old=$(kiv_pids)
kill -9 "$old"
wait_until 30 '[ -n "$(kiv_pids)" ] && [ "$(kiv_pids)" != "$old" ]' || fail "handler not restarted"
wait_until 10 'rest GET /routing-configs > /dev/null' || fail "restarted handler does not answer"
same_rules() { [ "$(jq -cS '."routing-configs" | sort_by(.host)' "$FILE")" = "$(table | jq -cS '."routing-configs" | sort_by(.host)')" ]; }
same_rules || fail "table after restart: $(table) vs file $(cat "$FILE")"

# Outside AllowIp: 403 for reads and changes, the file keeps its bytes.
cp "$FILE" "$T/file.before"
for m in GET POST DELETE; do
  code=$(rest "$m" /routing-configs '{"host":"evil.test","destinations":["6.6.6.6:6"]}' --interface 127.0.0.2)
  [ "$code" = 403 ] || fail "$m from 127.0.0.2: $code"
done
holds 1 'cmp -s "$FILE" "$T/file.before"' || fail "a refused request changed the file"
node_halt
# The manager buffers error-log records; they are on disk once it has stopped.
grep -qF "[ERR-05307] An ADMIN is denied of access. {admin=adm1}" "$T"/log/error*.log ||
  fail "no ERR-05307 in the error log: $(tail -5 "$T"/log/error*.log 2> /dev/null)"

# Kiv 2: both handlers read the file; a change reaches only the handler that served it.
boot 2 "127.0.0.1"
expect 200 POST /routing-configs '{"host":"only-one.test","destinations":["5.5.5.5:5"]}'
seen=$(for _ in $(seq 1 30); do hosts; done | sort -u | tr '\n' ' ')
[ "$seen" = '["only-one.test","p.test","q.test"] ["p.test","q.test"] ' ] ||
  fail "the two handlers' tables: $seen"
node_halt

# An empty AllowIp admits nobody.
boot 1 ""
for m in GET POST PUT DELETE; do
  code=$(rest "$m" /routing-configs '{}')
  [ "$code" = 403 ] || fail "$m with an empty AllowIp: $code"
done
node_halt
echo "PASS: $TEST_NAME"
