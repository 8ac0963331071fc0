#!/usr/bin/env bash
# The console's interactive shell in a terminal (tmux): the prompt, history recall with !! and !n,
# the 50-line history window, and repeat with a count.
TEST_NAME="console shell history and repeat"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/korad_tmux.bash"
node_config 1
node_boot
korad_tmux_start

type_line "!!"
wait_until 10 'pane | grep -q "No such history found"' || fail "recall at sequence 1 should find nothing"
for i in $(seq 1 51); do type_line "tmd $i"; done
wait_until 20 'pane | grep -q "^\$\$52 node1 (korad) "' || fail "51 lines not run: $(pane | tail -5)"
type_line "!7"
wait_until 10 'pane | grep -qx "tmd 7"' || fail "!7 did not recall line 7: $(pane | tail -5)"
type_line "!!"
wait_until 10 '[ "$(pane | grep -cx "tmd 7")" -ge 2 ]' || fail "!! did not recall the last line"
type_line "history"
# The terminal shows the tabs as blanks and drops trailing blanks. Lines 52 and 53 are the recalled ones; line 54 the
# history itself; the window of 50 starts at line 5.
wait_until 10 'pane | grep -q "^ *53: tmd 7$"' || fail "history does not show the recalled lines: $(pane | grep -n "tmd 7")"

wait_until 10 'pane | grep -q "^ *5: tmd 5$"' || fail "history lost a line of the window"
pane | grep -q "^ *4: tmd 4$" && fail "history still shows a line beyond the 50"
[ "$(pane | sed -n '/: history$/,$p' | grep -c "^ *[0-9]*: ")" = 50 ] || fail "history shows other than 50 lines"

type_line "repeat -k 2 ci -s"
wait_until 15 '[ "$(pane | grep -c "^  All ")" -ge 2 ]' || fail "repeat -k 2 did not run twice: $(pane | tail -12)"
pane | grep -q "^\$\$[0-9]* node1 (korad) \[[-0-9T:]*\]:  ci -s$" || fail "repeat did not show the command line again"
type_line "quit"
wait_until 10 'pane | grep -q "MON quit for node (node1)"' || fail "quit"
cleanup_tmux
node_halt
node_check_clean
echo "PASS: $TEST_NAME"
