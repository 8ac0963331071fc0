# One area of each script-server kind beside the CGI area, for the tests that send a request
# through every kind (source after node.bash, cravel_env.bash and fpm_env.bash):
#   script_areas_up   links the built vold and tefa into the node's bin, starts php-fpm when it is
#                     installed (FPM its program, empty without it: the php-fpm rows are left
#                     out, which the test says) and the SCGI stub (SCGIPID; it answers every
#                     request with what it got, recorded in $T/scgi.record), and sets
#                     SCRIPT_AREAS: the SSI area /s/ (ssigrp, ssisvr), the FastCGI area /fcgi/ and
#                     the SCGI area /scgi/ of cgisvr, the php-fpm sections, and an EXT section
#                     whose first entry "cgi" runs through cgisvr (more entries may follow)
#   script_areas_down ends php-fpm and the SCGI stub
script_areas_up() {
  local prog
  for prog in vold tefa; do
    [ -x "$B/$prog/$prog" ] || fail "$prog is not built"
    ln -sf "$B/$prog/$prog" "$T/bin/$prog"
  done
  FPM=$(command -v php-fpm8.2 || command -v php-fpm) || FPM=
  local fpm_sections=
  if [ -n "$FPM" ]; then
    fpm_start "$FPM"
    # php-fpm clears its children's environment, so the fixture's mark does not find them: the
    # master is ended here, on failure too.
    # shellcheck disable=SC2317  # the fixture calls it when the test fails
    fail_context() { kill "$FPMPID" 2> /dev/null; }
    fpm_sections=$(fpm_sections)
  else
    echo "SKIP (part): php-fpm is not installed; the php-fpm rows are left out" >&2
  fi
  python3 "$OV_SOURCE_DIR/tests/e2e/stubs/scgi_server.py" "$T/scgi.port" "$T/scgi.record" &
  SCGIPID=$!
  wait_until 20 '[ -s "$T/scgi.port" ]' || fail "the SCGI server did not start"
  SCRIPT_AREAS="
*SVRGROUP
ssigrp      SvrType = SSI

*SERVER
ssisvr      SvgName = ssigrp,
            MinProc = 1,
            MaxProc = 1

*URI
ssiu        URI = \"/s/\",
            SvrType = SSI,
            SvrName = ssisvr

*URI
fcgiu       URI = \"/fcgi/\",
            SvrType = CGI,
            SvrName = cgisvr,
            FCGI = Y

*URI
scgiu       URI = \"/scgi/\",
            SvrType = CGI,
            SvrName = cgisvr,
            SCGI = Y,
            SCGIServer = \"127.0.0.1:$(cat "$T/scgi.port")\"

$fpm_sections

*EXT
cgi         SvrType = CGI,
            SvrName = cgisvr"
}

script_areas_down() {
  [ -z "$FPM" ] || kill "$FPMPID"
  kill "$SCGIPID"
  wait "$SCGIPID" 2> /dev/null
}
