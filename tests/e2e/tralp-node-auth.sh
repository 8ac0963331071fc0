#!/usr/bin/env bash
# Files written by tralp guard a node's sections: its $apr1$ and {SHA} entries pass curl -u, its
# Digest entry passes curl --digest, and a wrong password or a user tralp never wrote gets 401.
# An entry tralp replaced in place is the one the handler checks.
TEST_NAME="password files written by tralp guard a node"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v curl > /dev/null || fail "curl is not installed"
TRALP="${OV_BUILD_DIR:?}/admin/tralp/tralp"

for d in b s g; do
  mkdir -p "$T/docs/$d"
  echo "secret of $d" > "$T/docs/$d/f.txt"
done
"$TRALP" -p old "$T/apr1.users" alice 2> /dev/null || fail "tralp -c: status $?"
"$TRALP" -p s "$T/apr1.users" bob 2> /dev/null || fail "tralp bob: status $?"
"$TRALP" -p new "$T/apr1.users" alice 2> /dev/null || fail "tralp update: status $?"
"$TRALP" -s -p s "$T/sha.users" alice 2> /dev/null || fail "tralp -s: status $?"
"$TRALP" -d -r dig -p s "$T/digest.users" alice 2> /dev/null || fail "tralp -d: status $?"

NODE_SECTIONS="*AUTHENT
bas         Type = \"Basic\",
            UserFile = \"$T/apr1.users\"

*AUTHENT
sha         Type = \"Basic\",
            UserFile = \"$T/sha.users\"

*AUTHENT
dig         Type = \"Digest\",
            UserFile = \"$T/digest.users\"

*URI
ub          URI = \"/b/\",
            SvrType = \"HTML\",
            AuthentName = \"bas\"

*URI
us          URI = \"/s/\",
            SvrType = \"HTML\",
            AuthentName = \"sha\"

*URI
ug          URI = \"/g/\",
            SvrType = \"HTML\",
            AuthentName = \"dig\""
node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"
URL=http://127.0.0.1:$PORT

code() { curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$@"; }
while read -r want path how user; do
  if [ "$how" = digest ]; then got=$(code --digest -u "$user" "$URL$path"); else got=$(code -u "$user" "$URL$path"); fi
  [ "$got" = "$want" ] || fail "$path $how as $user: want $want, got $got"
done <<'CASES'
200 /b/f.txt basic alice:new
401 /b/f.txt basic alice:old
200 /b/f.txt basic bob:s
401 /b/f.txt basic carol:s
200 /s/f.txt basic alice:s
401 /s/f.txt basic alice:x
200 /g/f.txt digest alice:s
401 /g/f.txt digest alice:x
CASES
[ "$(curl -s --max-time 10 -u alice:new "$URL/b/f.txt")" = "secret of b" ] || fail "Basic: wrong body"
node_halt
node_check_clean
echo "PASS: $TEST_NAME"
