#!/usr/bin/env bash
# WebDAV writes against a booted node with curl: OPTIONS announces WebDAV, PUT creates (201 with
# Location, 409 without the parent collection) and replaces (200) without ever exposing a
# half-written file, DELETE of files and whole collections, writes through a linked directory out
# of the tree refused, MKCOL with its refusals, COPY and
# MOVE with the Destination, Depth and Overwrite rules in their order, destinations that would
# leave the document tree, a copy into its own subtree, and a symbolic link inside a copied
# tree that is not followed.
TEST_NAME="WebDAV write methods change the document tree"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v curl > /dev/null || fail "curl is not installed"

mkdir -p "$T/outside"
NODE_EXTRA='Method = "PUT,DELETE,MKCOL,COPY,MOVE,PROPFIND",'
NODE_SECTIONS="*ALIAS
al1         URI = \"/out/\", RealPath = \"$T/outside/\""
node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"
URL="http://127.0.0.1:$PORT"
D=$T/docs

# code METHOD PATH [curl args]: the status alone.
code() {
  local m=$1 p=$2
  shift 2
  curl -s -o /dev/null -w '%{http_code}' -X "$m" "$@" "$URL$p"
}

# OPTIONS names the WebDAV class and methods.
hdrs=$(curl -s -D - -o /dev/null -X OPTIONS "$URL/" | tr -d '\r')
grep -qx 'DAV: 1' <<< "$hdrs" || fail "OPTIONS without 'DAV: 1': $hdrs"
allow=$(grep -i '^Allow:' <<< "$hdrs")
for m in PUT DELETE PROPFIND MKCOL COPY MOVE; do
  grep -qw "$m" <<< "$allow" || fail "OPTIONS Allow lacks $m: $allow"
done

# PUT: a missing parent collection is not made (409), then a new file (201), then a replacement.
[ "$(code PUT /new/deep/f.txt --data-binary 'first')" = 409 ] && [ ! -e "$D/new" ] ||
  fail "PUT into a missing collection is not 409 or made directories"
[ "$(code MKCOL /new/)" = 201 ] && [ "$(code MKCOL /new/deep/)" = 201 ] || fail "MKCOL of the upload's parents"
out=$(curl -s -D "$T/h" -X PUT --data-binary 'first' "$URL/new/deep/f.txt")
grep -q '^HTTP/1.1 201' "$T/h" || fail "PUT of a new file: $(head -1 "$T/h")"
grep -qi '^Location: /new/deep/f.txt' "$T/h" || fail "PUT 201 without Location: $(cat "$T/h")"
[ "$out" = "<h1>The file was created.</h1>" ] || [ "$(printf '%s' "$out" | tr -d '\r')" = "<h1>The file was created.</h1>" ] ||
  fail "PUT 201 body: $out"
[ "$(cat "$D/new/deep/f.txt")" = first ] || fail "PUT did not store the body"
# A new file is written by the node's user and read by the others, never group-writable.
[ "$(stat -c %a "$D/new/deep/f.txt")" = 644 ] || fail "a file PUT created has mode $(stat -c %a "$D/new/deep/f.txt"), not 644"
[ "$(code PUT /new/deep/f.txt --data-binary 'second')" = 200 ] || fail "PUT over an existing file is not 200"
[ "$(cat "$D/new/deep/f.txt")" = second ] || fail "PUT did not replace the body"
# A file WebDAV writes never carries an execute bit: a replaced file keeps its read and write
# bits and loses execute, set-id and sticky bits (an upload over a script must not run).
while read -r before after; do
  printf 'old\n' > "$D/new/deep/m.sh"
  chmod "$before" "$D/new/deep/m.sh"
  [ "$(code PUT /new/deep/m.sh --data-binary 'echo replaced')" = 200 ] || fail "PUT over a $before file is not 200"
  got=$(stat -c %a "$D/new/deep/m.sh")
  [ "$got" = "$after" ] || fail "PUT over a $before file left mode $got, not $after"
