# The application-server fixture (sourced): the node fixture plus the test server of
# tests/apps/nort_app as the SERVER appsvr (WEBSTD) under the URI /app/.
#
#   nort_boot [SERVER_KEYS] [SLOW_KEYS]  writes the configuration (every service of the test
#                        server configured but "up", which the server adds itself at start-up;
#                        SERVER_KEYS more appsvr keys, SLOW_KEYS more keys of the service slow),
#                        boots the node and waits until svc1 answers; sets U
#   app_pids             the running application-server processes of this test
#   code ARGS            the status code curl gets for ARGS
# NORT_APP picks the form of the library: nort_app (shared, the default) or nort_app_static;
# NORT_KIVS the handlers of the node and NORT_PROCS the processes of appsvr (1 each by default);
# NORT_SECTIONS more sections of the node.
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

NORT_APP=${NORT_APP:-nort_app}
APP=$B/tests/apps/nort_app/$NORT_APP
[ -x "$APP" ] || fail "$NORT_APP is not built"
command -v curl > /dev/null || fail "curl is missing"

nort_boot() {
  NODE_SECTIONS="
*SVRGROUP
appg        SvrType = WEBSTD

*SERVER
appsvr      SvgName = appg,
            MinProc = ${NORT_PROCS:-1},
            MaxProc = ${NORT_PROCS:-1}${1:+,
            $1}

*SERVICE
svc1        SvrName = appsvr
slow        SvrName = appsvr${2:+,
            $2}
noret       SvrName = appsvr
flush       SvrName = appsvr
file        SvrName = appsvr
redir       SvrName = appsvr
fwd         SvrName = appsvr
exit        SvrName = appsvr

*URI
app         URI = \"/app/\",
            SvrType = WEBSTD,
            SvrName = appsvr
${NORT_SECTIONS:-}"
  node_config "${NORT_KIVS:-1}"
  ln -sf "$APP" "$T/appbin/appsvr"
  mkdir -p "$T/path"
  node_boot
  wait_until 20 '[ -n "$(app_pids)" ]' || fail "stenk started no application server: $(cat "$T/boot.out")"
  U="http://127.0.0.1:$PORT"
  # The server registers with the handler after its start: wait for the first answer.
  wait_until 20 '[ "$(code "$U/app/svc1")" = 200 ]' || fail "svc1 never answered: $(curl -si "$U/app/svc1")"
}

app_pids() { own_pgrep "appsvr .*-s appsvr"; }
code() { curl -s -o /dev/null -w '%{http_code}' "$@"; }
