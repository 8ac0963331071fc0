#!/usr/bin/env bash
# A listener whose descriptors 3 to 1,100 are already taken when it starts (a wrapper holds them)
# works with descriptors above 1,023: it registers, listens, accepts and passes clients.
TEST_NAME="listener with descriptors above 1023"
MOX_ENV=$OV_SOURCE_DIR/tests/e2e/lib/mox_env.bash
source "$OV_SOURCE_DIR/tests/e2e/lib/pyl_env.bash"

cat > "$T/hold_fds.py" <<'PY'
import os, resource, sys
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(4096, hard), hard))
for fd in range(3, 1101):
    try:
        os.fstat(fd)
    except OSError:
        os.dup2(os.open("/dev/null", os.O_RDONLY), fd)
    os.set_inheritable(fd, True)
os.execv(sys.argv[1], sys.argv[1:])
PY
PYL_WRAP="python3 $T/hold_fds.py"
simple_node 2
P=$(pyl_pid)
[ "$(ls "/proc/$P/fd" | awk '$1 >= 3 && $1 <= 1100' | wc -l)" -ge 1098 ] || fail "the wrapper's descriptors are not held"
spawn_kiv
spawn_kiv
lfd=$(find "/proc/$P/fd" -lname 'socket:*' -printf '%f\n' | sort -n | head -1)
[ "$lfd" -gt 1023 ] || fail "the listener's first socket is descriptor $lfd, not above 1023"
got=$(connect_many 12 "$NODEP" 0)
[ "$(echo "$got" | grep -c '^kiv=')" = 12 ] || fail "clients not all served: $got"
echo "$got" | grep -q '^kiv=0' && echo "$got" | grep -q '^kiv=1' || fail "clients not spread: $got"
echo "PASS: $TEST_NAME"
