#!/usr/bin/env bash
# ungramc gives back the source of a file gramc compiled byte for byte, refuses a wrong marker and
# a truncated file without leaving an output, and lists and picks gramc's backups by version.
source "${OV_SOURCE_DIR:?}/tests/e2e/lib/gramc_env.bash"

UNGRAMC="${OV_BUILD_DIR:?}/admin/ungramc/ungramc"
cp "${OV_SOURCE_DIR:?}/examples/orvane.m" "$T/config/orvane.m"
printf '# a last line without its line feed, and bytes above 0x7f: \xc3\xa9' >> "$T/config/orvane.m"
out=$(cd "$T/config" && "$GRAMC" -i orvane.m -o ovconfig -b 2>&1)
[ $? = 16 ] || fail "gramc must compile the sample (status 16): $out"

cd "$T/config" || fail "no config directory"
out=$("$UNGRAMC" -i ovconfig -o x.m); rc=$?
[ "$rc" = 0 ] || fail "extraction: status $rc: $out"
cmp -s orvane.m x.m || fail "the extracted source must equal the compiled one byte for byte"
# The default input is ovconfig in the working directory.
"$UNGRAMC" -o y.m > /dev/null && cmp -s orvane.m y.m || fail "default input ovconfig"

# A wrong marker names both values; nothing is written.
python3 - ovconfig bad.cfg <<'PY'
import struct, sys
d = bytearray(open(sys.argv[1], 'rb').read())
L, A = struct.unpack_from('=ii', d, 0)
struct.pack_into('=I', d, 8 + A, 0x12345678)
open(sys.argv[2], 'wb').write(d)
PY
out=$("$UNGRAMC" -i bad.cfg -o bad.m)
rc=$?
[ "$rc" = 1 ] && [ "$out" = "[UNCFL-00003] Unexpected magic value in the file. read=0x12345678, expected=0x20050909 " ] ||
  fail "wrong marker: status $rc: $out"
[ ! -e bad.m ] || fail "a refused file leaves no output"

# A file cut inside its source text is refused rather than half extracted.
head -c 2000 ovconfig > cut.cfg
out=$("$UNGRAMC" -i cut.cfg -o cut.m)
[ $? = 1 ] && grep -qF '[UNCFL-00009]' <<<"$out" || fail "truncated file: $out"
[ ! -e cut.m ] || fail "a truncated file leaves no output"

out=$("$UNGRAMC" -i none.cfg -o n.m)
[ $? = 1 ] && grep -qF '[UNCFL-00007] Cannot open file. file=none.cfg' <<<"$out" || fail "missing input: $out"
out=$("$UNGRAMC" -i ovconfig)
[ $? = 1 ] && [ "$(head -1 <<<"$out")" = "Usage: ungramc [-i binary_config | -n ver] -o text_config | -h | -l" ] ||
  fail "no -o: usage and status 1: $out"

# Backups: gramc's own (-b) and two more, one with lower-case digits; entries of another form get
# no version.
mkdir -p .ORVANE
ls .ORVANE/*.orvane.m > /dev/null 2>&1 || fail "gramc -b made no backup"
printf '*DOMAIN\nd DomainID = 0\n' > .ORVANE/notabackup.m
printf 'x' > .ORVANE/1234567.short.m
out=$("$UNGRAMC" -l); rc=$?
[ "$rc" = 0 ] || fail "-l status"
[ "$(sed -n 2p <<<"$out")" = " version   backup_time                    config_name" ] || fail "-l header: $out"
rows=$(grep -cE '^ +[0-9]+   \[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\]   ' <<<"$out")
[ "$rows" = 1 ] || fail "-l must list only gramc's backup: $out"
cp ovconfig .ORVANE/0000abcd.two.m
cp ovconfig .ORVANE/65aBCDEf.three.m
out=$("$UNGRAMC" -l)
rows=$(grep -cE '^ +[1-3]   \[' <<<"$out")
[ "$rows" = 3 ] || fail "-l must list three backups with versions 1 to 3: $out"
out=$("$UNGRAMC" -n 4 -o four.m)
rc=$?
[ "$rc" = 1 ] && grep -qF '[UNCFL-00008] -n is used, but nothing matches the backup version 4. ' <<<"$out" ||
  fail "-n 4 of 3: status $rc: $out"
[ ! -e four.m ] || fail "-n 4 of 3 leaves no output"
for v in 1 2 3; do
  "$UNGRAMC" -n $v -o "n$v.m" > /dev/null || fail "-n $v"
done
cmp -s n1.m x.m && cmp -s n2.m x.m && cmp -s n3.m x.m || fail "each backup version gives back its source"
out=$("$UNGRAMC" -n 0x1 -o z.m)
[ $? = 1 ] && grep -qF '[UNCFL-00005] -n requires a positive number. Specified value=0x1 ' <<<"$out" || fail "-n 0x1: $out"
rm -rf .ORVANE
out=$("$UNGRAMC" -l); rc=$?
[ "$rc" = 0 ] && grep -qx ' none' <<<"$out" || fail "no backups: $out"
out=$(env -u ORVANEDIR -u ZOLT_WSDIR "$UNGRAMC" -l)
[ $? = 1 ] && grep -qF '[COM-00001]' <<<"$out" || fail "-l without ORVANEDIR: $out"

out=$("$UNGRAMC" -x); rc=$?
[ "$rc" = 0 ] && [ "$(head -1 <<<"$out")" = "[UNCFL-00006] Unknown option -x " ] || fail "unknown option: $out"
out=$("$UNGRAMC" -h); rc=$?
[ "$rc" = 0 ] && grep -qF 'backup configuraion file' <<<"$out" || fail "-h: $out"

echo "ungramc-roundtrip: all checks passed"
