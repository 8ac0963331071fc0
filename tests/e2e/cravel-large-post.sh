#!/usr/bin/env bash
# Large request bodies to a CGI program: a body above the server's HttpInbufSize is not gathered
# by the handler; the request goes ahead and the client socket is handed to cravel, which reads
# the rest itself. A 100 MiB POST (above the 64 MiB a message may carry) is counted whole by the
# program; the keep-alive connection serves the next request once cravel hands the socket back;
# a client that leaves in the middle of its body costs that request only.
TEST_NAME="large POST bodies to a CGI program"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/cravel_env.bash"

# One process only: a request that kept it busy would leave every later one waiting.
cgi_node ',
            HttpInbufSize = 8192'

mkdir -p "$T/docs/cgi-bin"
cat > "$T/docs/cgi-bin/count.cgi" <<'EOF'
#!/bin/sh
n=$(wc -c)
printf 'Content-Type: text/plain\r\n\r\n%s\n' "$n"
EOF
cat > "$T/docs/cgi-bin/hello.cgi" <<'EOF'
#!/bin/sh
printf 'Content-Type: text/plain\r\n\r\nhello\n'
EOF
chmod 755 "$T/docs/cgi-bin/"*.cgi

node_boot
script_server_ready cgisvr
U="http://127.0.0.1:$PORT"

# Body sizes: carried in the request, one byte above the piece threshold, and far above the
# message limit.
for size in 5 8193 104857600; do
  head -c "$size" /dev/zero > "$T/body"
  out=$(curl -s --max-time 120 --data-binary @"$T/body" -H 'Content-Type: application/octet-stream' \
    -w ' %{http_code}' "$U/cgi-bin/count.cgi") || fail "POST of $size bytes got no reply"
  [ "$out" = "$size
 200" ] || fail "POST of $size bytes: the program counted '$out'"
done

# The connection the body was read from serves the next request.
head -c 1048576 /dev/zero > "$T/body"
out=$(curl -s --max-time 60 -w ' %{http_code} %{num_connects}|' --data-binary @"$T/body" "$U/cgi-bin/count.cgi" \
  --next -s -w ' %{http_code} %{num_connects}|' "$U/cgi-bin/hello.cgi") || fail "POST then GET failed"
[ "$out" = "1048576
 200 1|hello
 200 0|" ] || fail "keep-alive after a forwarded body: '$out'"

# A client that announces 10 MiB, sends 64 KiB and leaves: the process gives the request up and
# the next one is served.
python3 - "$PORT" <<'EOF' || fail "the half-sent POST could not be written"
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
s.sendall(b"POST /cgi-bin/count.cgi HTTP/1.1\r\nHost: x\r\nContent-Length: 10485760\r\n\r\n" + b"\0" * 65536)
s.close()
EOF
out=$(curl -s --max-time 30 "$U/cgi-bin/hello.cgi") || fail "no reply after a client left in its body"
[ "$out" = hello ] || fail "after a client left in its body: '$out'"

node_halt
node_check_clean
echo "PASS: $TEST_NAME"
