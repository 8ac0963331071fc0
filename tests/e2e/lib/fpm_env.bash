# php-fpm for the PHP tests (sourced after node.bash):
#   fpm_start FPM   starts the php-fpm program FPM in the foreground of a background job, one
#                   static pool of two children on a free loopback port; FPMPORT is the port and
#                   FPMPID the master's pid once it listens (fails the test otherwise)
#   fpm_sections    the node sections of a PHP group whose pages that php-fpm runs (phpgrp,
#                   its server phpsvr) and of its FastCGI URI /fpm/ (fpmu)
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
