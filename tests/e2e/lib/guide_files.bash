# What the operator's guide's configuration fragments name, for the tests that compile and boot
# them (sourced after fixture.bash): T/frag.N are the fragments (scripts/lib/guide_fragments.py).
#
#   guide_files [D]           makes under D (the fragments' $ORVANEDIR, default T) the
#                             directories the fragments name, a CA with the certificates of
#                             www.example and api.example (tls/), and the user files:
#                             config/members.passwd (Basic, alice:pw) and config/staff.digest,
#                             config/writers.digest (Digest, bob:pw)
#   guide_complete I FILE     writes fragment I completed with the sections of the first
#                             fragment (a whole configuration) of the kinds it does not define

guide_files() {
  local d=${1:-$T} n f
  mkdir -p "$d/tls" "$d/config" "$d/docs/private" "$d/docs/intranet" "$d/dav" "$d/sites/shop" "$d/sites/blog" \
    "$d/sites/www" "$d/sites/api" "$d/log" "$d/path"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=ca.example -keyout "$d/tls/ca.key" \
    -out "$d/tls/intermediates.pem" > /dev/null 2>&1 || fail "openssl could not make a CA"
  for n in www api; do
    openssl req -newkey rsa:2048 -nodes -subj "/CN=$n.example" -keyout "$d/tls/$n.key" -out "$d/tls/$n.csr" \
      > /dev/null 2>&1 &&
      openssl x509 -req -in "$d/tls/$n.csr" -CA "$d/tls/intermediates.pem" -CAkey "$d/tls/ca.key" \
        -CAcreateserial -days 2 -out "$d/tls/$n.crt" > /dev/null 2>&1 || fail "openssl could not make $n.crt"
  done
  printf 'alice:%s:\n' "$(printf 'pw\n' | openssl passwd -apr1 -stdin)" > "$d/config/members.passwd"
  for f in staff writers; do
    printf 'bob:%s:%s:\n' "$f" "$(printf '%s' "bob:$f:pw" | md5sum | cut -d' ' -f1)" > "$d/config/$f.digest"
  done
  chmod 600 "$d/config/members.passwd" "$d/config/staff.digest" "$d/config/writers.digest"
}

# The lines of section *NAME in FILE (to the next header).
guide_section() { awk -v h="*$1" '/^\*/ { on = ($1 == h) } on' "$2"; }

guide_complete() {
  local f=$T/frag.$1 out=$2 kind
  : > "$out"
  # shellcheck disable=SC2013 # section kinds are plain words
  for kind in $(sed -n 's/^\*\([A-Z_]*\).*/\1/p' "$T/frag.1"); do
    grep -q "^\*$kind\b" "$f" || { guide_section "$kind" "$T/frag.1"; echo; } >> "$out"
  done
  cat "$f" >> "$out"
}
