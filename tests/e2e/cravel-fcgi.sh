#!/usr/bin/env bash
# FastCGI applications through a booted node: cravel starts the application of a slot and keeps
# it (same pid twice), starts a new one after the program file changes and after
# FcgiKillMaxRequest requests; a libfcgi application and php-cgi answer; a 200,000-byte POST
# reaches the application as STDIN records of at most 65,535 bytes and an empty STDIN, a GET as
# BEGIN_REQUEST, PARAMS, the empty PARAMS and the empty STDIN (the application answers only once
# its input has ended); STDERR stays out of the reply; records of another FastCGI version are
# refused with 500; the applications end with the node.
TEST_NAME="FastCGI applications through a booted node"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/cravel_env.bash"

FCGI_COUNT=$B/tests/unit/modules/fcgi_count
[ -x "$FCGI_COUNT" ] || fail "the libfcgi test application is not built"
PHPCGI=$(command -v php-cgi) || fail "php-cgi is missing"
cravel_link
mkdir -p "$T/phpini"
printf 'cgi.force_redirect = 0\n' > "$T/phpini/php.ini"
NODE_SECTIONS="
*SVRGROUP
cgigrp      SvrType = CGI

*SERVER
cgisvr      SvgName = cgigrp,
            MinProc = 1,
            MaxProc = 1,
            SvrCPC = 1,
            FcgiKillMaxRequest = 3,
            FcgiInitEnv = \"FCGI_RECORDS=$T/records\",
            FcgiInitEnv = \"PHPRC=$T/phpini\"

*URI
fcgiu       URI = \"/fcgi/\",
            SvrType = CGI,
            SvrName = cgisvr,
            FCGI = Y"
node_config 1

mkdir -p "$T/docs/fcgi"
cp "$OV_SOURCE_DIR/tests/e2e/stubs/fcgi_app.py" "$T/docs/fcgi/rec.fcgi"
cp "$FCGI_COUNT" "$T/docs/fcgi/count.fcgi"
printf '#!%s\n<?php echo "php says ", 6 * 7, "\\n"; phpinfo(); ?>\n' "$PHPCGI" > "$T/docs/fcgi/info.php"
chmod 755 "$T/docs/fcgi/rec.fcgi" "$T/docs/fcgi/count.fcgi" "$T/docs/fcgi/info.php"

node_boot
script_server_ready cgisvr
U="http://127.0.0.1:$PORT"
pid_of() { sed -n 's/^pid=\([0-9]*\) .*/\1/p' <<< "$1"; }

# Reuse on one slot, a new process after touch, and FcgiKillMaxRequest 3.
a=$(curl -s "$U/fcgi/count.fcgi") || fail "GET count.fcgi failed"
b=$(curl -s "$U/fcgi/count.fcgi")
[ -n "$(pid_of "$a")" ] || fail "libfcgi application did not answer: $a"
[ "$(pid_of "$a")" = "$(pid_of "$b")" ] || fail "second request did not reuse the application: $a / $b"
grep -q 'count=2' <<< "$b" || fail "second request not counted by the same process: $b"
touch -d '+1 minute' "$T/docs/fcgi/count.fcgi"
c=$(curl -s "$U/fcgi/count.fcgi")
[ "$(pid_of "$c")" != "$(pid_of "$a")" ] || fail "changed program file kept the old process: $c"
d=$(curl -s "$U/fcgi/count.fcgi")
e=$(curl -s "$U/fcgi/count.fcgi")
f=$(curl -s "$U/fcgi/count.fcgi")
[ "$(pid_of "$d")" = "$(pid_of "$c")" ] && [ "$(pid_of "$e")" = "$(pid_of "$c")" ] ||
  fail "requests within FcgiKillMaxRequest changed the process: $c / $d / $e"
[ "$(pid_of "$f")" != "$(pid_of "$c")" ] || fail "the fourth request after FcgiKillMaxRequest 3 kept the process: $f"
alive "$(pid_of "$c")" && fail "the application past its limit still runs"

