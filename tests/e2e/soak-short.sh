#!/usr/bin/env bash
# The short forms of the soak scenarios (tests/soak/soak.py): a handler killed under keep-alive
# load of static files and CGI pages costs only its own connections, every body stays intact and
# the manager starts a new handler; a killed listener or CGI process costs no established
# connection (and the CGI process at most the requests it was running); a graceful shutdown answers
# every request sent before it began, slow CGI pages included; a flooding address is refused and
# released after a quiet period, a whitelisted one never; connections beyond MaxUser are settled,
# none left hanging; large uploads arrive byte-exact and a cut one leaves nothing behind; a
# proxied member killed and restarted fails over to its backup and back, no reply spliced; slow
# senders and slow readers leave normal clients served while the head time-out closes the
# senders. The full forms run from scripts/soak.
TEST_NAME="soak scenarios, short forms"
source "$OV_SOURCE_DIR/tests/e2e/lib/fixture.bash"
B=${OV_BUILD_DIR:?OV_BUILD_DIR must name the build directory}
[ -x "$B/kiv/kiv" ] && [ -x "$B/cravel/cravel" ] || fail "the node's programs are not built"
out=$(timeout 600 python3 "$OV_SOURCE_DIR/tests/soak/soak.py" --build "$B" --short kill-handler kill-listener kill-cgi graceful flood maxuser large-bodies rproxy-failover slowloris 2>&1)
rc=$?
echo "$out"
# Repeated last, where a shortened log still shows them.
[ $rc = 0 ] || fail "a scenario broke its promise (exit $rc): $(grep 'BROKEN' <<<"$out" | tr '\n' ' ')"
echo "PASS: $TEST_NAME"
