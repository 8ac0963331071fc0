#!/usr/bin/env bash
# Boot options that change what runs: -z with one handler starts no listener and passes -z on,
# -i compiles first (only exit code 16 counts as a compiled file), a server scope needs a
# running node, and bad command lines end with status 1.
TEST_NAME="boot options"
BOOT_ENV=${BOOT_ENV:-$OV_SOURCE_DIR/tests/e2e/lib/boot_env.bash}
source "$BOOT_ENV"

write_node 1
# A server scope on a node that does not run.
run_tool scope "$STENK" -s cgisvr
[ "$rc" = 1 ] && grep -qx "Orvane has not booted" "$T/scope.out" || tool_fail scope "-s on a stopped node"

rm -f "$ORVANE_CONFIG"

# Compiler outcomes, each with a stand-in gramc first on the search path: row = script|message.
mkdir -p "$T/fakebin"
while IFS='|' read -r script expected; do
  printf '#!/bin/sh\n%s\n' "$script" > "$T/fakebin/gramc"
  chmod +x "$T/fakebin/gramc"
  PATH=$T/fakebin:$PATH run_tool compile "$STENK" -c other.m
  [ "$rc" = 1 ] || tool_fail compile "gramc '$script' must fail the boot"
  grep -qx "$expected" "$T/compile.out" || tool_fail compile "gramc '$script': expected $expected"
  grep -q "^Starting" "$T/compile.out" && tool_fail compile "gramc '$script': the boot went on"
done <<'CASES'
exit 0|\[BOOT-00032\] gramc failed to compile other.m. Correct the errors and try again. 
exit 1|\[BOOT-00032\] gramc failed to compile other.m. Correct the errors and try again. 
kill -9 $$|\[BOOT-00032\] gramc failed to compile other.m. Correct the errors and try again. 
CASES
mkdir -p "$T/nogramc"
ln -s "$(command -v env)" "$(command -v timeout)" "$T/nogramc/"
PATH=$T/nogramc run_tool nogramc "$B/admin/boot/stenk" -i
grep -qx "\[BOOT-00031\] -c or -i is specified, but cannot execute gramc. " "$T/nogramc.out" ||
  tool_fail nogramc "no BOOT-00031"

# Bad command lines: status 1 and no boot.
for args in "-q" "-k 2" "-s cgisvr -k 0" "-i -c x.m"; do
  # shellcheck disable=SC2086 # holds several options, split on purpose
  run_tool bad "$STENK" $args
  [ "$rc" = 1 ] || tool_fail bad "'stenk $args' must end with status 1"
done

# -i compiles orvane.m with the real compiler, then -z with one handler boots without listener.
run_tool boot "$STENK" -i -z -D
[ "$rc" = 0 ] || tool_fail boot "stenk -i -z -D"
order=$(grep -o "^Starting [A-Z]*" "$T/boot.out" | tr '\n' ' ')
[ "$order" = "Starting MOX Starting KIV Starting SVR " ] || tool_fail boot "start order with -z: $order"
P=$(argv_of "$(started kiv | head -1)" | grep -o -- "-b [0-9]*" | cut -d' ' -f2)
[ "$(argv_of "$(started kiv | head -1)")" = "kiv -l 0x2 -I testdom_$P -D -z -b $P" ] ||
  fail "handler command line with -z: $(argv_of "$(started kiv | head -1)")"
[ "$(argv_of "$(started svr | head -1)")" = "cravel -l 0x2 -I testdom_$P -D -b $P -s cgisvr" ] ||
  fail "server command line with -D: $(argv_of "$(started svr | head -1)")"
MOXP=$(mox_pid)
[ "$(tr '\0' ' ' < "/proc/$MOXP/cmdline")" = "mox -l 0x2 -I testdom_$P -D -z -b $P " ] ||
  fail "manager command line with -z: $(tr '\0' ' ' < "/proc/$MOXP/cmdline")"
[ -z "$(started pyl)" ] || fail "a listener was started with -z and one handler"

run_tool down "$HALST" -i
[ "$rc" = 0 ] && grep -q "HALST: Orvane is down" "$T/down.out" || tool_fail down "halst -i"
grep -q "Do you really" "$T/down.out" && tool_fail down "halst -i asked on a one-node domain"
wait_until 15 '! kill -0 $MOXP 2>/dev/null' || fail "manager still running"
echo "PASS: $TEST_NAME"
