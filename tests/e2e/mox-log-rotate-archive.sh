#!/usr/bin/env bash
# Rotation as the guide shows it: a fixed FileName with RotateBySeconds and an ArchiveFileName
# whose time fields name each rotated file. Once the interval has passed, the record written
# before it is in an archive file named by the fields, and a later record in a new file under the
# fixed name. A log moved away from outside (as logrotate does) is made again under its name at
# the next rotation, and the records after it land there.
TEST_NAME="access log rotation into archive files"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

NODE_EXTRA='Logging = "hourly",'
NODE_SECTIONS="*LOGGING
hourly      FileName = \"$T/log/hourly.log\",
            ArchiveFileName = \"$T/log/old/hourly_%Y%%M%%D%_%h%%m%%s%.log\",
            Format = \"%U %s\",
            RotateBySeconds = 2"
node_config 1
node_boot
U="http://127.0.0.1:$PORT"
curl -s -o /dev/null "$U/before-rotation"
wait_until 10 'grep -q "^/before-rotation " "$T/log/hourly.log" 2> /dev/null' ||
  fail "no record in the current file: $(cat "$T/log/hourly.log" 2> /dev/null)"
archived() { grep -l "^/before-rotation " "$T"/log/old/hourly_*.log 2> /dev/null | head -1; }
wait_until 15 '[ -n "$(archived)" ]' || fail "no archive file holds the record after the interval: $(ls -R "$T/log")"
name=$(basename "$(archived)")
[[ $name =~ ^hourly_[0-9]{8}_[0-9]{6}\.log$ ]] || fail "the archive name does not carry the time fields: $name"
curl -s -o /dev/null "$U/after-rotation"
wait_until 10 'grep -q "^/after-rotation " "$T/log/hourly.log" 2> /dev/null' ||
  fail "a record after the rotation is not in the new file: $(ls -R "$T/log")"
grep -q "^/before-rotation " "$T/log/hourly.log" && fail "the new file still holds the record of the old one"

# Moved away from outside: the node makes the file again at its next rotation.
mv "$T/log/hourly.log" "$T/log/moved.log"
wait_until 15 '[ -e "$T/log/hourly.log" ]' || fail "the moved log was not made again: $(ls "$T/log")"
curl -s -o /dev/null "$U/after-move"
wait_until 10 'grep -q "^/after-move " "$T/log/hourly.log" 2> /dev/null' ||
  fail "a record after the move is not in the remade file: $(ls -R "$T/log")"
node_halt
node_check_clean
echo "PASS: $TEST_NAME"
