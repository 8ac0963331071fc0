#!/usr/bin/env bash
# The sample configuration compiles into the compiled file with a backup copy, the image is printed
# with -p, and the file reads back: part 1 carries the source, part 2 starts with the image header.
source "${OV_SOURCE_DIR:?}/tests/e2e/lib/gramc_env.bash"

cp "${OV_SOURCE_DIR:?}/examples/orvane.m" "$T/config/orvane.m"
out=$("$GRAMC" -i orvane.m -b -p)
rc=$?
[ "$rc" = 16 ] || fail "gramc -i orvane.m -b -p: exit status $rc, expected 16; output:
$out"
host=$(hostname)
expect="Successfully created the configuration file ($T/config/ovconfig) for node node1.
The host name of the running machine is $host."
case "$out" in
  *"$expect"*) ;;
  *) fail "the two success lines are missing; got:
$out" ;;
esac
for line in "domain: name = orvane, nliveinq = 30" "node: name = node1" "svr: starti = 0, endi = 3" \
  "sysinfo: magic = 9999, shmversion = 60aa0000, kernel_version = 16384, version = 0" \
  "node_sysinfo: name = node1" "Supported maximum user per node = "; do
  case "$out" in
    *"$line"*) ;;
    *) fail "the printed image lacks \"$line\"" ;;
  esac
done
[ -s "$T/config/ovconfig" ] || fail "no compiled file at \$ORVANEDIR/config/ovconfig"
backups=$(ls "$T/config/.ORVANE" 2>/dev/null | grep -cE '^[0-9A-F]{8}\.orvane\.m$')
[ "$backups" = 1 ] || fail "expected one backup named <8 hex digits>.orvane.m, found: $(ls -A "$T/config/.ORVANE" 2>&1)"
cmp -s "$T/config/ovconfig" "$T/config/.ORVANE/"*.orvane.m || fail "the backup differs from the compiled file"

# Part 1: L, A, the marker at 8 + A, the scrambled source from 12 + A; part 2 at L + 4.
python3 - "$T/config/ovconfig" "$T/config/orvane.m" <<'PY' || fail "compiled file layout"
import struct, sys
data = open(sys.argv[1], 'rb').read()
src = open(sys.argv[2], 'rb').read()
L, A = struct.unpack_from('<ii', data, 0)
assert struct.unpack_from('<I', data, 8 + A)[0] == 0x20050909, 'marker'
text = data[12 + A:12 + A + (L - A - 8)]
key = text[0] ^ src[0]
assert bytes(b ^ key for b in text) == src, 'source not recovered byte for byte'
magic, version = struct.unpack_from('<ii', data, L + 4)
assert magic == 9999 and version == 0x60aa0000, 'image header'
node_count = struct.unpack_from('<i', data, L + 4 + 56)[0]
offset, = struct.unpack_from('<i', data, L + 4 + 65728 + 192)
shmsize, = struct.unpack_from('<i', data, L + 4 + 65728 + 172)
assert node_count == 1 and offset == 0, 'one node, offset 0'
assert len(data) == L + 4 + shmsize, 'segment-1 size covers header, node table and block'
PY

# A second compile that fails leaves the compiled file as it was.
before=$(md5sum < "$T/config/ovconfig")
printf '*DOMAIN\nd  NLiveInq = x\n' > "$T/config/bad.m"
"$GRAMC" -i bad.m > /dev/null
[ $? = 1 ] || fail "a bad source must end with status 1"
[ "$(md5sum < "$T/config/ovconfig")" = "$before" ] || fail "a failed compile changed the compiled file"

echo "gramc-be-sample: all checks passed"
