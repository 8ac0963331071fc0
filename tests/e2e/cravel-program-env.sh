#!/usr/bin/env bash
# What a CGI program learns from its environment on a booted node: not the secrets of the shell
# that booted the node (only a fixed PATH and what the NODE EnvFile names), REMOTE_USER and
# AUTH_TYPE only for credentials the node checked (curl -u admin:wrong on an open URL names
# nobody), and no header whose name shares its variable with another (X_Forwarded_For must not
# override X-Forwarded-For).
TEST_NAME="CGI program environment"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/cravel_env.bash"

TRALP="${OV_BUILD_DIR:?}/admin/tralp/tralp"
[ -x "$TRALP" ] || fail "tralp is not built"
"$TRALP" -p pw "$T/users" u 2> /dev/null || fail "tralp: status $?"
printf 'SITE_LABEL=blue\n' > "$T/node.env"

NODE_EXTRA="EnvFile = \"$T/node.env\","
CGI_SECTIONS="
*AUTHENT
bas         Type = \"Basic\",
            UserFile = \"$T/users\"

*URI
ub          URI = \"/b/\",
            SvrType = CGI,
            SvrName = cgisvr,
            AuthentName = \"bas\""
cgi_node
cgi env.cgi <<'EOF2'
#!/bin/sh
printf 'Content-Type: text/plain\r\n\r\n'
env
EOF2
mkdir -p "$T/docs/b"
cp "$T/docs/cgi-bin/env.cgi" "$T/docs/b/env.cgi"

# The operator's shell holds a secret and its own PATH when it boots the node.
OV_PASSWORD=secret-of-the-shell PATH="$T/opbin:$PATH" node_boot
U="http://127.0.0.1:$PORT"
wait_until 20 '[ "$(curl -s -o /dev/null -w "%{http_code}" "$U/cgi-bin/env.cgi")" = 200 ]' || fail "env.cgi never 200"

out=$(curl -s --max-time 10 "$U/cgi-bin/env.cgi")
grep -q 'secret-of-the-shell' <<< "$out" && fail "the boot shell's secret reached the program: $out"
grep -q '^ORVANE' <<< "$out" && fail "the node's own variables reached the program: $out"
grep -qx 'PATH=/usr/local/bin:/usr/bin:/bin' <<< "$out" || fail "PATH is not the fixed one: $(grep ^PATH <<< "$out")"
grep -qx 'SITE_LABEL=blue' <<< "$out" || fail "the variable the NODE EnvFile names is missing: $out"
grep -qx 'GATEWAY_INTERFACE=CGI/1.1' <<< "$out" || fail "CGI variables missing: $out"

# Credentials nobody checked name nobody; checked ones do.
out=$(curl -s --max-time 10 -u admin:wrong "$U/cgi-bin/env.cgi")
grep -q '^REMOTE_USER=' <<< "$out" && fail "unchecked credentials gave $(grep ^REMOTE_USER <<< "$out")"
grep -q '^AUTH_TYPE=' <<< "$out" && fail "unchecked credentials gave $(grep ^AUTH_TYPE <<< "$out")"
out=$(curl -s --max-time 10 -u u:pw "$U/b/env.cgi")
grep -qx 'REMOTE_USER=u' <<< "$out" && grep -qx 'AUTH_TYPE=Basic' <<< "$out" ||
  fail "checked credentials: want REMOTE_USER=u and AUTH_TYPE=Basic: $(grep -E '^(REMOTE_USER|AUTH_TYPE)' <<< "$out")"
[ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 -u u:wrong "$U/b/env.cgi")" = 401 ] ||
  fail "wrong password on the guarded URL is not 401"

# A name with underscores never stands in for the dashed one.
out=$(curl -s --max-time 10 -H 'X-Forwarded-For: 10.1.2.3' -H 'X_Forwarded_For: 6.6.6.6' "$U/cgi-bin/env.cgi")
grep -q '6\.6\.6\.6' <<< "$out" && fail "X_Forwarded_For reached the program: $(grep FORWARDED <<< "$out")"
grep -q '^HTTP_X_FORWARDED_FOR=.*10\.1\.2\.3' <<< "$out" || fail "X-Forwarded-For lost: $(grep FORWARDED <<< "$out")"

node_halt
node_check_clean
echo "PASS: $TEST_NAME"