done <<'MODES'
755 644
700 600
4755 644
775 664
640 640
MODES
perms=$(stat -c %a "$D/new/deep" "$D/new/deep/f.txt" | tr '\n' ' ')
for p in $perms; do [ $(( 0$p & 2 )) = 0 ] || fail "created entries are world-writable: $perms"; done
ls -a "$D/new/deep" | grep -q upload && fail "a temporary upload file was left: $(ls -a "$D/new/deep")"
head -c 300000 /dev/urandom > "$T/big"
[ "$(code PUT /big.bin --data-binary @"$T/big")" = 201 ] || fail "PUT of 300000 bytes"
cmp -s "$T/big" "$D/big.bin" || fail "a large PUT body differs"

# A client that leaves mid-body: the old file stays byte for byte.
cp "$D/big.bin" "$T/big.before"
python3 - "$PORT" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
s.sendall(b"PUT /big.bin HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + b"z" * 50000)
s.close()
PY
[ "$(code GET /big.bin)" = 200 ] || fail "the node stopped answering after an abandoned PUT"
cmp -s "$T/big.before" "$D/big.bin" || fail "an abandoned PUT changed the old file"

# Names the file system cannot hold: a name longer than NAME_MAX (255 bytes) is refused like a
# name the file system refuses (403), a whole path of PATH_MAX (4096) bytes or more as too long
# (414); a name of 250 bytes, within the limit, is written.
n250=$(printf 'n%.0s' $(seq 250))
n300=$(printf 'l%.0s' $(seq 300))
deep=$(for _ in $(seq 17); do printf '/%s' "$n250"; done)
while IFS='|' read -r method path args want; do
  # shellcheck disable=SC2086
  got=$(code "$method" "$path" $args)
  [ "$got" = "$want" ] || fail "$method ${path:0:60}... ($args): $got, expected $want"
done <<CASES
PUT|/$n300|--data-binary x|403
PUT|/$n300.txt|--data-binary x|403
MKCOL|/$n300/||403
PUT|$deep|--data-binary x|414
MKCOL|$deep/||414
PUT|/$n250|--data-binary x|201
MKCOL|/d$n250/||201
COPY|/$n250|-H Destination:/$n300|403
CASES
[ "$(cat "$D/$n250")" = x ] || fail "the 250-byte name was not written"
ls -a "$D" | grep -q upload && fail "a temporary upload file was left: $(ls -a "$D" | grep upload)"

# MKCOL.
while IFS='|' read -r path args want; do
  # shellcheck disable=SC2086
  got=$(code MKCOL "$path" $args)
  [ "$got" = "$want" ] || fail "MKCOL $path $args: $got, expected $want"
done <<'CASES'
/col/||201
/col/||405
/body/|--data x|415
/no/such/col/||409
CASES
[ -d "$D/col" ] || fail "MKCOL made no directory"
grep -qi '^Location: /col2/' <(curl -s -D - -o /dev/null -X MKCOL "$URL/col2/") || fail "MKCOL 201 without Location"

# DELETE.
echo x > "$D/gone.txt"
[ "$(code DELETE /gone.txt)" = 200 ] && [ ! -e "$D/gone.txt" ] || fail "DELETE of a file"
[ "$(code DELETE /gone.txt)" = 404 ] || fail "DELETE of a missing file is not 404"
ln -s /etc "$D/new/etc"
[ "$(code DELETE /new/)" = 204 ] && [ ! -e "$D/new" ] || fail "DELETE of a collection did not remove it with 204"
[ -e /etc/hostname ] || [ -e /etc/passwd ] || fail "DELETE of a collection followed a link out of it"

# PUT, DELETE and MKCOL do not follow a linked directory out of the tree.
mkdir -p "$T/elsewhere"
echo keep > "$T/elsewhere/keep.txt"
ln -s "$T/elsewhere" "$D/away"
[ "$(code PUT /away/x.txt --data-binary evil)" = 403 ] && [ ! -e "$T/elsewhere/x.txt" ] ||
  fail "PUT through a link out of the tree"
[ "$(code PUT /away/keep.txt --data-binary evil)" = 403 ] || fail "PUT over a file through a link out of the tree"
[ "$(code DELETE /away/keep.txt)" = 403 ] && [ "$(cat "$T/elsewhere/keep.txt")" = keep ] ||
  fail "DELETE through a link out of the tree"
[ "$(code MKCOL /away/made/)" = 403 ] && [ ! -e "$T/elsewhere/made" ] || fail "MKCOL through a link out of the tree"
ln -s "$T/elsewhere" "$T/outside/esc"
[ "$(code PUT /out/esc/x.txt --data-binary evil)" = 403 ] && [ ! -e "$T/elsewhere/x.txt" ] ||
  fail "PUT through a link out of an alias's directory"
[ "$(code MKCOL /out/esc/made)" = 403 ] && [ ! -e "$T/elsewhere/made" ] || fail "MKCOL through a link out of an alias's directory"

# COPY and MOVE: header rules and their order.
echo a > "$D/a.txt"
echo b > "$D/b.txt"
H="Destination: http://127.0.0.1:$PORT"
while IFS='|' read -r method path dest extra want; do
  args=(-H "Destination: $dest")
  [ -n "$extra" ] && args+=(-H "$extra")
  [ "$dest" = none ] && args=()
  got=$(code "$method" "$path" "${args[@]}")
  [ "$got" = "$want" ] || fail "$method $path to '$dest' ($extra): $got, expected $want"
done <<CASES
COPY|/a.txt|none||400
COPY|/a.txt|http://other.host:$PORT/x.txt||502
COPY|/a.txt|ftp://127.0.0.1/x.txt||400
COPY|/a.txt|http://127.0.0.1:$PORT/nocol/||409
COPY|/a.txt|/col/|Overwrite: F|412
COPY|/a.txt|/A.TXT||409
COPY|/a.txt|/b.txt|Overwrite: F|412
COPY|/a.txt|/b.txt|Overwrite: maybe|400
COPY|/a.txt|/c.txt|Depth: 1|400
MOVE|/a.txt|/c.txt|Depth: 0|400
COPY|/a.txt|/a/..||400
COPY|/a.txt|/%2e%2e/x.txt||400
COPY|/a.txt|/x.txt?q||400
COPY|/a.txt|/out/x.txt||201
COPY|/a.txt|/out/esc/x.txt||400
COPY|/a.txt|/away/x.txt||400
COPY|/missing.txt|/m.txt||404
COPY|/a.txt|/no/such/x.txt||409
COPY|/a.txt|/b.txt||204
COPY|/a.txt|http://127.0.0.1:$PORT/c.txt||201
MOVE|/c.txt|/d.txt||201
CASES
[ "$(cat "$D/b.txt")" = a ] || fail "COPY with overwrite did not replace b.txt"
[ ! -e "$D/c.txt" ] && [ "$(cat "$D/d.txt")" = a ] || fail "MOVE did not rename c.txt to d.txt"
[ "$(cat "$T/outside/x.txt")" = a ] || fail "a COPY through an alias did not land in the alias's directory"
[ ! -e "$T/elsewhere/x.txt" ] || fail "a COPY wrote through a link out of the tree"
# With Overwrite T an existing destination is replaced whatever its kind.
[ "$(code COPY /a.txt -H "Destination: /col/")" = 204 ] && [ -f "$D/col" ] || fail "COPY of a file over a collection"
[ "$(code MOVE /col2/ -H "Destination: /col")" = 204 ] && [ -d "$D/col" ] && [ ! -e "$D/col2" ] ||
  fail "MOVE of a collection over a file"
loc=$(curl -s -D - -o /dev/null -X COPY -H "$H/e%20f.txt" "$URL/a.txt" | tr -d '\r' | grep -i '^Location:')
[ "$loc" = "Location: /e%20f.txt" ] && [ -e "$D/e f.txt" ] || fail "COPY 201 Location: $loc"

# Collections: a full copy, then onto an existing empty collection, then into itself.
mkdir -p "$D/tree/sub" "$D/empty"
echo 1 > "$D/tree/one"
echo 2 > "$D/tree/sub/two"
ln -s /etc "$D/tree/etc"
[ "$(code COPY /tree/ -H "Destination: /copy/")" = 201 ] || fail "COPY of a collection is not 201"
[ "$(cat "$D/copy/sub/two")" = 2 ] && [ "$(cat "$D/copy/one")" = 1 ] || fail "the collection copy is incomplete"
[ ! -e "$D/copy/etc" ] || fail "a symbolic link inside the copied tree was followed: $(ls -la "$D/copy")"
[ "$(code COPY /tree/ -H "Destination: /empty/" -H "Overwrite: T")" = 204 ] || fail "COPY onto an empty collection is not 204"
[ "$(cat "$D/empty/sub/two")" = 2 ] || fail "COPY onto an empty collection is incomplete"
mkdir -p "$D/full/sub"
echo stale > "$D/full/sub/stale"
[ "$(code COPY /tree/ -H "Destination: /full/" -H "Overwrite: T")" = 204 ] || fail "COPY onto a full collection is not 204"
[ "$(cat "$D/full/sub/two")" = 2 ] && [ ! -e "$D/full/sub/stale" ] ||
  fail "COPY onto a full collection did not replace its members: $(find "$D/full")"
[ "$(code COPY /tree/ -H "Destination: /full/" -H "Overwrite: F")" = 412 ] || fail "COPY onto a collection, Overwrite F"
[ "$(code COPY /tree/ -H "Destination: /tree/sub/in/")" = 409 ] || fail "COPY into its own subtree is not 409"
[ ! -e "$D/tree/sub/in" ] || fail "a refused COPY into the subtree created something"
[ "$(code COPY /tree -H "Destination: /t2")" = 400 ] || fail "COPY of a collection named without '/' is not 400"
# A collection's Destination without the trailing '/' names the same collection.
loc=$(curl -s -D - -o /dev/null -X COPY -H "Destination: /t3" "$URL/tree/" | tr -d '\r' | grep -i '^HTTP\|^Location:' | tr '\n' ' ')
[ "$loc" = "HTTP/1.1 201 Created Location: /t3/ " ] || fail "COPY of a collection to a Destination without '/': $loc"
[ "$(cat "$D/t3/sub/two")" = 2 ] && [ "$(cat "$D/t3/one")" = 1 ] || fail "the collection copy to /t3 is incomplete"
[ "$(code MOVE /t3/ -H "Destination: http://127.0.0.1:$PORT/t4")" = 201 ] && [ -f "$D/t4/sub/two" ] && [ ! -e "$D/t3" ] ||
  fail "MOVE of a collection to a Destination without '/'"
[ "$(code COPY /tree/one -H "Destination: /one-as-col/")" = 409 ] && [ ! -e "$D/one-as-col" ] ||
  fail "COPY of a file to a Destination named as a collection is not 409"
# A copied file never carries an execute bit.
chmod 755 "$D/tree/one"
[ "$(code COPY /tree/one -H "Destination: /one-copy")" = 201 ] || fail "COPY of an executable file"
[ $(( 0$(stat -c %a "$D/one-copy") & 0111 )) = 0 ] || fail "a copied file has mode $(stat -c %a "$D/one-copy")"
[ "$(code MOVE /copy/ -H "Destination: /moved/")" = 201 ] && [ -f "$D/moved/sub/two" ] && [ ! -e "$D/copy" ] ||
  fail "MOVE of a collection"

node_halt
