# A real nginx back end for the reverse-proxy tests (sourced after node.bash or fixture.bash).
#
#   nginx_backend FORMAT   writes $T/ng/nginx.conf (one server on 127.0.0.1:$NP serving
#                          $T/ng/html, access log $NLOG in log format FORMAT, NGINX_HTTP_EXTRA
#                          more lines of the http block), starts nginx in the foreground and ends
#                          it with the test. Files to serve go under $T/ng/html first.
nginx_backend() {
  command -v nginx > /dev/null || fail "nginx is not installed"
  NP=$(free_ports 1)
  NLOG=$T/ng/logs/access.log
  mkdir -p "$T/ng/logs" "$T/ng/html"
  cat > "$T/ng/nginx.conf" <<NGX
user root;
worker_processes 1;
error_log $T/ng/logs/error.log;
pid $T/ng/nginx.pid;
events { worker_connections 64; }
http {
  log_format t '$1';
  access_log $NLOG t;
  ${NGINX_HTTP_EXTRA:-}
  server {
    listen 127.0.0.1:$NP;
    root $T/ng/html;
  }
}
NGX
  nginx -p "$T/ng" -c "$T/ng/nginx.conf" -g 'daemon off;' 2> "$T/ng/stderr" &
  NGINX=$!
  trap 'kill $NGINX 2> /dev/null; cleanup' EXIT
  wait_until 50 '[ -s "$T/ng/nginx.pid" ]' || fail "nginx did not start: $(cat "$T/ng/stderr")"
}

# Requests nginx has logged so far.
nlines() { if [ -e "$NLOG" ]; then wc -l < "$NLOG"; else echo 0; fi; }
