#!/usr/bin/env bash
# The configuration report of the console on a real node: a section as text, selection by name,
# the errors of the option and of an unknown name.
TEST_NAME="korad config report on a real node"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

KORAD=$B/admin/admin/korad
[ -x "$KORAD" ] || fail "korad is not built"

node_config 1
cat >> "$T/config/orvane.m" <<'CFG'

*SVRGROUP
cgig        SvrType = CGI

*SERVER
svr1        SvgName = cgig, MinProc = 1, MaxProc = 2
svr2        SvgName = cgig, MinProc = 1, MaxProc = 3

*ACCESS
lan         Order = "allow,deny", Allow = "10.0.0.0/8"

*HEADERS
nosrv       Action = "UnsetResponse", FieldName = "Server", StatusCode = "404, 500"

*URI
cgibin      URI = "/cgi-bin/", SvrType = CGI, Match = "prefix", AccessName = lan
CFG
( cd "$T/config" && ORVANEDIR=$T "$GRAMC" -i orvane.m -o ovconfig > "$T/gramc.out" 2>&1 )
grep -q "Successfully created" "$T/gramc.out" || fail "gramc refused the node: $(cat "$T/gramc.out")"
node_boot

(cd "$T" && timeout 30 "$KORAD" -l -C "config -v svr2; config -x; config -v nosuch; config -d; config -access; config -headers nosrv; config -u cgibin; config -ll .kiv; config -ll .nosuch; config -rp" < /dev/null \
  > "$T/korad.out" 2>&1) || fail "korad failed: $(cat "$T/korad.out")"
OUT=$(cat "$T/korad.out")
has() { grep -qxF -- "$1" "$T/korad.out" || fail "$2: expected '$1' in: $OUT"; }
has "    SERVER(1): Name = svr2," "head line of the selected server"
has $'\t MaxProc = 3,' "field of the selected server"
grep -q "Name = svr1" "$T/korad.out" && fail "selection by name printed svr1: $OUT"
has "Illegal option: -x" "unknown option"
has "No such svrname: nosuch" "unknown server name"
has "    DOMAIN: Name = testdom," "domain head"
has "    ACCESS(0): Name = lan," "access head"
has $'\t Allow = 10.0.0.0/8,' "access allow list"
has $'\t StatusCode = "404,500",' "header status codes"
has $'\t AccessName = lan,' "URI access name"
has "    LOGLEVEL: Logger = .kiv," "logger selected by path"
has "Invalid logger name .nosuch" "unknown logger"
has "There are no reverse proxies" "empty section text"

node_halt
node_check_clean
