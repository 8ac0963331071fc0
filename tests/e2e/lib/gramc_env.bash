# Sourced by the gramc end-to-end scripts: the compiler under test, a fresh ORVANEDIR with its
# config directory (removed at exit), and `fail`, which counts failures for the script's last line.
# A script that needs more clean-up at exit sets its own trap after sourcing, removing "$TMP" too.
GRAMC="${OV_BUILD_DIR:?}/admin/cfl/gramc"
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
mkdir -p "$TMP/config"
export ORVANEDIR="$TMP"
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
