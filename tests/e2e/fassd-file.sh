#!/usr/bin/env bash
# fassd stores a pass phrase as "name:Base64(scrambled phrase, NUL, salt):" in a 0600 file that the
# TLS layer's reading rule turns back into the phrase, replaces an entry in place, prompts without
# echo, and refuses bad command lines with status 255.
source "${OV_SOURCE_DIR:?}/tests/e2e/lib/fixture.bash"

FASSD="${OV_BUILD_DIR:?}/admin/fassd/fassd"
PTY="${OV_SOURCE_DIR:?}/tests/e2e/lib/pty_answer.py"
KEY_H="${OV_BUILD_DIR:?}/generated/ovppd_key.h"
F="$T/ppd"

# The reader's rule: Base64, then plain[i] = data[i] ^ data[i+1] ^ key[i % 8]; the phrase ends at
# the first NUL.
decode() {  # decode NAME: the phrase stored for NAME
  python3 - "$F" "$1" "$KEY_H" <<'PY'
import base64, re, sys
path, name, key_h = sys.argv[1:]
key = re.search(r'#define OV_PPD_KEY "(.{8})"', open(key_h).read()).group(1).encode()
for line in open(path, 'rb').read().split(b'\n'):
    fields = [f for f in line.split(b':') if f]
    if line[:1] in (b'', b'#', b'\r') or len(fields) < 2 or fields[0] != name.encode():
        continue
    data = base64.b64decode(fields[1])
    plain = bytes(data[i] ^ (data[i + 1] if i + 1 < len(data) else 0) ^ key[i % 8] for i in range(len(data)))
    sys.stdout.write(plain.split(b'\0')[0].decode('latin-1'))
    break
PY
}

out=$("$FASSD" -p phrase "$F" ssl1); rc=$?
[ "$rc" = 0 ] || fail "fassd -p: status $rc"
[ "$out" = "Adding Password for ssl1" ] || fail "new file reports Adding: $out"
[ "$(stat -c %a "$F")" = 600 ] || fail "the file's mode must be 0600, is $(stat -c %a "$F")"
grep -qE '^ssl1:[A-Za-z0-9+/]{14}==:$' "$F" || fail "entry form: $(cat "$F")"
[ "$(decode ssl1)" = phrase ] || fail "the reader's rule must give back the phrase, got '$(decode ssl1)'"
first=$(cat "$F")

# Same phrase again: replaced in place, other lines kept, a new salt.
printf '# keys\n' > "$T/head"
{ cat "$T/head"; cat "$F"; printf 'ssl2:AAAA:\n'; } > "$T/ppd.new" && mv "$T/ppd.new" "$F"
out=$("$FASSD" -p phrase "$F" ssl1)
[ "$out" = "Updating Password for ssl1" ] || fail "existing entry reports Updating: $out"
[ "$(sed -n 1p "$F")" = '# keys' ] && [ "$(sed -n 3p "$F")" = 'ssl2:AAAA:' ] || fail "other lines keep their order: $(cat "$F")"
[ "$(sed -n 2p "$F")" != "$first" ] || fail "the same phrase stored twice must give different values"
[ "$(decode ssl1)" = phrase ] || fail "updated entry decodes to the phrase"
[ "$(stat -c %a "$F")" = 600 ] || fail "the rewritten file stays 0600"

# Prompted phrase, not echoed.
out=$(python3 "$PTY" 'New password: ' 'typed phrase' 'Confirm: ' 'typed phrase' -- "$FASSD" "$F" proxy1)
rc=$?
[ "$rc" = 0 ] || fail "prompted phrase: status $rc: $out"
! grep -q 'typed phrase' <<<"$out" || fail "a typed phrase must not be echoed: $out"
[ "$(decode proxy1)" = 'typed phrase' ] || fail "prompted phrase decodes"
out=$(python3 "$PTY" 'New password: ' 'one' 'Confirm: ' 'two' -- "$FASSD" "$F" proxy2)
rc=$?
[ "$rc" = 255 ] && grep -q 'password not match' <<<"$out" || fail "different confirmation: status $rc: $out"
! grep -q '^proxy2:' "$F" || fail "a refused phrase must not reach the file"

# Bad command lines.
before=$(cat "$F")
err=$("$FASSD" -x "$F" ssl1 2>&1 > "$T/out")
rc=$?
[ "$rc" = 255 ] && [ "$err" = "unknown paramater: -x" ] && grep -qx 'Usage: fassd \[-p passwd\] ppd_filename sslname' "$T/out" ||
  fail "-x: status $rc, stderr '$err', stdout $(cat "$T/out")"
err=$("$FASSD" -p phrase "$F" 'ss:l' 2>&1)
[ $? = 255 ] && [ "$err" = "sslname (ss:l) contains illegal character" ] || fail "name with a colon: $err"
"$FASSD" -p phrase "$F" > "$T/out" 2>&1
[ $? = 255 ] && grep -q '^Usage: fassd' "$T/out" || fail "one argument: usage and 255"
err=$("$FASSD" -p "$(head -c 6200 /dev/zero | tr '\0' 'k')" "$F" ssl3 2>&1)
[ $? = 255 ] && [ "$err" = "password is too long" ] || fail "a phrase whose entry exceeds one line: $err"
[ "$(cat "$F")" = "$before" ] || fail "refused command lines leave the file unchanged"
"$FASSD" -v | grep -q Orvane || fail "-v prints the version line"

# The tool needs only the C library (the sanitizer runtimes of a Debug build aside).
needed=$(readelf -d "$FASSD" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | grep -vE '^lib(asan|ubsan)\.so')
[ "$needed" = libc.so.6 ] || fail "fassd must link only the C library, needs: $needed"

echo "fassd-file: all checks passed"
