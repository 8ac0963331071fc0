# A one-handler node for the HTTP/2 client tests (source after node.bash): the node's own port
# ($TLSPORT) speaks TLS with an ECDSA certificate for 127.0.0.1 ($P/node.pem, the clients' CA), a
# virtual host serves the same $T/docs in clear text on $PORT; both with Http2Flag. H2_SECTIONS
# holds more whole sections for the node (a reverse proxy, say), H2_NODE_EXTRA more NODE keys
# (each followed by a comma), H2_VHOST_EXTRA more keys of both virtual hosts (each preceded by a
# comma).
#   h2_node_up   writes the certificate and the configuration, boots the node and waits for it
h2_node_up() {
  P=$T/pki
  mkdir -p "$P" "$T/docs"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$P/node.key" -out "$P/node.pem" \
    -days 2 -subj /CN=node.test -addext subjectAltName=IP:127.0.0.1 2> /dev/null || fail "certificate not made"
  NODE_EXTRA="Http2Flag = Y, SslFlag = Y, SslName = \"snode\", ${H2_NODE_EXTRA:-}"
  NODE_SECTIONS="*SSL
snode       CertificateFile = \"$P/node.pem\", CertificateKeyFile = \"$P/node.key\"
${H2_SECTIONS:-}"
  node_config 1
  TLSPORT=$PORT
  PORT=$(free_port) || fail "no free port"
  cat >> "$T/config/orvane.m" <<CFG

*VHOST
vtls        HostName = "127.0.0.1", DocRoot = "$T/docs", Options = "HTML", Listen = "127.0.0.1:$TLSPORT", SslFlag = Y, SslName = "snode"${H2_VHOST_EXTRA:-}
vclear      HostName = "127.0.0.1", DocRoot = "$T/docs", Options = "HTML", Listen = "127.0.0.1:$PORT", SslFlag = N${H2_VHOST_EXTRA:-}
CFG
  ( cd "$T/config" && ORVANEDIR=$T "$GRAMC" -i orvane.m -o ovconfig > "$T/gramc.out" 2>&1 )
  grep -q "Successfully created" "$T/gramc.out" || fail "gramc refused the node: $(cat "$T/gramc.out")"
  node_boot
  wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
  wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "clear port $PORT not open"
}
