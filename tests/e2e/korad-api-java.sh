#!/usr/bin/env bash
# The native-method library under a real JVM: the tool methods run bin/stenk and bin/halst of
# the installation with their argument vectors and no shell (recording stand-ins in a second
# installation directory), a null name runs nothing, a failing tool gives false with its status;
# on a booted node the getters answer -2 / "FAIL" before register and the node's values after
# it, and jnidown prints the per-process HALST lines and stops the node.
TEST_NAME="native methods for the Java application server"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

LIBDIR=$B/admin/libovadmin
[ -f "$LIBDIR/libOrvaneAdmin.so" ] || fail "libOrvaneAdmin is not built"
command -v javac > /dev/null || fail "javac is not installed"
mkdir -p "$T/classes"
javac -d "$T/classes" "$OV_SOURCE_DIR"/tests/java/zolt/webserver/*.java > "$T/javac.out" 2>&1 ||
  fail "the Java classes do not compile: $(cat "$T/javac.out")"

# A sanitized library needs its runtime loaded before the JVM's own libraries; the JVM's use of
# SIGSEGV must stay its own.
PRELOAD=
if ldd "$LIBDIR/libOrvaneAdmin.so" | grep -q libasan; then
  PRELOAD="$(cc -print-file-name=libasan.so) $(cc -print-file-name=libubsan.so)"
fi
# PROBE_ENV: env arguments for one run (-u NAME, NAME=VALUE).
PROBE_ENV=
probe() {
  # shellcheck disable=SC2086
  OUT=$(cd "$T" && env $PROBE_ENV LD_PRELOAD="$PRELOAD" \
    ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1:verify_asan_link_order=0 \
    timeout 60 java -Xss4m -Djava.library.path="$LIBDIR" -cp "$T/classes" zolt.webserver.AdminProbe "$@" 2>&1)
}
has() { printf '%s\n' "$OUT" | grep -qE -- "$1" || fail "$2: expected /$1/ in: $OUT"; }

# --- Tools, in a second installation whose stenk and halst record their arguments ---
FAKE=$T/fake
mkdir -p "$FAKE/bin"
for tool in stenk halst; do
  cat > "$FAKE/bin/$tool" <<SH
#!/bin/sh
{ printf '$tool'; for a in "\$@"; do printf ' [%s]' "\$a"; done; echo; } >> "$FAKE/calls"
[ "\${2:-}" = bad ] && exit 3
exit 0
SH
  chmod +x "$FAKE/bin/$tool"
done
PROBE_ENV="ORVANEDIR=$FAKE" probe stenk "svrboot:a b" svrboot-null halst svrdown:x svrdown-null "svrboot:bad"
has '^stenk=true$' "jnistenk"
has '^svrboot=true$' "jnisvrboot with a blank in the name"
has '^svrboot-null=false$' "jnisvrboot with a null name"
has '^svrdown-null=false$' "jnisvrdown with a null name"
has '^ADM0562: exec stenk error: status = 768$' "failing stenk reported with its status"
want=$'stenk\nstenk [-s] [a b]\nhalst [-i]\nhalst [-s] [x]\nstenk [-s] [bad]'
[ "$(cat "$FAKE/calls")" = "$want" ] || fail "tool argument vectors: $(cat "$FAKE/calls")"

PROBE_ENV="-u ORVANEDIR -u ZOLT_WSDIR" probe stenk halst
has '^ADM5101: no ORVANEDIR is set for stenk$' "jnistenk without an installation"
has '^ADM5111: no ORVANEDIR is set for halst$' "jnihalst without an installation"
has '^stenk=false$' "jnistenk result without an installation"

# --- Getters on a booted node ---
NODE_SECTIONS='*SVRGROUP
cgig        SvrType = CGI

*SERVER
cgi1        SvgName = cgig,
            MaxProc = 2'
node_config 2
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 2 ]' || fail "handlers not registered"

probe svrname:0 kiv avg:0 register nodename nodeport port kiv kivstatus:0 kivstatus:1 kivstatus:2 \
  svrname:0 svrname:1 svrname:2 svrname:99 nodecount startspri:1 status:-1 avg:100000 exit kiv
has '^svrname=FAIL/4$' "getSvrName before register"
printf '%s\n' "$OUT" | head -3 | grep -q '^kiv=-2$' || fail "getNodeKIV before register: $OUT"
has '^avg=-2.0$' "getAvg of an invalid slot"
has '^register=1$' "register"
has '^nodename=node1/128$' "getJNINodeName"
has "^port=$PORT$" "getPort"
has '^kivstatus=0$' "running handler"
has '^kivstatus=-2$' "handler index = Kiv"
has '^svrname=cgi1/32$' "the server's name"
has '^status=-2$' "negative slot"
has '^exit=1$' "exit"
[ "$(printf '%s\n' "$OUT" | grep -c '^kiv=2$')" = 1 ] || fail "getNodeKIV only while registered: $OUT"
[ "$(printf '%s\n' "$OUT" | tail -1)" = "kiv=-2" ] || fail "getNodeKIV after exit: $OUT"

# --- jnidown: drops the reader registration, prints the lines and the node stops ---
probe register kiv down kiv
has '^down=true$' "jnidown"
has $'^\tHALST: KIV downed: ' "handler lines of the down request"
has $'^\tHALST: Orvane is down $' "final line of the down request"
[ "$(printf '%s\n' "$OUT" | tail -1)" = "kiv=-2" ] || fail "reader still registered after jnidown: $OUT"
wait_until 20 '! alive "$MOXPID"' || fail "manager still running after jnidown"
MOXPID=
node_check_clean
echo "PASS: $TEST_NAME"
