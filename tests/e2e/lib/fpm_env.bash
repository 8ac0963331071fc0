# php-fpm for the PHP tests (sourced after node.bash):
#   fpm_start FPM   starts the php-fpm program FPM in the foreground of a background job, one
#                   static pool of two children on a free loopback port; FPMPORT is the port and
#                   FPMPID the master's pid once it listens (fails the test otherwise)
#   fpm_with_tefa   the built tefa linked into the node's bin, php-fpm found (the test skips
#                   without it) and started by fpm_start, and ended on failure too
#   fpm_sections    the node sections of a PHP group whose pages that php-fpm runs (phpgrp,
#                   its server phpsvr) and of its FastCGI URI /fpm/ (fpmu)
#   fpm_ext_pages_up  two executable pages, fpm/a.php inside that URI and plain/b.php outside it;
#                   boots the configured node and waits until a.php runs (U is the node's URL)
fpm_start() {
  FPMPORT=$(free_port) || fail "no free port"
  cat > "$T/fpm.conf" <<CONF
[global]
pid = $T/fpm.pid
error_log = $T/fpm.log
daemonize = no
[test]
user = root
listen = 127.0.0.1:$FPMPORT
pm = static
pm.max_children = 2
CONF
  "$1" -F -R -y "$T/fpm.conf" > "$T/fpm.out" 2>&1 &
  FPMPID=$!
  wait_until 20 'ss -ltn "( sport = :$FPMPORT )" | grep -q ":$FPMPORT"' || fail "php-fpm did not listen: $(cat "$T/fpm.out")"
}

fpm_sections() {
  cat <<SECTIONS
*SVRGROUP
phpgrp      SvrType = PHP,
            PhpFpmAddress = "127.0.0.1:$FPMPORT"

*SERVER
phpsvr      SvgName = phpgrp,
            MinProc = 1,
            MaxProc = 1

*URI
fpmu        URI = "/fpm/",
            SvrType = PHP,
            SvrName = phpsvr,
            FCGI = Y
SECTIONS
}

fpm_with_tefa() {
  [ -x "$B/tefa/tefa" ] || fail "tefa is not built"
  ln -sf "$B/tefa/tefa" "$T/bin/tefa"
  local fpm
  fpm=$(command -v php-fpm8.2 || command -v php-fpm) || skip "php-fpm is not installed"
  command -v curl > /dev/null || fail "curl is missing"
  fpm_start "$fpm"
  # php-fpm clears its children's environment, so the fixture's mark does not find them: the
  # master is ended here, on failure too.
  # shellcheck disable=SC2317  # the fixture calls it when the test fails
  fail_context() { kill "$FPMPID" 2> /dev/null; }
}

fpm_ext_pages_up() {
  mkdir -p "$T/docs/fpm" "$T/docs/plain"
  printf '<?php echo "ran ", basename(__FILE__), "\\n";\n' > "$T/docs/fpm/a.php"
  printf '<?php echo "ran ", basename(__FILE__), "\\n";\n' > "$T/docs/plain/b.php"
  chmod 755 "$T/docs/fpm/a.php" "$T/docs/plain/b.php"
  node_boot
  U="http://127.0.0.1:$PORT"
  wait_until 20 '[ "$(curl -s "$U/fpm/a.php")" = "ran a.php" ]' || fail "the FastCGI URI's page: $(curl -s "$U/fpm/a.php")"
}
