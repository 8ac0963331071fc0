#!/usr/bin/env bash
# Binding in a real compile: every URI and EXT is served through a service (the image printed
# with -p shows them), default EXT entries appear only for server types that exist, and a binding
# error ends the run with 1 and leaves the previous compiled file alone.
source "${OV_SOURCE_DIR:?}/tests/e2e/lib/gramc_env.bash"

cat > "$T/config/good.m" <<'SRC'
*DOMAIN
dom     MaxSvc = 10
*NODE
node1   NodeName = "$NODENAME",
        OrvaneDir = "$ORVANEDIR",
        ShmKey = 37120,
        Port = "18080",
        MimetypesConfig = ""
*SVRGROUP
cgig    SvrType = CGI
*SERVER
cgi1    SvgName = cgig
*URI
static  URI = "/s/",
        SvrType = HTML
dyn     URI = "/cgi-bin/",
        SvrType = CGI
*KIV_THREAD
kt      WorkerThreads = 4
SRC
out=$("$GRAMC" -p -i good.m)
rc=$?
[ "$rc" = 16 ] || fail "good.m: exit status $rc, expected 16:
$out"
[ -s "$T/config/ovconfig" ] || fail "good.m: no compiled file"

# The service of a slot: its first line names it, the second carries the server and the flags.
svc_line() { printf '%s\n' "$out" | grep -A1 "^SVC: ind = [0-9]*, name = $1, " | tail -1; }
case "$(svc_line static)" in
  "SVC: svri = -2, svgno = -1, flags = 0x101,"*) ;;
  *) fail "a URI of type HTML is served by workerthread with flags 0x101: $(svc_line static)" ;;
esac
case "$(svc_line dyn)" in
  "SVC: svri = 0, svgno = 0, flags = 0x101,"*) ;;
  *) fail "a URI of type CGI is served by the first CGI server with flags 0x101: $(svc_line dyn)" ;;
esac
case "$(svc_line @cgi)" in
  "SVC: svri = 0, svgno = 0, flags = 0x105,"*) ;;
  *) fail "the default cgi entry is served by the CGI server: $(svc_line @cgi)" ;;
esac
printf '%s\n' "$out" | grep -q "^ext: name = @html, extension = html, mimetype = text/html, svrtype = 1," ||
  fail "the default html entry is always added"
printf '%s\n' "$out" | grep -q "^ext: name = @php," && fail "no default php entry without a PHP server"

# A URI of a type no server has: the binding stops the compile.
cp "$T/config/ovconfig" "$T/previous"
sed -e '/^dyn/{n;s/SvrType = CGI/SvrType = PHP/}' "$T/config/good.m" > "$T/config/bad.m"
out=$("$GRAMC" -i bad.m -o ovconfig)
rc=$?
[ "$rc" = 1 ] || fail "bad.m: exit status $rc, expected 1"
[ "$out" = "[CFL-00273] Cannot find any SERVER of SvrType (PHP) for URI at line 16." ] ||
  fail "bad.m: expected only CFL-00273, got:
$out"
cmp -s "$T/previous" "$T/config/ovconfig" || fail "a failed run must leave the compiled file unchanged"

echo "gramc-middle-bind: all checks passed"
