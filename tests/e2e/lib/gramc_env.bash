# The compiler's layer of the end-to-end fixture (sourced, not run): the compiler under test and a
# fresh ORVANEDIR (the fixture's T) with its config directory.
source "$(dirname "${BASH_SOURCE[0]}")/fixture.bash"

GRAMC="${OV_BUILD_DIR:?}/admin/cfl/gramc"
mkdir -p "$T/config"
export ORVANEDIR="$T"
