#!/usr/bin/env bash
# The administration API on a real node, through a C program that links libkorad: attaching
# fails with the host's line on a configuration without this host and with "Orvane is not
# booted" before the boot; on the booted node (two handlers, a CGI server with a fake server
# process in one slot) the configuration and statistics records carry the node's values, paging
# and bad arguments fail with their error numbers, and suspend, resume, purge and clear reach the
# manager. The client is also compiled on its own against a copy of the public header alone.
TEST_NAME="administration API on a real node"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

CLIENT=$B/tests/korad_api_client
LIB=$B/admin/libkorad/libkorad.so
KORAD=$B/admin/admin/korad
[ -x "$CLIENT" ] || fail "korad_api_client is not built"
[ -f "$LIB" ] || fail "libkorad is not built"

NODE_SECTIONS='*SVRGROUP
cgig        SvrType = CGI

*SERVER
cgi1        SvgName = cgig,
            MaxProc = 2

*SERVICE
svca        SvrName = cgi1'
node_config 2

# api ARGS: one run of the client; OUT holds its standard output and error.
api() {
  OUT=$(cd "$T" && timeout 30 "$CLIENT" "$@" 2>&1)
}
has() { printf '%s\n' "$OUT" | grep -qE -- "$1" || fail "$2: expected /$1/ in: $OUT"; }

# --- Installed header alone: a separate build of the same program ---
mkdir -p "$T/inc" "$T/sep"
cp "$OV_SOURCE_DIR/usrinc/korad.h" "$T/inc/"
SAN=
ldd "$LIB" | grep -q libasan && SAN="-fsanitize=address,undefined"
cc -std=c99 -Wall -Wextra -Werror $SAN -I"$T/inc" -o "$T/sep/client" "$OV_SOURCE_DIR/tests/korad/korad_api_client.c" \
  -L"$(dirname "$LIB")" -lkorad -Wl,-rpath,"$(dirname "$LIB")" > "$T/cc.out" 2>&1 ||
  fail "the client does not build against the public header alone: $(cat "$T/cc.out")"

# --- Before the boot ---
api 'done'
[ "$OUT" = "done=1" ] || fail "korad_done while detached: $OUT"
api init
has '^Orvane is not booted$' "init with the node down"
has '^init=-1$' "init result with the node down"

# A host whose name matches no NODE: the same configuration under another host name.
OUT=$(cd "$T" && timeout 30 unshare --uts sh -c "hostname nosuchhost$$.example && exec \"\$0\" init" "$T/sep/client" 2>&1)
has "^ADM0022: cannot find host name \\(nosuchhost$$\\) in config$" "init on a host without its NODE"
has '^init=-1$' "init result without a NODE"

# --- Booted ---
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 2 ]' || fail "handlers not registered"

api 201 size=1024
has '^rc=0 tperrno=0 num_entry=1 num_left=0$' "system information header"
has '^info version=[1-9][0-9]* nodecount=1 svrcount=[1-9]' "system information counts"
has "^nodesum no=0 name=node1 nodeport=[0-9-]+ kiv=2 shmkey=$KEY$" "node summary"
api 201 size=1024 offset=1
has '^rc=-1 tperrno=4 ' "node summaries from offset = node count"

api 202 size=152
has '^domain name=testdom nkivchktime=60 domainid=0$' "domain record"
api 203 size=6572
has "^node name=node1 kiv=2 shmkey=$KEY listen=127.0.0.1:$PORT pathdir=$T/path/? method=" "node record"
api 203 size=100
has '^rc=-1 tperrno=4 ' "node record into 100 bytes"
api 203 size=6571
has '^rc=-1 tperrno=4 ' "node record one byte short"

api 205
has '^svg name=cgig nodename=node1 svrtype=CGI$' "server group record"
api 206 opt=0x100 pat=cgi*
has '^rc=0 tperrno=0 num_entry=1 num_left=0$' "servers by pattern"
has '^svrconf name=cgi1 svgname=cgig maxproc=2 svrtype=CGI$' "server record"
api 206 size=$((64 + 1228))
read -r _ _ ne nl <<< "$(printf '%s\n' "$OUT" | grep '^rc=')"
count=$(( ${ne#num_entry=} + ${nl#num_left=} ))
api 206 offset=$count
has '^rc=-1 tperrno=4 ' "servers from offset = count"
api 207
has '^svcconf name=svca svrname=cgi1$' "service record"

# Statistics: rows of both handlers; option 2 picks one.
api 103 opt=0x100 pat=cgi1
has '^rc=0 tperrno=0 num_entry=2 num_left=0$' "server rows of two handlers"
has '^svr svri=[0-9]+ kivno=0 name=cgi1 ' "server row of handler 0"
has '^svr svri=[0-9]+ kivno=1 name=cgi1 ' "server row of handler 1"
api 103 opt=0x102 kiv=1 pat=cgi1
has '^rc=0 tperrno=0 num_entry=1 num_left=0$' "server rows of handler 1"
api 103 opt=2 kiv=2
has '^rc=-1 tperrno=4 ' "handler index = Kiv"
api 101 opt=0x100 pat=svca
has '^svc kivno=0 name=svca count=0 status=' "service row"

# A fake server process in slot 0 of cgi1 on handler 0.
"$STUBS/stub_spr" "$T/path/kivd000" 0 0 --flags 0x20006 --wait 20 > "$T/spr.out" 2>&1 &
wait_until 10 'grep -q "^reply" "$T/spr.out"' || fail "fake server process not registered: $(cat "$T/spr.out")"
SPRPID=$(pgrep -f "^$STUBS/stub_spr $T/path/kivd000 0 0" | head -1)
api 102 version=10200 size=1024 opt=0x102 kiv=0 pat=cgi1
has "^spr no=0 kivno=0 name=cgi1 svgname=cgig status=RDY pid=$SPRPID$" "server-process row of the fake process"
read -r _ _ ne _ <<< "$(printf '%s\n' "$OUT" | grep '^rc=')"
[ "${ne#num_entry=}" -le 6 ] || fail "version 10200 into 1,024 bytes: $OUT"
api 102 version=10300 size=1024 opt=0x102 kiv=0 pat=cgi1
has '^rc=0 tperrno=0 num_entry=1 ' "version 10300 into 1,024 bytes holds one entry"

# Actions through the manager.
api 6 name=cgi1 opt=0x400
has '^rc=0 tperrno=0$' "suspend"
wait_until 10 'api 103 opt=0x100 pat=cgi1; printf "%s\n" "$OUT" | grep -q "kivno=0 name=cgi1 status=BLK"' ||
  fail "suspended server not shown blocked: $OUT"
api 7 name=cgi1 opt=0x400
has '^rc=0 tperrno=0$' "resume"
wait_until 10 'api 103 opt=0x100 pat=cgi1; ! printf "%s\n" "$OUT" | grep -q "status=BLK"' ||
  fail "resumed server still blocked: $OUT"
api 3 name=cgi1 opt=0x400
has '^rc=0 tperrno=0$' "queue purge of an empty queue"
api 3 name=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa opt=0x400
has '^rc=-1 tperrno=4$' "purge with a 32-character name"
api 8 name= opt=0x400
has '^rc=0 tperrno=0$' "clear with an empty pattern"
api 8 name=cgi* opt=0x400
has '^rc=1 tperrno=0$' "clear by pattern counts the servers"
api 8 name=nomatch opt=0x400
has '^rc=-1 ' "clear matching no server"
api 99
has '^rc=-1 tperrno=4 ' "unknown command"

wait
node_halt
node_check_clean
echo "PASS: $TEST_NAME"
