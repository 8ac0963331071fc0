# A test PKI made by openssl in the test's directory (source after fixture.bash or node.bash):
#   tls_ca NAME CN                  self-signed CA: $P/NAME.pem and $P/NAME.key
#   tls_leaf NAME SUBJECT CA [EXT]  a key and a certificate signed by CA, with the extension line
#                                   EXT (default: subjectAltName=IP:127.0.0.1)
command -v openssl > /dev/null || fail "openssl is not installed"
P=$T/pki
mkdir -p "$P"

tls_ca() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$P/$1.key" -out "$P/$1.pem" -days 2 -subj "/CN=$2" \
    2> /dev/null || fail "CA $1 not made"
}

tls_leaf() {
  openssl req -newkey rsa:2048 -nodes -keyout "$P/$1.key" -out "$P/$1.csr" -subj "$2" 2> /dev/null &&
    printf '%s\n' "${4:-subjectAltName=IP:127.0.0.1}" > "$P/$1.ext" &&
    openssl x509 -req -in "$P/$1.csr" -CA "$P/$3.pem" -CAkey "$P/$3.key" -CAcreateserial -days 2 \
      -extfile "$P/$1.ext" -out "$P/$1.pem" 2> /dev/null || fail "certificate $1 not made"
}
