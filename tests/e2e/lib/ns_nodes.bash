# Several nodes on this machine, each in its own UTS and IPC namespace (sourced after
# fixture.bash): its own host name, installation directory $T/n<k>, ShmKey range and ports.
#
#   ns_nodes_start K HOST...   makes $T/n1..n<K> (bin config path docs appbin log) and a process
#                              holding each node's namespaces, with the host name given; HOLDER[k]
#                              is its pid (the caller waits for the host names)
#   in_node K CMD...           runs CMD in node K's namespaces with its ORVANEDIR, ORVANE_CONFIG
#                              and ORVANE_PATHDIR
#   ns_nodes_stop              ends the holders
HOLDER=()

ns_nodes_start() {
  local n=$1 k
  shift
  for k in $(seq 1 "$n"); do
    mkdir -p "$T/n$k/bin" "$T/n$k/config" "$T/n$k/path" "$T/n$k/docs" "$T/n$k/appbin" "$T/n$k/log"
    unshare --uts --ipc sh -c "hostname $1 && exec sleep 300" &
    HOLDER[k]=$!
    shift
  done
}

in_node() {
  local k=$1
  shift
  nsenter -t "${HOLDER[$k]}" -u -i env ORVANEDIR="$T/n$k" ORVANE_CONFIG="$T/n$k/config/ovconfig" \
    ORVANE_PATHDIR="$T/n$k/path/" "$@"
}

ns_nodes_stop() { kill "${HOLDER[@]}" 2> /dev/null; }
