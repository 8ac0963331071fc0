# The Java-engine fixture of the end-to-end tests (sourced): a booted node with an engine port
# and fake engines on it.
#
#   zsv_node SECTIONS   writes the configuration (engine port ZP, SECTIONS appended), boots the
#                       node and waits for the engine port
#   engine NAME ARGS    starts a fake engine on the engine port (ARGS go to fake_engine); its
#                       output in $T/NAME.out, its pid in ENGINE_PID[NAME]
#   stop_engines        ends every fake engine of the test (the fixture's clean-up ends them too)
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
ENGINE=$B/tests/zsv/fake_engine
[ -x "$ENGINE" ] || fail "fake_engine is not built"
command -v curl > /dev/null || fail "curl is missing"
declare -A ENGINE_PID

zsv_node() {
  ZP=$(free_port) || fail "no free engine port"
  NODE_EXTRA="ZsvPort = $ZP, ${NODE_EXTRA:-}"
  NODE_SECTIONS=$1
  node_config 1
  node_boot
  wait_until 20 'ss -ltn "( sport = :$ZP )" | grep -q ":$ZP"' || fail "engine port $ZP not listened on"
}

engine() {
  local name=$1
  shift
  "$ENGINE" --port "$ZP" --seconds 40 "$@" > "$T/$name.out" 2>&1 &
  ENGINE_PID[$name]=$!
}

stop_engines() { for p in "${ENGINE_PID[@]}"; do kill "$p" 2> /dev/null; done; }
