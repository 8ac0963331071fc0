#!/usr/bin/env bash
# The console korad in a terminal (tmux), for tests of what a person at the keyboard sees.
# Sourced after node.bash, with the node configured:
#   korad_tmux_start     starts `korad -l` in a tmux session on its own socket, waits for the
#                        first prompt and ends the tmux server when the test exits
#   pane                 the terminal's text (with 3,000 lines of history)
#   type_line TEXT       types TEXT and Enter
#   cleanup_tmux         ends the tmux server (also done on exit)

KORAD=$B/admin/admin/korad
[ -x "$KORAD" ] || fail "korad is not built"
command -v tmux > /dev/null || fail "tmux is not installed (scripts/install-deps)"

SOCK=$T/tmux.sock
tm() { tmux -S "$SOCK" "$@"; }
pane() { tm capture-pane -p -S -3000 -t korad; }
cleanup_tmux() { tm kill-server 2> /dev/null || true; }
type_line() { tm send-keys -t korad -l "$1"; tm send-keys -t korad Enter; }

korad_tmux_start() {
  trap 'cleanup_tmux; cleanup' EXIT
  tm new-session -d -s korad -x 200 -y 50 "cd '$T' && ORVANE_CONFIG='$ORVANE_CONFIG' ORVANEDIR='$T' '$KORAD' -l; sleep 30"
  wait_until 20 'pane | grep -q "^\$\$1 node1 (korad) "' || fail "no first prompt: $(pane)"
}
