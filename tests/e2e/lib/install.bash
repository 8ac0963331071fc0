# The project's install step for the end-to-end tests (sourced after fixture.bash): the build
# tree installed as an operator installs it, so that a test runs the installed copies, not the
# build tree's programs.
#
#   install_prefix P [OUT]   `cmake --install` of OV_BUILD_DIR into P (the step makes P); its
#                            output goes to OUT (default T/install.out). Fails the test, with
#                            the end of that output, when the step fails.
install_prefix() {
  local p=$1 out=${2:-$T/install.out}
  cmake --install "${OV_BUILD_DIR:?}" --prefix "$p" > "$out" 2>&1 ||
    fail "cmake --install into $p failed: $(tail -5 "$out")"
}
