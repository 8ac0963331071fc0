#!/usr/bin/env bash
# tralp writes Basic and Digest entries that the reference tools agree with, replaces a user's
# entry in place, prompts without echo, and refuses bad command lines with status 255.
source "${OV_SOURCE_DIR:?}/tests/e2e/lib/fixture.bash"

TRALP="${OV_BUILD_DIR:?}/admin/tralp/tralp"
PTY="${OV_SOURCE_DIR:?}/tests/e2e/lib/pty_answer.py"
F="$T/htpw"

printf '# site users\nbob:{SHA}x:\n\n' > "$F"
"$TRALP" -p s "$F" alice 2> "$T/err1" || fail "first run: status $?"
grep -qx 'Adding password for user alice' "$T/err1" || fail "first run reports Adding: $(cat "$T/err1")"
grep -q 'process list' "$T/err1" || fail "-p must warn that the password shows in the process list"
first=$(grep '^alice:' "$F")
"$TRALP" -p s "$F" alice 2> "$T/err2" || fail "second run: status $?"
grep -qx 'Updating password for user alice' "$T/err2" || fail "second run reports Updating: $(cat "$T/err2")"
[ "$(grep -c '^alice:' "$F")" = 1 ] || fail "one entry per user: $(cat "$F")"
[ "$(sed -n '1,3p' "$F" | tr '\n' '|')" = '# site users|bob:{SHA}x:||' ] || fail "comments and other lines keep their place: $(cat "$F")"
[ "$(sed -n 4p "$F")" = "$(grep '^alice:' "$F")" ] || fail "the entry is replaced in place: $(cat "$F")"
# A file tralp creates is for the node's user only; one that exists keeps the mode it was given.
"$TRALP" -p s "$T/newpw" carol 2> /dev/null || fail "creating a new file: status $?"
[ "$(stat -c %a "$T/newpw")" = 600 ] || fail "a new password file has mode $(stat -c %a "$T/newpw"), not 600"
chmod 640 "$T/newpw"
"$TRALP" -p t "$T/newpw" carol 2> /dev/null || fail "updating the new file: status $?"
[ "$(stat -c %a "$T/newpw")" = 640 ] || fail "an existing password file lost its mode 640: $(stat -c %a "$T/newpw")"

# The MD5-crypt form is what openssl computes for the same salt; two runs draw different salts.
hash=$(grep '^alice:' "$F" | cut -d: -f2)
salt=$(cut -d'$' -f3 <<<"$hash")
[ "$hash" = "$(openssl passwd -apr1 -salt "$salt" s)" ] || fail "apr1 form $hash differs from openssl's"
[ "$first" != "$(grep '^alice:' "$F")" ] || fail "two runs in one second must give different salts"

"$TRALP" -s -p s "$F" carol 2> /dev/null || fail "-s"
[ "$(grep '^carol:' "$F")" = "carol:{SHA}$(printf s | openssl dgst -sha1 -binary | base64):" ] || fail "-s form: $(grep '^carol:' "$F")"
"$TRALP" -d -r r -p s "$F" alice 2> /dev/null || fail "-d"
[ "$(grep '^alice:r:' "$F")" = "alice:r:$(printf alice:r:s | md5sum | cut -d' ' -f1):" ] || fail "digest HA1: $(cat "$F")"
[ "$(grep -c '^alice:' "$F")" = 2 ] || fail "a Digest entry is keyed by user and realm, apart from the Basic one"
"$TRALP" -t -p "$(printf 'p%.0s' $(seq 200))" "$F" dave 2> "$T/err3" || fail "-t"
[ "$(grep '^dave:' "$F")" = "dave:$(printf 'p%.0s' $(seq 119)):" ] || fail "-t keeps 119 characters"
grep -q 'clear text' "$T/err3" || fail "-t must warn that the password is stored in clear"

# Prompts: typed twice without echo; the realm is asked for when -r is missing.
out=$(python3 "$PTY" 'New password: ' 'typed-pw' 'Re-type new password: ' 'typed-pw' 'Enter realm: ' 'R2' -- "$TRALP" -d "$F" erin)
rc=$?
[ "$rc" = 0 ] || fail "prompted entry: status $rc: $out"
! grep -q 'typed-pw' <<<"$out" || fail "a typed password must not be echoed: $out"
[ "$(grep '^erin:R2:' "$F")" = "erin:R2:$(printf erin:R2:typed-pw | md5sum | cut -d' ' -f1):" ] || fail "prompted digest: $(cat "$F")"
out=$(python3 "$PTY" 'New password: ' 'one' 'Re-type new password: ' 'two' -- "$TRALP" "$F" frank)
rc=$?
[ "$rc" = 255 ] && grep -qF '[MKPW-00009] Re-typed password is different from the original password.' <<<"$out" ||
  fail "different re-typed password: status $rc: $out"
! grep -q '^frank:' "$F" || fail "a failed run must not change the file"

# Command-line errors: message, usage, 255.
check() {  # check WANT-MESSAGE ARGS...: status 255, the message on stdout, usage on stderr when asked
  local want=$1
  shift
  local out err rc
  out=$("$TRALP" "$@" 2> "$T/usage")
  rc=$?
  [ "$rc" = 255 ] || fail "tralp $*: status $rc, expected 255"
  [ "$out" = "$want" ] || fail "tralp $*: got '$out', expected '$want'"
}
check '[MKPW-00002] Algorithm flag (-c, -m, -s, -t) appears more than once. ' -m -s "$F" u
grep -qx ' -t  Do not encrypt the password (plaintext).' "$T/usage" || fail "usage after MKPW-00002: $(cat "$T/usage")"
check '[MKPW-00004] Unknown option -c ' -c "$F" u
check '' "$F"
check '[MKPW-00008] Username (a:b) cannot include colon (:). ' -p x "$F" a:b
long=$(head -c 8192 /dev/zero | tr '\0' 'k')
check '[MKPW-00005] password is too long. The maximum number of characters is 8191.' -p "$long" "$F" u
"$TRALP" -v | grep -q Orvane || fail "-v prints the version line"

echo "tralp-file: all checks passed"
