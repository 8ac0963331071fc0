# Set-up of the remote administration daemon's end-to-end tests (sourced): a temporary
# installation with recording stand-ins of the tools the daemon runs in its bin/, and fenrod
# started in passive mode on a free loopback port.
#
#   fenrod_start [ARGS]   starts the daemon (-k, ORVANEDIR=$T, ORVANE_RAC_PORT=$PORT) with ARGS;
#                         with -d it stays in the foreground, its output in $T/fenrod.out;
#                         FENROD_PID is its pid
#   frontend              runs python3 with the front-end double importable (rac_frontend)
source "$OV_SOURCE_DIR/tests/e2e/lib/fixture.bash"

B=${OV_BUILD_DIR:?OV_BUILD_DIR must name the build directory}
FENROD=$B/admin/rac/fenrod
[ -x "$FENROD" ] || fail "fenrod is not built"
STUB_SRC=$OV_SOURCE_DIR/tests/e2e/stubs
mkdir -p "$T/bin" "$T/config"
export ORVANEDIR=$T
PORT=$(free_ports 1) || fail "no free port"
export ORVANE_RAC_PORT=$PORT
HOST=$(hostname | cut -d. -f1)

# Tools: each records its arguments in $T/<tool>.args and prints them.
for tool in stenk halst; do
  cat > "$T/bin/$tool" <<SH
#!/bin/sh
echo "\$0 \$*" >> "$T/$tool.args"
echo \$\$ > "$T/$tool.pid"
case "\$1" in
  silent) exec sleep 60 ;;
esac
echo "$tool ran: \$*"
SH
  chmod +x "$T/bin/$tool"
done
ln -sf "$STUB_SRC/peltra_double.py" "$T/bin/peltra"

fenrod_start() {
  case " $* " in
    *" -d "*)
      ( cd "$T" && exec "$FENROD" -k "$@" > "$T/fenrod.out" 2>&1 < /dev/null ) &
      FENROD_PID=$!
      ;;
    *)
      ( cd "$T" && "$FENROD" -k "$@" > "$T/fenrod.out" 2>&1 < /dev/null ) || fail "fenrod did not start: $(cat "$T/fenrod.out")"
      ;;
  esac
  wait_until 10 'ss -ltnH "( sport = :$PORT )" | grep -q ":$PORT"' || fail "fenrod does not listen: $(cat "$T/fenrod.out")"
  [ -n "${FENROD_PID:-}" ] || FENROD_PID=$(ss -ltnpH "( sport = :$PORT )" | grep -o 'pid=[0-9]*' | head -1 | cut -d= -f2)
  [ -n "$FENROD_PID" ] || fail "no pid for fenrod"
}

frontend() { PYTHONPATH=$STUB_SRC python3 - "$@"; }

fail_context() {
  echo "--- fenrod.out"; tail -30 "$T/fenrod.out" 2>/dev/null
  echo "--- peltra.log"; tail -20 "$T/peltra.log" 2>/dev/null
}
