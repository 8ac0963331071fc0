#!/usr/bin/env bash
# Static files behind Basic and Digest authentication, with real clients on a two-handler node:
# the challenge without credentials, $apr1$ and {SHA} lines through curl -u, Digest through
# curl --digest, Digest credentials replayed for their own URI or another, Digest, another scheme
# or an empty Basic value sent to a Basic section (its challenge), two Authorization fields (400), a
# client the section's ACCESS rule admits, and a Digest challenge taken on one handler answered
# on the other and its response refused when played again on either handler, while a nonce
# sealed under another node's secret is refused; a server group guarded by a section.
TEST_NAME="static files behind Basic and Digest authentication"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v curl > /dev/null || fail "curl is not installed"
command -v openssl > /dev/null || fail "openssl is not installed"

for d in b s g open; do
  mkdir -p "$T/docs/$d"
  echo "secret of $d" > "$T/docs/$d/f.txt"
done
echo "another file" > "$T/docs/g/other.txt"
printf 'u:%s:\n' "$(openssl passwd -apr1 -salt abcdefgh pw)" > "$T/apr1.users"
printf 'u:{SHA}%s:\n' "$(printf pw | openssl dgst -sha1 -binary | base64)" > "$T/sha.users"
printf 'u:dig:%s:\n' "$(printf 'u:dig:pw' | md5sum | cut -d' ' -f1)" > "$T/digest.users"

NODE_SECTIONS="*ACCESS
lo          Allow = \"127.0.0.1\"

*AUTHENT
bas         Type = \"Basic\",
            UserFile = \"$T/apr1.users\"

*AUTHENT
sha         Type = \"Basic\",
            UserFile = \"$T/sha.users\"

*AUTHENT
dig         Type = \"Digest\",
            UserFile = \"$T/digest.users\"

*AUTHENT
opn         Type = \"Basic\",
            UserFile = \"$T/apr1.users\",
            AccessName = \"lo\"

*SVRGROUP
cgig        SvrType = CGI,
            AuthentName = \"bas\"

*SERVER
cgis        SvgName = cgig

*URI
cgiu        URI = \"/cgi/\",
            SvrType = CGI,
            SvrName = cgis

*URI
ub          URI = \"/b/\",
            SvrType = \"HTML\",
            AuthentName = \"bas\"

*URI
us          URI = \"/s/\",
            SvrType = \"HTML\",
            AuthentName = \"sha\"

*URI
ug          URI = \"/g/\",
            SvrType = \"HTML\",
            AuthentName = \"dig\"

*URI
uo          URI = \"/open/\",
            SvrType = \"HTML\",
            AuthentName = \"opn\""
node_config 2
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 2 ]' || fail "handlers not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"
URL=http://127.0.0.1:$PORT

