#!/usr/bin/env bash
# Paging of a statistics report in a terminal (tmux): with -n 2 the service report stops after
# two rows at the "$$more" prompt, Enter shows the next page, and any other answer ends the report
# while the console goes on.
TEST_NAME="stat report paging"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

source "$OV_SOURCE_DIR/tests/e2e/lib/korad_tmux.bash"
NODE_SECTIONS='*SVRGROUP
appg        SvrType = WEBSTD

*SERVER
apps        SvgName = appg

*SERVICE
svca        SvrName = apps
svcb        SvrName = apps
svcc        SvrName = apps
svcd        SvrName = apps
svce        SvrName = apps'
node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"

korad_tmux_start
rows() { pane | grep -cE '^ +svc[a-e] '; }

type_line "st -s -n 2"
wait_until 10 'pane | grep -q "^\$\$more (dalv):"' || fail "no paging prompt: $(pane | tail -12)"
[ "$(rows)" = 2 ] || fail "first page: want 2 rows: $(pane | tail -12)"
type_line ""
wait_until 10 '[ "$(pane | grep -c "^\$\$more (dalv):")" = 2 ]' || fail "Enter did not show a second page: $(pane | tail -12)"
[ "$(rows)" = 4 ] || fail "second page: want 4 rows in all: $(pane | tail -12)"
type_line "q"
wait_until 10 'pane | grep -q "^\$\$2 node1 (korad) "' || fail "the console did not go on after the report was stopped: $(pane | tail -12)"
[ "$(rows)" = 4 ] || fail "rows printed after the report was stopped: $(pane | tail -12)"
type_line "quit"
wait_until 10 'pane | grep -q "MON quit for node (node1)"' || fail "quit"
cleanup_tmux
node_halt
node_check_clean
echo "PASS: $TEST_NAME"
