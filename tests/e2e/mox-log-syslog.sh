#!/usr/bin/env bash
# The manager's log service on a running node compiled by gramc: a new system log starts with the
# version line, the manager's own start notice lands in it, a SYSLOG_LINE from a registered client
# is written with the time and the sender's kind and pid, the access log is opened at start, and
# DUMP_LOG with no ring in memory is answered 1371.
TEST_NAME="manager log service"
source "$OV_SOURCE_DIR/tests/e2e/lib/mox_env.bash"

GRAMC=$B/admin/cfl/gramc
[ -x "$GRAMC" ] || fail "gramc is not built"
pick_key small || fail "no free ShmKey range"
NODENAME=$(hostname | cut -d. -f1)
export NODENAME
today=$(date +%Y%m%d)

cat > "$T/config/orvane.m" <<EOF
*DOMAIN
logdom      DomainID = 0

*NODE
node1       NodeName = "$NODENAME",
            OrvaneDir = "$T",
            PathDir = "$T/path",
            UsrLogDir = "$T/log/usr",
            ShmKey = $KEY,
            Kiv = 1,
            Listen = "127.0.0.1:1",
            Logging = "access",
            SysLog = "syslog"

*LOGGING
access      FileName = "$T/log/access_%Y%%M%%D%.log",
            Format = "common"
syslog      FileName = "$T/log/sys_%Y%%M%%D%.log",
            Format = "syslog"

*KIV_THREAD
node1       WorkerThreads = 2
EOF
out=$(cd "$T/config" && "$GRAMC" -i orvane.m 2>&1)
case "$out" in
  *"Successfully created the configuration file"*) ;;
  *) fail "gramc failed: $out" ;;
esac
[ -s "$T/config/ovconfig" ] || fail "gramc wrote no compiled file: $out"

start_mox
SYS=$T/log/sys_$today.log
[ -s "$T/log/access_$today.log" ] || [ -e "$T/log/access_$today.log" ] || fail "the access log is not opened at start"

# A client registers as an administration client, sends one system-log line and asks for a dump.
python3 - "$T/path/moxd" > "$T/client.out" 2>&1 <<'PY' || fail "client: $(cat "$T/client.out")"
import os, socket, struct, sys, time
HDR = struct.Struct('<13i16s16s3i')
def msg(msgtype, body=b'', rcode=0, flags=0, cd=0):
    return HDR.pack(9999, 0, 5, len(body), msgtype, rcode, 0, 0, 0, 0, 0, 0, 0, b'', b'', len(body), flags, cd) + body
def read(s):
    data = b''
    while len(data) < 96:
        chunk = s.recv(96 - len(data))
        if not chunk: raise SystemExit('manager closed the connection')
        data += chunk
    f = HDR.unpack(data)
    body = b''
    while len(body) < f[15]:
        body += s.recv(f[15] - len(body))
    return f
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(10)
s.connect(sys.argv[1])
s.sendall(msg(101, rcode=2, cd=os.getpid()))
f = read(s)
if f[4] != 1101: raise SystemExit('REGISTER answered %d rcode %d' % (f[4], f[5]))
s.sendall(msg(122, b'hello from the e2e client\n\0'))
s.sendall(msg(371))
while True:
    f = read(s)
    if f[4] in (1371, 2371): break
print('dump', f[4])
print('pid', os.getpid())
PY
grep -q "^dump 1371$" "$T/client.out" || fail "DUMP_LOG with nothing in memory: $(cat "$T/client.out")"
cpid=$(awk '/^pid/ {print $2}' "$T/client.out")

wait_until 10 "grep -q 'hello from the e2e client' '$SYS' 2>/dev/null" || fail "the SYSLOG_LINE is not in $SYS"
grep -Eq "^\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\] ADM-$cpid hello from the e2e client$" "$SYS" ||
  fail "SYSLOG_LINE without its time and sender prefix: $(grep 'e2e client' "$SYS")"
head -c 2 "$SYS" | od -An -c | grep -q '\\n  *\\n' || fail "the system log does not start with two line ends"
sed -n 3p "$SYS" | grep -q " New log started at " || fail "no version line: $(head -4 "$SYS")"
grep -q "\[MOX-00087\]" "$SYS" || fail "the manager's own start notice is not in its system log"
echo "PASS: $TEST_NAME"
