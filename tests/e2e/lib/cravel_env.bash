# A node with a CGI server (cravel), for the script-server tests. Source after node.bash.
#   cravel_link                  the built cravel into the node's bin (fails when it is not built)
#   cgi_node [KEYS] [KIVS]       a node with group cgigrp, server cgisvr (MinProc = MaxProc = 1, then
#                                KEYS: more SERVER keys, each preceded by ",\n") and the URI /cgi-bin/
#                                served by it, plus $CGI_SECTIONS; configured with KIVS handlers (1);
#                                docs/cgi-bin exists
#   cgi_sections [KEYS]          the sections of cgi_node's group, server and URI (KEYS as there),
#                                for a test that builds its node another way
#   cgi NAME                     standard input as the executable script docs/cgi-bin/NAME
#   script_pids                  processes working under $T other than this shell: the programs
#                                the script servers started (their environment is theirs, not
#                                the test's, so the test's mark cannot find them) and the node's;
#                                the test's end kills what is left of them

CRAVEL=$B/cravel/cravel

cravel_link() {
  [ -x "$CRAVEL" ] || fail "cravel is not built"
  command -v curl > /dev/null || fail "curl is missing"
  ln -sf "$CRAVEL" "$T/bin/cravel"
}

cgi_sections() {
  cat <<SECTIONS
*SVRGROUP
cgigrp      SvrType = CGI

*SERVER
cgisvr      SvgName = cgigrp,
            MinProc = 1,
            MaxProc = 1${1:-}

*URI
cgiu        URI = "/cgi-bin/",
            SvrType = CGI,
            SvrName = cgisvr
SECTIONS
}

cgi_node() {
  cravel_link
  NODE_SECTIONS="
$(cgi_sections "${1:-}")
${CGI_SECTIONS:-}"
  node_config "${2:-1}"
  mkdir -p "$T/docs/cgi-bin"
}

cgi() {
  cat > "$T/docs/cgi-bin/$1"
  chmod 755 "$T/docs/cgi-bin/$1"
}

script_pids() {
  local p d
  for p in /proc/[0-9]*; do
    [ "${p#/proc/}" = $$ ] && continue
    d=$(readlink "$p/cwd" 2> /dev/null) || continue
    case "$d/" in "$T"/*) echo "${p#/proc/}" ;; esac
  done
  return 0
}
trap 'p=$(script_pids); [ -n "$p" ] && kill -9 $p 2> /dev/null; cleanup' EXIT
