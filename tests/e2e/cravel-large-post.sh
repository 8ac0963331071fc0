#!/usr/bin/env bash
# Large request bodies to a CGI program: a body above the server's HttpInbufSize is not gathered
# by the handler; the request goes ahead and the client socket is handed to cravel, which reads
# the rest itself. A 100 MiB POST (above the 64 MiB a message may carry) is counted whole by the
# program; the keep-alive connection serves the next request once cravel hands the socket back;
# a client that leaves in the middle of its body costs that request only. A body within
# HttpInbufSize that arrives after the head is gathered by the handler first: the program starts
# only once the whole body is there, whatever server types the node allows. With the NODE option
# ProcessIncompleteRequest the request goes ahead at once and the program still reads the whole
# body from the client.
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
# The mark shows whether the program ran before the client sent its body.
cat > "$T/docs/cgi-bin/started.cgi" <<EOF
#!/bin/sh
: > "$T/started"
n=\$(wc -c)
printf 'Content-Type: text/plain\r\n\r\n%s %s\n' "\$CONTENT_LENGTH" "\$n"
EOF
chmod 755 "$T/docs/cgi-bin/"*.cgi

# withheld_body PAUSE: a POST of 4,000 bytes whose body follows its head after PAUSE seconds.
# Prints the road the body took ("forwarded" when the program ran while the body was still held
# back, else "buffered"), the reply's status and the program's output.
withheld_body() {
  local pause=$1 road=buffered client reply status
  rm -f "$T/started"
  python3 "$OV_SOURCE_DIR/tests/e2e/lib/raw_exchange.py" --timeout 20 "$PORT" \
    'POST /cgi-bin/started.cgi HTTP/1.0\r\nHost: x\r\nContent-Length: 4000\r\n\r\n' \
    "$pause" "$(head -c 4000 /dev/zero | tr '\0' b)" > "$T/withheld.out" &
  client=$!
  # Looked for until a second before the body goes.
  wait_until $((pause - 1)) '[ -e "$T/started" ]' && road=forwarded
  wait "$client" || return 1
  reply=$(cat "$T/withheld.out")
  status=${reply#* }
  reply=${reply#*$'\r\n\r\n'}
  reply=${reply%<closed>}
  echo "$road ${status%% *} ${reply%$'\n'}"
}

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

# A default node (its Options leave the server types alone): the handler waits for the body.
out=$(withheld_body 3) || fail "the POST with its body after the head could not be sent"
[ "$out" = "buffered 200 4000 4000" ] ||
  fail "a body within HttpInbufSize sent after the head must reach the program whole, read by the handler first: '$out'"
node_halt
node_check_clean

# ProcessIncompleteRequest: the program starts before the body and reads all of it itself.
NODE_EXTRA='Options = "ProcessIncompleteRequest",' cgi_node ',
            HttpInbufSize = 8192'
node_boot
script_server_ready cgisvr
out=$(withheld_body 6) || fail "the POST with its body after the head could not be sent"
[ "$out" = "forwarded 200 4000 4000" ] ||
  fail "with ProcessIncompleteRequest the program must start before the body and read it whole: '$out'"

node_halt
node_check_clean
echo "PASS: $TEST_NAME"
