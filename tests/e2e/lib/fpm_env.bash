# php-fpm for the PHP tests (source after node.bash).
#   fpm_start FPM CHILDREN   runs FPM (the php-fpm program) in the foreground on a free loopback
#                            port with CHILDREN workers, as root, its files in $T: sets FPMPORT
#                            and FPMPID and waits until it listens. php-fpm keeps no mark of the
#                            test: the test ends it by FPMPID.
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
pm.max_children = $2
CONF
  "$1" -F -R -y "$T/fpm.conf" > "$T/fpm.out" 2>&1 &
  FPMPID=$!
  wait_until 20 'ss -ltn "( sport = :$FPMPORT )" | grep -q ":$FPMPORT"' || fail "php-fpm did not listen: $(cat "$T/fpm.out")"
}
