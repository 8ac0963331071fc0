#!/usr/bin/env bash
# The example systemd unit (examples/orvane.service) boots the node with stenk and stops it with
# halst -z, without a prompt; systemd-analyze verify accepts its keys and finds its programs.
# Skipped where systemd-analyze is not installed.
TEST_NAME="example systemd unit"
source "${OV_SOURCE_DIR:?}/tests/e2e/lib/fixture.bash"
command -v systemd-analyze > /dev/null || skip "systemd-analyze is not installed"
UNIT=$OV_SOURCE_DIR/examples/orvane.service
grep -q "^ExecStart=/opt/orvane/bin/stenk$" "$UNIT" || fail "the unit does not boot with stenk"
grep -q "^ExecStop=/opt/orvane/bin/halst -z$" "$UNIT" || fail "the unit does not stop with halst -z (no prompt)"
grep -q "^Environment=ORVANEDIR=/opt/orvane$" "$UNIT" || fail "the unit does not set ORVANEDIR"
# The installed programs, as the unit names them under another prefix.
mkdir -p "$T/bin"
ln -s "${OV_BUILD_DIR:?}/admin/boot/stenk" "$T/bin/stenk"
ln -s "$OV_BUILD_DIR/admin/down/halst" "$T/bin/halst"
sed "s#/opt/orvane#$T#g" "$UNIT" > "$T/orvane.service"
systemd-analyze verify "$T/orvane.service" > "$T/verify.out" 2>&1 ||
  fail "systemd-analyze verify refuses the unit: $(cat "$T/verify.out")"
# The check has teeth: a unit naming a missing program is refused.
sed "s#^ExecStop=.*#ExecStop=$T/bin/missing -z#" "$T/orvane.service" > "$T/broken.service"
systemd-analyze verify "$T/broken.service" > /dev/null 2>&1 && fail "systemd-analyze accepted a unit with a missing program"
echo "PASS: $TEST_NAME"
