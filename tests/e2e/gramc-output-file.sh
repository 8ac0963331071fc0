#!/usr/bin/env bash
# The compiled file replaces a regular output atomically, goes through a symbolic link to its target
# (the link stays), comes out no wider than 0640 under the umask whatever the old file's mode, and
# an output that is not a regular file fails the run with 1 and is left alone.
set -u
source "${OV_SOURCE_DIR:?}/tests/e2e/lib/gramc_env.bash"

cat > "$T/config/ok.m" <<'SRC'
*DOMAIN
dom     NLiveInq = 30
*NODE
node1   NodeName = "$NODENAME",
        OrvaneDir = "${ORVANEDIR}",
        ShmKey = 0x9200
*KIV_THREAD
node1   WorkerThreads = 4
SRC
umask 022

# A world-writable old output does not pass its mode on.
echo old > "$T/config/ovconfig"
chmod 0666 "$T/config/ovconfig"
compile() {  # $1: what the output is; a successful run ends with 16
  out=$("$GRAMC" -i ok.m 2>&1)
  rc=$?
  [ "$rc" = 16 ] || fail "$1 compiles: exit $rc, output: $out"
}
compile "a regular output"
[ "$(stat -c %a "$T/config/ovconfig")" = 640 ] ||
  fail "the new output is 0640 under umask 022, got $(stat -c %a "$T/config/ovconfig")"
[ "$(head -c 3 "$T/config/ovconfig")" != old ] || fail "the regular output is replaced"

# A linked output: the target gets the compiled file, the link stays a link.
mkdir "$T/real"
echo old > "$T/real/ovconfig"
rm "$T/config/ovconfig"
ln -s "$T/real/ovconfig" "$T/config/ovconfig"
compile "a linked output"
[ -L "$T/config/ovconfig" ] || fail "the output link must stay a link"
[ "$(head -c 3 "$T/real/ovconfig")" != old ] || fail "the link target gets the new compiled file"
cmp -s "$T/real/ovconfig" "$T/config/ovconfig" || fail "link and target show the same file"

# A pipe as the output (also behind a link): refused, exit 1, still a pipe.
mkfifo "$T/config/pipe"
for name in pipe piped; do
  [ "$name" = piped ] && ln -s pipe "$T/config/piped"
  out=$("$GRAMC" -i ok.m -o "$name" 2>&1)
  rc=$?
  [ "$rc" = 1 ] || fail "$name output: exit 1 expected, got $rc"
  grep -q '^\[CFL-00006\] ' <<<"$out" || fail "$name output: CFL-00006 expected in: $out"
  [ -p "$T/config/pipe" ] || fail "$name output: the pipe must be left a pipe"
done

