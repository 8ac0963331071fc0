#!/usr/bin/env bash
# The same application-server checks with the test server linked against the static archive.
NORT_APP=nort_app_static exec bash "$OV_SOURCE_DIR/tests/e2e/nort-app.sh"
