# Set-up of the boot and shutdown tools' end-to-end tests (sourced, not run): the manager's
# set-up (temporary installation, free keys, stub listener and handlers, clean-up of processes
# and segments), the built tools and the real manager in its bin/, a stub CGI server program,
# and a node compiled by gramc.
MOX_ENV=${MOX_ENV:-$OV_SOURCE_DIR/tests/e2e/lib/mox_env.bash}
source "$MOX_ENV"

STENK=$T/bin/stenk
HALST=$T/bin/halst
ln -s "$B/admin/boot/stenk" "$STENK"
ln -s "$B/admin/down/halst" "$HALST"
ln -s "$MOX" "$T/bin/mox"
ln -s "$STUBS/stub_svr" "$T/bin/cravel"
export STUB_ARGS=$T/args
mkdir -p "$STUB_ARGS"
# stenk -i and -c find the compiler on the search path.
export PATH=$B/admin/cfl:$PATH
HOST=$(hostname | cut -d. -f1)

# Every process a tool starts inherits this marker, and only those: the clean-up ends them all
# (manager included) without touching anything else.
export_marker() { echo "OV_BOOT_TEST=$T"; }
tool_pids() {
  grep -l -s -a -z -x "OV_BOOT_TEST=$T" /proc/[0-9]*/environ 2>/dev/null | sed 's|^/proc/||; s|/environ$||' |
    grep -vx -e "$$" -e "${BASHPID:-0}"
}
boot_cleanup() { cleanup; }
trap boot_cleanup EXIT

# run_tool OUT TOOL ARGS...: runs a tool (60 s at most) with the marker, its standard output in
# $T/OUT.out and its standard error in $T/OUT.err; the exit status in rc.
run_tool() {
  local out=$1
  shift
  env "$(export_marker)" timeout 60 "$@" > "$T/$out.out" 2> "$T/$out.err" < /dev/null
  rc=$?
}
tool_fail() {
  local out=$1
  shift
  fail "$* (status ${rc:-})
--- $out output
$(cat "$T/$out.out" "$T/$out.err" 2>/dev/null | tail -30)"
}

# write_node KIV [extra NODE lines] [extra sections]: compiles (with KEY, picked when not set) a one-node configuration whose
# node is this host, with one CGI server group and server (MinProc 1, MaxProc 4); GRAMC_ARGS are
# added to the compiler's command line.
write_node() {
  [ -n "$KEY" ] || pick_key small || fail "no free ShmKey range"
  cat > "$T/config/orvane.m" <<CFG
*DOMAIN
testdom     DomainID = 0,
            NKivChkTime = 5

*NODE
node1       NodeName = "$HOST",
            OrvaneDir = "$T",
            DocRoot = "$T/docs",
            AppDir = "$T/appbin",
            PathDir = "$T/path",
            ShmKey = $KEY,
            Kiv = $1,
            Listen = "127.0.0.1:1"${2:-}

*KIV_THREAD
node1       WorkerThreads = 2

*SVRGROUP
cgigrp      SvrType = CGI

*SERVER
cgisvr      SvgName = cgigrp,
            MinProc = 1,
            MaxProc = 4
${3:-}
CFG
  # shellcheck disable=SC2086 # optional options, split on purpose (empty gives none)
  ( cd "$T/config" && "$B/admin/cfl/gramc" -i orvane.m -o ovconfig ${GRAMC_ARGS:-} > "$T/gramc.out" 2>&1 )
  [ -s "$ORVANE_CONFIG" ] || fail "gramc did not compile the node: $(cat "$T/gramc.out")"
}

# The recorded argument vector (one word a line) and environment of the started stubs of a kind.
started() { ls "$STUB_ARGS" | grep "^$1\.[0-9]*$" | sort -t. -k2 -n; }
argv_of() { sed '/^--$/q' "$STUB_ARGS/$1" | sed '$d' | tr '\n' ' ' | sed 's/ $//'; }
env_of() { sed '1,/^--$/d' "$STUB_ARGS/$1"; }

