#!/usr/bin/env bash
# The operator's guide walked as a new user walks it, from a fresh install: the build is
# installed into a new prefix with the project's install step, which is the $ORVANEDIR of every
# task (its programs, content types and empty directories; nothing of the build tree is run).
# Each ```orvane fragment of docs/guide.md, completed with the sections of the first fragment of
# the kinds it does not define itself (as docs-guide compiles them), on free ports and a free
# ShmKey, is compiled by the installed gramc (which ends with 16), booted with the installed
# stenk, answers one request for the task's feature and is stopped with halst -z.
# A fragment that no check below recognises fails the walk, so a new task gets its request.
# Skipped (77) after every other check when php-fpm or an HTTP/2 curl is missing.
TEST_NAME="operator's guide fragments boot and serve from an installed prefix"
source "${OV_SOURCE_DIR:?}/tests/e2e/lib/fixture.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/install.bash"
source "$OV_SOURCE_DIR/scripts/lib/node-layout.bash"
GUIDE=$OV_SOURCE_DIR/docs/guide.md
for tool in curl openssl; do command -v "$tool" > /dev/null || skip "$tool is not installed"; done
SKIPPED=()
HELPERS=()  # the back ends and php-fpm, ended by pid before the node's clean-up check

# php-fpm writes over its own environment (its process titles), so the fixture's mark does not
# find it, and the fixture's clean-up waits for the shell's jobs: a walk that fails ends the
# helpers by pid first, or it would hang there.
helpers_alive() {
  local p
  for p in "${HELPERS[@]}"; do kill -0 "$p" 2> /dev/null && return 0; done
  return 1
}
end_helpers() {
  [ ${#HELPERS[@]} -eq 0 ] && return 0
  kill "${HELPERS[@]}" 2> /dev/null
  wait_until 10 '! helpers_alive' || kill -9 "${HELPERS[@]}" 2> /dev/null
  wait "${HELPERS[@]}" 2> /dev/null
  HELPERS=()
}
trap 'end_helpers; cleanup' EXIT

# The guide's $ORVANEDIR. Only the node's own commands get it: a process that carries it is the
# node's, and one left after halst fails the walk. The guide puts its bin/ on the PATH.
P=$T/inst
install_prefix "$P"
for d in config docs log path; do
  [ -d "$P/$d" ] || fail "the install has no $d/ directory, which the guide's tasks use"
done
[ -s "$P/config/mime.types" ] || fail "the install has no config/mime.types, the default MimetypesConfig"
PATH=$P/bin:$PATH
export NODENAME=${NODENAME:-$(hostname | cut -d. -f1)}
export ASAN_OPTIONS=${MOX_E2E_ASAN:-detect_leaks=0}
fail_context() { ovnode_syslog_tail "$P"; }

python3 "$OV_SOURCE_DIR/scripts/lib/guide_fragments.py" split "$GUIDE" "$T/frag" || fail "cannot split the guide"
count=$(find "$T" -maxdepth 1 -name 'frag.*' | wc -l)
[ "$count" -ge 10 ] || fail "the guide has only $count fragments"

# Ports for the guide's 8080, 8443, 9090 (ADMIN), 9001 and 9002 (back ends), 9000 (php-fpm).
IFS=, read -r P80 P443 PADM UP1 UP2 PFPM <<< "$(free_ports 6)"
[ -n "$PFPM" ] || fail "no free ports"
pick_key small || fail "no free ShmKey range"

# What the fragments name: documents, certificates with a chain, user files with known passwords.
source "$OV_SOURCE_DIR/tests/e2e/lib/guide_files.bash"
guide_files "$P"
mkdir -p "$P/docs/cgi-bin" "$P/docs/app" "$T/up1" "$T/up2"
echo site > "$P/docs/index.html"
printf 'RIFF\0\0\0\0WEBP' > "$P/docs/x.webp"
for n in shop blog www api; do echo "$n" > "$P/sites/$n/index.html"; done
echo private > "$P/docs/private/index.html"
echo intranet > "$P/docs/intranet/index.html"
echo shared > "$P/dav/shared.txt"
printf '#!/bin/sh\nprintf "Content-Type: text/plain\\r\\n\\r\\nhello from cgi\\n"\n' > "$P/docs/cgi-bin/hello.cgi"
chmod 755 "$P/docs/cgi-bin/hello.cgi"
printf '<?php echo "php ", 6 * 7, "\\n";\n' > "$P/docs/app/i.php"
chmod 755 "$P/docs/app/i.php"  # the guide: scripts must be executable by the node's user
cp "$P/docs/app/i.php" "$P/docs/elsewhere.php"
chmod 755 "$P/docs/elsewhere.php"
for u in 1 2; do echo "backend$u" > "$T/up$u/x"; echo ok > "$T/up$u/health"; done

# The back ends of the reverse-proxy task, and php-fpm for the PHP task when it is installed.
for u in 1 2; do
  port=$UP1
  [ $u = 2 ] && port=$UP2
  python3 -m http.server --bind 127.0.0.1 --directory "$T/up$u" "$port" > "$T/up$u.log" 2>&1 &
  HELPERS+=($!)
done
FPM=$(command -v php-fpm8.2 || command -v php-fpm || true)
if [ -n "$FPM" ]; then
  cat > "$T/fpm.conf" <<CONF
[global]
pid = $T/fpm.pid
error_log = $T/fpm.log
daemonize = no
[guide]
user = $(id -un)
listen = 127.0.0.1:$PFPM
pm = static
pm.max_children = 1
CONF
  "$FPM" -F -R -y "$T/fpm.conf" > "$T/fpm.out" 2>&1 &
  HELPERS+=($!)
fi
wait_until 20 'ss -Htln "( sport = :$UP1 or sport = :$UP2 )" | grep -c . | grep -qx 2' || fail "the back ends did not start"

# build I: the configuration of fragment I as the install's config/orvane.m (in place of the
# sample), on this test's ports and key.
build() {
  local src=$P/config/orvane.m
  guide_complete "$1" "$src"
  sed -i -e "s/ShmKey = [0-9]*/ShmKey = $KEY/" -e "s/127\.0\.0\.1:8080/127.0.0.1:$P80/g" \
    -e "s/127\.0\.0\.1:8443/127.0.0.1:$P443/g" -e "s/127\.0\.0\.1:9090/127.0.0.1:$PADM/g" \
    -e "s/127\.0\.0\.1:9001/127.0.0.1:$UP1/g" -e "s/127\.0\.0\.1:9002/127.0.0.1:$UP2/g" \
    -e "s/127\.0\.0\.1:9000/127.0.0.1:$PFPM/g" "$src"
}

# Requests: status and body of a plain and a TLS request.
code() { curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$@"; }
body() { curl -s --max-time 10 "$@"; }
H=http://127.0.0.1:$P80
S=https://127.0.0.1:$P443
want() {  # want WHAT GOT EXPECTED
  [ "$2" = "$3" ] || fail "fragment $i ($1): got '$2', expected '$3'
$(cat "$T/frag.$i")"
}

# check I: the request of the fragment's task; false when the fragment is none of them.
check() {
  local f=$T/frag.$1 certs
  if [ "$1" = 1 ]; then
    want "serve a site" "$(body "$H/")" site
    want "content type from config/mime.types" "$(curl -s -o /dev/null -w '%{content_type}' "$H/x.webp")" image/webp
    wait_until 10 'cat "$P"/log/access_*.log 2> /dev/null | grep -q "\"GET /x.webp HTTP/1.1\" 200"' ||
      fail "fragment 1 (serve a site): no access-log line: $(cat "$P"/log/access_*.log 2> /dev/null)"
  elif grep -q 'HostName = "shop.example"' "$f" && ! grep -q '^\*REVERSE' "$f"; then
    want "virtual host shop" "$(body -H 'Host: shop.example' "$H/")" shop
    want "virtual host alias" "$(body -H 'Host: www.shop.example' "$H/")" shop
    want "virtual host blog" "$(body -H 'Host: blog.example' "$H/")" blog
  elif grep -q 'SslName = "api"' "$f"; then
    want "SNI api" "$(body -k --resolve "api.example:$P443:127.0.0.1" "https://api.example:$P443/")" api
    certs=$(openssl s_client -connect "127.0.0.1:$P443" -servername api.example -showcerts < /dev/null 2> /dev/null)
    grep -q "subject=CN *= *api.example" <<< "$certs" || fail "fragment $i (TLS): api.example's certificate not sent"
    want "chain sent" "$(grep -c 'BEGIN CERTIFICATE' <<< "$certs")" 2
    certs=$(openssl s_client -connect "127.0.0.1:$P443" -servername other.example < /dev/null 2> /dev/null)
    grep -q "subject=CN *= *www.example" <<< "$certs" || fail "fragment $i (TLS): an unknown name must get the first host's certificate"
  elif grep -q 'Http2Flag = Y' "$f"; then
    if curl -V | grep -q HTTP2; then
      want "HTTP/2 over TLS" "$(curl -s -k --http2 -o /dev/null -w '%{http_version}' "$S/")" 2
    else
      SKIPPED+=("HTTP/2 (curl without HTTP/2)")
    fi
  elif grep -q '^members ' "$f"; then
    want "Basic, no password" "$(code "$H/private/")" 401
    want "Basic, alice" "$(body -u alice:pw "$H/private/")" private
    want "Digest, bob" "$(body --digest -u bob:pw "$H/intranet/")" intranet
  elif grep -q 'SvrType = CGI' "$f"; then
    wait_until 20 '[ "$(body "$H/cgi-bin/hello.cgi")" = "hello from cgi" ]' ||
      fail "fragment $i (CGI): $(body "$H/cgi-bin/hello.cgi")"
  elif grep -q 'SvrType = PHP' "$f"; then
    if [ -n "$FPM" ]; then
      wait_until 20 '[ "$(body "$H/app/i.php")" = "php 42" ]' || fail "fragment $i (PHP through php-fpm): $(body "$H/app/i.php")"
    else
      SKIPPED+=("PHP (php-fpm is not installed)")
    fi
  elif grep -q 'AccessName = "nobody"' "$f"; then
    want "a .php file outside the PHP URI" "$(code "$H/elsewhere.php")" 403
    grep -q '<?php' <<< "$(body "$H/elsewhere.php")" && fail "fragment $i (EXT for php): the script's source was sent"
  elif grep -q '^\*ACCESS' "$f" && grep -q 'files.example' "$f"; then
    want "WebDAV anonymous read" "$(body -H 'Host: files.example' "$H/shared.txt")" shared
    want "WebDAV anonymous PROPFIND" "$(code -X PROPFIND -H 'Depth: 1' -H 'Host: files.example' "$H/")" 207
    want "WebDAV anonymous write" "$(code -T "$T/frag.1" -H 'Host: files.example' "$H/anon.txt")" 401
    want "WebDAV authenticated write" "$(code --digest -u bob:pw -T "$T/frag.1" -H 'Host: files.example' "$H/bob.txt")" 201
    [ -s "$P/dav/bob.txt" ] && [ ! -e "$P/dav/anon.txt" ] || fail "fragment $i (WebDAV): the files written are not the allowed ones"
  elif grep -q 'files.example' "$f"; then
    want "WebDAV without a password" "$(code -T "$T/frag.1" -H 'Host: files.example' "$H/anon1.txt")" 401
    want "WebDAV with bob" "$(code --digest -u bob:pw -T "$T/frag.1" -H 'Host: files.example' "$H/bob1.txt")" 201
  elif grep -q '^\*REVERSE_PROXY_GROUP' "$f"; then
    case "$(body "$H/shop/x")" in
      backend1 | backend2) ;;
      *) fail "fragment $i (reverse proxy): $(body "$H/shop/x")" ;;
    esac
  elif grep -q '^\*ADMIN' "$f"; then
    want "status page" "$(code "http://127.0.0.1:$PADM/status/nodeconfig")" 200
    grep -q '"name"' <<< "$(body "http://127.0.0.1:$PADM/status/nodeconfig")" || fail "fragment $i (status): no JSON"
  elif grep -q '^\*LOGGING' "$f" && ! grep -q '^\*NODE' "$f"; then
    want "logged site" "$(body "$H/")" site
    wait_until 10 'cat "$P"/log/access*.log 2> /dev/null | grep -q "\"GET / HTTP/1.1\" 200"' ||
      fail "fragment $i (access log): no line for the request"
  elif grep -q 'SendfileThreshold' "$f"; then
    want "the recommended configuration" "$(body "$H/")" site
  else
    return 1
  fi
  return 0
}

for ((i = 1; i <= count; i++)); do
  build "$i"
  rm -f "$P"/log/*.log
  ( cd "$P/config" && ORVANEDIR=$P "$P/bin/gramc" -i orvane.m -o ovconfig > "$T/gramc.out" 2>&1 < /dev/null )
  rc=$?
  [ "$rc" = 16 ] || fail "fragment $i does not compile (status $rc): $(cat "$T/gramc.out")"
  ovnode_boot "$P" || fail "fragment $i: the installed stenk failed: $(tail -20 "$P/log/boot.out")"
  check "$i" || fail "fragment $i has no request in the walk: give its task one
$(cat "$T/frag.$i")"
  # ovnode_halt waits for the node's processes (those that carry ORVANEDIR=P), ends by pid any
  # left and removes what a stopped node must not leave; false when there was any.
  ovnode_halt "$P" || fail "fragment $i: the node did not stop cleanly: $(tail -5 "$P/log/halt.out")"
  grep -q "HALST: Orvane is down" "$P/log/halt.out" || fail "fragment $i: halst did not bring the node down: $(tail -20 "$P/log/halt.out")"
done
end_helpers
for k in 0 1 2 3 4; do
  [ -z "$(seg_bytes $((KEY + k)))" ] || fail "segment $((KEY + k)) left behind"
done
[ -z "$(ovnode_pids "$P")" ] || fail "processes of the node left behind: $(ovnode_pids "$P")"
[ ${#SKIPPED[@]} -eq 0 ] || skip "not checked: ${SKIPPED[*]} (the other $count fragments passed)"
echo "PASS: $TEST_NAME ($count fragments)"
