#!/usr/bin/env bash
# gramc command line: help, version, missing and unknown options, installation directory, paths.
source "${OV_SOURCE_DIR:?}/tests/e2e/lib/gramc_env.bash"

USAGE='Usage: gramc -i file_name1 [-n node_name] [-o file_name2] [-b] [-p] | -v | -h
            -h: show command line help
            -v: show version (also -V)
            -i file_name1: source configuration file
            -n node_name: gramc for only one node
            -o file_name2: output configuration file (default = ovconfig)
            -b: backup the configuration file
            -p: print the image of every node while it is built
            -d: accepted, no effect
        Exit status 16: the configuration file was written; any other: it was not.
        Compile and boot: gramc -i orvane.m; [ $? -eq 16 ] && stenk'

# expect <title> <status> <expected output> -- command...
expect() {
  local title=$1 status=$2 want=$3
  shift 4
  local out rc
  out=$("$@" 2>&1)
  rc=$?
  [ "$rc" = "$status" ] || fail "$title: exit status $rc, expected $status"
  [ "$out" = "$want" ] || fail "$title: output differs:
--- got
$out
--- expected
$want"
}

expect "-h prints the usage and exits 0" 0 "$USAGE" -- "$GRAMC" -h
expect "no -i prints the usage and exits 1" 1 "$USAGE" -- "$GRAMC"
expect "-i without its argument names the option and exits 0" 0 "[CFL-00067] Unrecognized option i
$USAGE" -- "$GRAMC" -i
expect "an unknown option exits 0" 0 "[CFL-00067] Unrecognized option x
$USAGE" -- "$GRAMC" -x -i a.m
expect "a missing source file exits 1" 1 "[CFL-00005] Failed to open file. file name=$T/config/none.m" -- \
  "$GRAMC" -i none.m
expect "an absolute source name is used unchanged" 1 "[CFL-00005] Failed to open file. file name=/nonexistent/x.m" -- \
  "$GRAMC" -i /nonexistent/x.m

for opt in -v -V; do
  out=$("$GRAMC" $opt)
  rc=$?
  [ "$rc" = 0 ] || fail "$opt: exit status $rc, expected 0"
  [ "$(printf '%s\n' "$out" | wc -l)" = 1 ] && [ -n "$out" ] || fail "$opt: expected one version line, got: $out"
done

out=$(env -u ORVANEDIR -u ZOLT_WSDIR "$GRAMC" -i /nonexistent/x.m)
rc=$?
[ "$rc" = 1 ] || fail "ORVANEDIR unset: exit status $rc, expected 1"
[ "$out" = "[CFL-00068] Environment variable ORVANEDIR is not set. Set it to the Orvane installation path." ] ||
  fail "ORVANEDIR unset: got: $out"

out=$(env -u ORVANEDIR ZOLT_WSDIR="$T" "$GRAMC" -i none.m)
[ "$out" = "[CFL-00005] Failed to open file. file name=$T/config/none.m" ] ||
  fail "ZOLT_WSDIR stands in for ORVANEDIR: got: $out"

long=$(printf 'n%.0s' $(seq 1 256))
cp "${OV_SOURCE_DIR:?}/examples/orvane.m" "$T/config/good.m"
expect "an over-long -n is ignored but fails an otherwise clean run" 1 \
  "[CFL-00066] Node name (-n option) is too long. The maximum allowed length is 255." -- "$GRAMC" -n "$long" -i good.m
expect "a -n of 255 characters is accepted" 16 "" -- "$GRAMC" -n "${long:1}" -i good.m

out=$("$GRAMC" -i "$long")
rc=$?
[ "$rc" = 1 ] || fail "an over-long -i name: exit status $rc, expected 1"
case "$out" in
  "[CFL-00600] File name is too long."*) ;;
  *) fail "an over-long -i name is refused with a coded message: got: $out" ;;
esac

echo "gramc-options: all checks passed"
