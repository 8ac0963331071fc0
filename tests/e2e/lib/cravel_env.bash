# A node with a CGI server (cravel), for the script-server tests. Source after node.bash.
#   cravel_link                  the built cravel into the node's bin (fails when it is not built)
#   cgi_node [KEYS] [KIVS]       a node with group cgigrp, server cgisvr (MinProc = MaxProc = 1, then
#                                KEYS: more SERVER keys, each preceded by ",\n") and the URI /cgi-bin/
#                                served by it, plus $CGI_SECTIONS; configured with KIVS handlers (1);
#                                docs/cgi-bin exists
#   cgi NAME                     standard input as the executable script docs/cgi-bin/NAME

CRAVEL=$B/cravel/cravel

cravel_link() {
  [ -x "$CRAVEL" ] || fail "cravel is not built"
  command -v curl > /dev/null || fail "curl is missing"
  ln -sf "$CRAVEL" "$T/bin/cravel"
}

cgi_node() {
  cravel_link
  NODE_SECTIONS="
*SVRGROUP
cgigrp      SvrType = CGI

*SERVER
cgisvr      SvgName = cgigrp,
            MinProc = 1,
            MaxProc = 1${1:-}

*URI
cgiu        URI = \"/cgi-bin/\",
            SvrType = CGI,
            SvrName = cgisvr
${CGI_SECTIONS:-}"
  node_config "${2:-1}"
  mkdir -p "$T/docs/cgi-bin"
}

cgi() {
  cat > "$T/docs/cgi-bin/$1"
  chmod 755 "$T/docs/cgi-bin/$1"
}
