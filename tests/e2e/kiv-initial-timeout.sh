#!/usr/bin/env bash
# A client that connects and sends nothing is closed once InitialConnectionTimeout has passed.
INITIAL_TIMEOUT=3 exec bash "$OV_SOURCE_DIR/tests/e2e/kiv-timers-commands.sh"