# code ARGS: the status curl gets.
code() { curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$@"; }

# Without credentials: 401 and the section's Basic challenge, with no worker involved.
hdrs=$(curl -s -D - -o /dev/null --max-time 10 "$URL/b/f.txt" | tr -d '\r')
grep -q '^HTTP/1.1 401' <<< "$hdrs" || fail "no credentials: want 401: $hdrs"
grep -qx 'WWW-Authenticate: Basic realm="bas"' <<< "$hdrs" || fail "no Basic challenge of bas: $hdrs"

while read -r want path user; do
  got=$(code -u "$user" "$URL$path")
  [ "$got" = "$want" ] || fail "$path as $user: want $want, got $got"
done <<'CASES'
200 /b/f.txt u:pw
401 /b/f.txt u:wrong
401 /b/f.txt nobody:pw
200 /s/f.txt u:pw
401 /s/f.txt u:wrong
CASES
[ "$(curl -s --max-time 10 -u u:pw "$URL/b/f.txt")" = "secret of b" ] || fail "Basic: wrong body"

# A server group guarded by a section: a request without credentials is challenged before any
# server is looked at; one with credentials goes on to the server step, which comes before the
# worker check (no CGI process runs here: 503).
hdrs=$(curl -s -D - -o /dev/null --max-time 10 "$URL/cgi/x" | tr -d '\r')
grep -q '^HTTP/1.1 401' <<< "$hdrs" && grep -qx 'WWW-Authenticate: Basic realm="bas"' <<< "$hdrs" ||
  fail "server group without credentials: want the challenge of bas: $hdrs"
[ "$(code -u u:pw "$URL/cgi/x")" = 503 ] || fail "server group with credentials: want the server step's 503"

# Digest through curl's own client; the Authorization it sent, replayed for another file, fails.
[ "$(code --digest -u u:pw "$URL/g/f.txt")" = 200 ] || fail "curl --digest: want 200"
[ "$(code --digest -u u:wrong "$URL/g/f.txt")" = 401 ] || fail "curl --digest, wrong password: want 401"
curl -sv --max-time 10 --digest -u u:pw -o /dev/null "$URL/g/f.txt" 2> "$T/digest.err"
auth=$(grep -i '^> Authorization: Digest' "$T/digest.err" | tail -1 | sed 's/^> //' | tr -d '\r')
[ -n "$auth" ] || fail "curl sent no Digest credentials: $(tail -20 "$T/digest.err")"
[ "$(code -H "$auth" "$URL/g/other.txt")" = 401 ] || fail "Digest credentials replayed for another URI: want 401"
# Played again for their own URI they are refused: a nonce's counts are the node's, so none of
# four replays passes on this two-handler node, whichever handler takes them.
passed=0
for _ in 1 2 3 4; do [ "$(code -H "$auth" "$URL/g/f.txt")" = 200 ] && passed=$((passed + 1)); done
[ "$passed" = 0 ] || fail "Digest credentials replayed for their own URI passed $passed times of 4"
mox_lines | grep -q "COM-00604\] Digest credentials refused: the nonce count did not grow" ||
  fail "no COM-00604 for a replayed Digest request"

# Credentials in a scheme the section does not take, or an empty Basic value, are no
# credentials for it: the section's challenge. Two Authorization fields are a bad request.
for h in "$auth" "Authorization: Bearer abc" "Authorization: Basic" "Authorization: Basic "; do
  hdrs=$(curl -s -D - -o /dev/null --max-time 10 -H "$h" "$URL/b/f.txt" | tr -d '\r')
  grep -q '^HTTP/1.1 401' <<< "$hdrs" && grep -qx 'WWW-Authenticate: Basic realm="bas"' <<< "$hdrs" ||
    fail "${h:0:30} on a Basic section: want 401 with its challenge: $hdrs"
done
two=$(python3 "$OV_SOURCE_DIR/tests/e2e/lib/raw_exchange.py" --timeout 5 "$PORT" \
  'GET /b/f.txt HTTP/1.1\r\nHost: x\r\nAuthorization: Basic dTpwdw==\r\nAuthorization: Bearer abc\r\n\r\n')
[ "${two%%$'\r'*}" = "HTTP/1.1 400 Bad Request" ] || fail "two Authorization fields: want 400: ${two:0:200}"

# The ACCESS rule of opn admits loopback clients without credentials.
[ "$(curl -s --max-time 10 "$URL/open/f.txt")" = "secret of open" ] || fail "client admitted by ACCESS did not get the file"

# A Digest challenge taken on one handler is answered on the other. A nonce sealed under another
# secret gets 401.
python3 - "$PORT" "$(kiv_pids | paste -sd,)" > "$T/two.out" 2>&1 <<'PY' || fail "challenge across handlers: $(cat "$T/two.out")"
import hashlib, hmac, os, re, socket, struct, subprocess, sys, time
port = int(sys.argv[1])
handlers = set(sys.argv[2].split(","))
def md5(s): return hashlib.md5(s.encode()).hexdigest()
def request(sock, extra=""):
    sock.sendall(("GET /g/f.txt HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n").encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk: break
        data += chunk
    return data.decode("latin-1")
# The handler that holds the connection once the listener has handed it on (the listener holds
# it until then, and both for a moment); None when that takes more than 10 s.
def owner(sock):
    end = time.monotonic() + 10
    while True:
        out = subprocess.run(["ss", "-Htnp", "dport = :%d" % sock.getsockname()[1]], capture_output=True, text=True).stdout
        pids = set(re.findall(r"pid=(\d+)", out))
        if len(pids) == 1 and pids <= handlers:
            return pids.pop()
        if time.monotonic() > end:
            return None
        time.sleep(0.05)
def answer(nonce, opaque):
    ha1, ha2 = md5("u:dig:pw"), md5("GET:/g/f.txt")
    resp = md5("%s:%s:00000001:abcd:auth:%s" % (ha1, nonce, ha2))
    return ('Authorization: Digest username="u", realm="dig", nonce="%s", uri="/g/f.txt", qop=auth, '
            'nc=00000001, cnonce="abcd", response="%s", opaque="%s"\r\n' % (nonce, resp, opaque))
# The challenge is taken on connection A (its 401 closes it); then connections are opened, and held,
# until one lands on the other handler, and that one answers the challenge.
a = socket.create_connection(("127.0.0.1", port), timeout=10)
pa = owner(a)
head = request(a)
m = re.search(r'nonce="([0-9a-f]+)", opaque="([0-9a-f]+)"', head)
if not head.startswith("HTTP/1.1 401") or not m: sys.exit("A: no Digest challenge: " + head)
nonce, opaque = m.groups()
held, b = [], None
for _ in range(8):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    held.append(s)
    if pa is not None and owner(s) not in (None, pa):
        b = s
        break
if b is None: sys.exit("no connection reached the handler other than %s" % pa)
head = request(b, answer(nonce, opaque))
if not head.startswith("HTTP/1.1 200"): sys.exit("B with A's challenge: " + head.split("\r\n")[0])
# The same response (the same nc) played again is refused on both handlers: on the one that took
# it, and on the one that issued the challenge and never saw the response.
pb = owner(b)
for want, name in ((pb, "the handler that took it"), (pa, "the handler that issued the challenge")):
    r = None
    for _ in range(12):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        held.append(s)
        if owner(s) == want:
            r = s
            break
    if r is None: sys.exit("no connection reached %s (%s)" % (name, want))
    head = request(r, answer(nonce, opaque))
    if not head.startswith("HTTP/1.1 401"): sys.exit("replay on %s: %s" % (name, head.split("\r\n")[0]))
issued = struct.pack(">Q", int(time.time()))
salt = os.urandom(8)
mac = hmac.new(os.urandom(32), b"nonce\0" + issued + salt, hashlib.sha256).digest()[:16]
foreign = issued.hex() + salt.hex() + mac.hex()
c = socket.create_connection(("127.0.0.1", port), timeout=10)
head = request(c, answer(foreign, opaque))
if not head.startswith("HTTP/1.1 401"): sys.exit("nonce of another secret: " + head.split("\r\n")[0])
print("ok")
PY

node_halt
node_check_clean
echo "PASS: $TEST_NAME"