# A 200,000-byte POST through the libfcgi application, then record by record.
head -c 200000 /dev/urandom > "$T/post"
out=$(curl -s --data-binary @"$T/post" -H 'Content-Type: application/octet-stream' "$U/fcgi/count.fcgi")
grep -q 'body=200000' <<< "$out" || fail "POST body did not reach the application whole: $out"
: > "$T/records"
out=$(curl -s --data-binary @"$T/post" -H 'Content-Type: application/octet-stream' "$U/fcgi/rec.fcgi")
grep -q 'body=200000 short=0' <<< "$out" || fail "record application saw: $out"
awk '$1 == 5 && $3 > 65535 { bad = 1 } END { exit bad }' "$T/records" || fail "a STDIN record over 65,535 bytes"
[ "$(awk '$1 == 5 { s += $3 } END { print s }' "$T/records")" = 200000 ] || fail "STDIN records do not sum to the body"
[ "$(tail -1 "$T/records" | cut -d' ' -f1,3)" = "5 0" ] || fail "no empty STDIN at the end: $(tail -3 "$T/records")"
awk '$2 == 0 { bad = 1 } END { exit bad }' "$T/records" || fail "request id 0 used"

: > "$T/records"
out=$(curl -s "$U/fcgi/rec.fcgi?stderr")
grep -q 'query=stderr' <<< "$out" || fail "GET to the record application: $out"
grep -q 'secret-stderr-text' <<< "$out" && fail "STDERR reached the client"
[ "$(cut -d' ' -f1 "$T/records" | tr '\n' ' ')" = "1 4 4 5 " ] || fail "GET records: $(cat "$T/records")"
[ "$(tail -2 "$T/records" | cut -d' ' -f3 | tr '\n' ' ')" = "0 0 " ] ||
  fail "GET without the empty PARAMS and the empty STDIN: $(cat "$T/records")"

# Records of another FastCGI version are no answer: 500 with the parser's error text, the error logged.
code=$(curl -s -o "$T/v7" -w '%{http_code}' --max-time 30 "$U/fcgi/rec.fcgi?version7")
[ "$code" = 500 ] || fail "an application answering in version 7 gave $code: $(head -c 300 "$T/v7")"
grep -q 'query=version7' "$T/v7" && fail "the content of a version-7 record reached the client"
wait_until 10 '[ "$(count_code CRAVEL-00087)" -ge 1 ]' || fail "no CRAVEL-00087 line for the version-7 record"

# STDOUT records after the empty STDOUT record (the end of the stream) are dropped and logged:
# the client gets the reply, not what follows it, on its kept connection too.
out=$(curl -s --max-time 30 "$U/fcgi/rec.fcgi?afterend" "$U/fcgi/rec.fcgi?after") || fail "GET afterend failed"
grep -q 'query=afterend' <<< "$out" || fail "the reply before the end of the stream is missing: $out"
grep -q 'query=after$' <<< "$out" || fail "the next request on the connection was not answered: $out"
grep -q 'smuggled-after-end\|forge' <<< "$out" && fail "STDOUT after the end of the stream reached the client: $out"
wait_until 10 '[ "$(count_code CRAVEL-00088)" -ge 1 ]' || fail "no CRAVEL-00088 line for STDOUT after the end of the stream"

# An application that leaves without END_REQUEST fails that request only.
code=$(curl -s -o /dev/null -w '%{http_code}' "$U/fcgi/rec.fcgi?noend")
[ "$code" = 500 ] || fail "missing END_REQUEST gave $code"

# php-cgi speaks FastCGI when descriptor 0 is a socket.
out=$(curl -s "$U/fcgi/info.php")
grep -q 'php says 42' <<< "$out" || fail "php-cgi as FastCGI did not run info.php: $(head -c 300 <<< "$out")"
grep -qi 'phpinfo\|PHP Version' <<< "$out" || fail "info.php output incomplete"

node_halt
wait_until 10 '[ -z "$(script_pids)" ]' || fail "FastCGI applications outlived the node: $(ps -o pid,args -p "$(script_pids | paste -sd,)")"
node_check_clean
echo "PASS: $TEST_NAME"
