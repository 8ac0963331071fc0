#!/usr/bin/env bash
# An application server built on the library, booted by stenk as a SERVER, answering curl through
# the handler: form values and CGI-style variables, a service that returns without ovReturn,
# unknown services and methods, status rewrites, chunking after the first flush on HTTP/1.1 and
# one Content-Length reply on HTTP/1.0, file replies, redirects and forwards, uploads, the
# SvcTime limit and OVEXIT. The upload service is not configured: the server adds it at start-up.
# NORT_APP picks the form of the library (nort_app: shared; nort_app_static: the archive).
TEST_NAME="application server on the library (${NORT_APP:=nort_app})"
source "$OV_SOURCE_DIR/tests/e2e/lib/nort_env.bash"
nort_boot "HttpOutbufSize = 4096,
            HttpInbufSize = 8192" "SvcTime = 5"

out=$(curl -s -A probe/1 "$U/app/svc1/x/y?a=1+2") || fail "GET svc1 failed"
for want in PATH_INFO=/x/y SCRIPT_NAME=/app/svc1 REQUEST_METHOD=GET UA=probe/1 'param a=[1 2]'; do
  grep -qxF "$want" <<< "$out" || fail "svc1 lacks '$want': $out"
done
out=$(curl -s "$U/app/svc1?a=1&b=&c")
[ "$(grep '^param' <<< "$out")" = $'param a=[1]\nparam b=[]\nparam c=[]' ] || fail "a=1&b=&c: $out"
out=$(curl -s --data 'r=2' "$U/app/svc1?q=1")
[ "$(grep '^param' <<< "$out")" = $'param q=[1]\nparam r=[2]' ] || fail "POST: the query comes first: $out"

[ "$(code "$U/app/noret")" = 500 ] || fail "a service without ovReturn must answer 500"
[ "$(code "$U/app/svc1")" = 200 ] || fail "the process must serve on after a 500"
[ "$(code -X PUT "$U/app/svc1")" = 405 ] || fail "PUT must answer 405"

# Status rewrite: a longer line for 404, and 418 is refused with tperrno 4.
curl -s -D "$T/h404" -o "$T/b404" "$U/app/svc1?st=404"
head -1 "$T/h404" | grep -q '^HTTP/1.1 404 Not Found' || fail "status 404 line: $(head -1 "$T/h404")"
grep -q 'setstatus=1' "$T/b404" || fail "ovSetStatus 404 failed: $(cat "$T/b404")"
out=$(curl -s "$U/app/svc1?st=418")
grep -q 'setstatus=-1 tperrno=4' <<< "$out" || fail "ovSetStatus 418 must fail with tperrno 4: $out"

# 10,000 bytes with HttpOutbufSize 4096: chunks ending in 0 CR LF CR LF on HTTP/1.1; one reply
# with Content-Length on HTTP/1.0.
curl -s --raw -D "$T/hf" -o "$T/bf" "$U/app/flush"
grep -qi '^transfer-encoding: chunked' "$T/hf" || fail "HTTP/1.1 flush reply not chunked: $(cat "$T/hf")"
[ "$(head -c 6 "$T/bf" | tr '\r\n' RN)" = 1000RN ] || fail "first chunk is not 4096 bytes: $(head -c 20 "$T/bf" | od -c)"
[ "$(tail -c 5 "$T/bf" | tr '\r\n' RN)" = 0RNRN ] || fail "chunked reply does not end in 0 CRLF CRLF: $(tail -c 20 "$T/bf" | od -c)"
[ "$(curl -s "$U/app/flush" | wc -c)" = 10000 ] || fail "chunked body is not 10000 bytes"
curl -s --http1.0 -D "$T/h10" -o "$T/b10" "$U/app/flush"
grep -qi '^content-length: 10000' "$T/h10" || fail "HTTP/1.0 reply without Content-Length 10000: $(cat "$T/h10")"
grep -qi chunked "$T/h10" && fail "HTTP/1.0 reply chunked"
[ "$(wc -c < "$T/b10")" = 10000 ] || fail "HTTP/1.0 body is not 10000 bytes"

# Files: the whole file, and HEAD gives the headers with the file's length only.
head -c 20000 /dev/urandom > "$T/f.bin"
curl -s -o "$T/f.back" "$U/app/file?path=$T/f.bin"
cmp -s "$T/f.bin" "$T/f.back" || fail "ovPutFile body differs"
head=$(curl -s -I "$U/app/file?path=$T/f.bin" | tr -d '\r')
grep -qi '^content-length: 20000$' <<< "$head" || fail "ovPutFile on HEAD: $head"

# Redirect: an absolute Location in the directory of SCRIPT_NAME.
loc=$(curl -s -D - -o /dev/null "$U/app/redir" | tr -d '\r' | sed -n 's/^[Ll]ocation: //p')
[[ "$loc" == http://*:"$PORT"/app/page2 ]] || fail "redirect Location: $loc"

# Forward through the handler: the buffer's pairs first, then the request's own query; a target
# with a query of its own (and no buffer) takes that query.
out=$(curl -s "$U/app/fwd?to=svc1&skb=1")
[ "$(grep '^param' <<< "$out")" = $'param k1=[a b]\nparam to=[svc1]\nparam skb=[1]' ] || fail "forward with pairs: $out"
out=$(curl -s "$U/app/fwd?to=svc1/p%3Fq%3D1&z=9")
grep -qxF 'PATH_INFO=/p' <<< "$out" && grep -qxF 'param q=[1]' <<< "$out" || fail "forward to svc1/p?q=1: $out"

# Upload of 10 MB: the client's path is cut from its file name and the saved copy is byte-exact.
head -c 10485760 /dev/urandom > "$T/10MB.bin"
curl -s -F "f=@$T/10MB.bin;filename=../../f.txt" "$U/app/up?save=$T/saved.bin" > "$T/up.out" || fail "upload failed"
grep -qxF 'name=f.txt len=10485760' "$T/up.out" || fail "upload: $(cat "$T/up.out")"
grep -qxF 'save=1' "$T/up.out" || fail "ovSaveFile failed: $(cat "$T/up.out")"
cmp -s "$T/10MB.bin" "$T/saved.bin" || fail "saved upload differs"
out=$(curl -s -F "f=@$T/f.bin;filename=C:\\d\\f.txt" "$U/app/up?save=$T/saved.bin")
grep -qxF 'save=-1' <<< "$out" || fail "ovSaveFile onto an existing file must fail: $out"
grep -q '^name=f.txt ' <<< "$out" || fail "C:\\d\\f.txt not cut to f.txt: $out"

# SvcTime 5 and a 10-second service: 500 after about 5 s; the next request is fine.
start=$(date +%s)
[ "$(code --max-time 30 "$U/app/slow")" = 500 ] || fail "slow service past SvcTime must answer 500"
took=$(( $(date +%s) - start ))
(( took >= 4 && took <= 8 )) || fail "SvcTime 5 ended the service after $took s"
[ "$(code "$U/app/svc1")" = 200 ] || fail "request after a time-out failed"

# OVEXIT: the process ends and the manager starts a new one.
old=$(app_pids)
curl -s -o /dev/null "$U/app/exit"
wait_until 30 '[ -n "$(app_pids)" ] && [ "$(app_pids)" != "$old" ]' || fail "no new process after OVEXIT"
wait_until 20 '[ "$(code "$U/app/svc1")" = 200 ]' || fail "new process does not serve"

node_halt
node_check_clean
echo "PASS: $TEST_NAME"
