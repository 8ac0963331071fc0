# The layer for the tests of manager-to-manager links (sourced after mox_env.bash): a domain of
# two nodes on this machine, each manager in its own UTS namespace with its own host name,
# NodePort, ShmKey (node k: KEY + 16k) and PathDir, all with Ip 127.0.0.1.
NODE_HOSTS="orvn$$a,orvn$$b"
NODE_PIDS=()
DOMAIN_ID=7
KEY_NODES=2

unshare --uts true 2>/dev/null || { echo "SKIP: $TEST_NAME: unshare --uts is not permitted here"; exit 77; }

PORTS=$(free_ports 2)
PORT0=${PORTS%,*}
PORT1=${PORTS#*,}
node_host() { echo "$NODE_HOSTS" | cut -d, -f$(( $1 + 1 )); }

# make_nodes [stub_mkcfg options]: one compiled file per node, each made inside the node's
# namespace; installation directories T/n0 and T/n1 with the stub handler and listener.
make_nodes() {
  pick_key || fail "no free ShmKey ranges"
  local k
  for k in 0 1; do
    mkdir -p "$T/n$k/config" "$T/n$k/bin" "$T/path/n$k"
    ln -sf "$STUBS/stub_kiv" "$T/n$k/bin/kiv"
    ln -sf "$STUBS/stub_pyl" "$T/n$k/bin/pyl"
    unshare --uts sh -c "hostname $(node_host $k) && exec \"$STUBS/stub_mkcfg\" -o \"$T/n$k/config/ovconfig\" \
      -k $KEY -d \"$T\" -p \"$T/path\" -N 2 -H $NODE_HOSTS -P $PORT0,$PORT1 -I $DOMAIN_ID $*" > "$T/n$k/size" ||
      fail "config generator failed"
  done
}

# Segment-1 size of node k (from the running segments).
node_s1() { seg_bytes $((KEY + 16 * $1)); }
# shmpeek k what [arg]: reads node k's segments.
shmpeek() {
  local k=$1
  shift
  "$STUBS/stub_shmpeek" -k $((KEY + 16 * k)) -s "$(node_s1 "$k")" "$@"
}

# start_node k: the manager of node k in its own namespace; waits for its start-up signal.
start_node() {
  local k=$1
  GOT_USR1=0
  ( cd "$T" && ORVANE_PATHDIR=$T/path/n$k/ ORVANE_CONFIG=$T/n$k/config/ovconfig ORVANEDIR=$T/n$k \
      exec unshare --uts sh -c "hostname $(node_host "$k") && exec \"$MOX\" -b $$ -I testdom_$$ -o \"$T/mox$k.out\" -e \"$T/mox$k.err\"" ) &
  NODE_PIDS[k]=$!
  wait_until 20 got_usr1 || fail "manager of node $k did not signal the end of its start-up"
}

# Every line the managers logged, wherever it went.
node_lines() { find "$T" \( -name '*.out' -o -name '*.err' -o -path '*/log/*' \) -type f -exec cat {} + 2>/dev/null; }

fail_context() {
  local k
  for k in 0 1; do
    echo "--- manager of node $k"
    cat "$T/mox$k.out" "$T/mox$k.err" 2> /dev/null | tail -30
  done
  echo "--- stub log"
  tail -20 "$STUB_LOG"
}
