#!/usr/bin/env bash
# Damaged sources never crash the compiler: the sample configuration with random insertions,
# deletions and replacements of the characters the section language gives meaning to must end
# with status 1 or 16, never with a sanitizer report or a signal.
source "${OV_SOURCE_DIR:?}/tests/e2e/lib/gramc_env.bash"
export ASAN_OPTIONS="detect_leaks=0:exitcode=99"
export UBSAN_OPTIONS="halt_on_error=1:exitcode=98"

base=$(cat "${OV_SOURCE_DIR:?}/examples/orvane.m")
# shellcheck disable=SC1003 # a lone backslash is one of the characters
chars=('"' '\' '$' '(' ')' '{' '}' '#' ',' '=' '*' ' ' $'\n' '0' 'x' '-' '9' 'Y' '/' '.' $'\t' '[')
RANDOM=4242
for i in $(seq 1 150); do
  s=$base
  for m in $(seq 1 $((1 + RANDOM % 4))); do
    pos=$((RANDOM % (${#s} + 1)))
    c=${chars[$((RANDOM % ${#chars[@]}))]}
    case $((RANDOM % 4)) in
      0) s="${s:0:pos}$c${s:pos}" ;;
      1) s="${s:0:pos}${s:pos+1}" ;;
      2) s="${s:0:pos}$c${s:pos+1}" ;;
      3) s="${s:0:pos}$(printf '%*s' $((RANDOM % 300)) '' | tr ' ' "${c:0:1}")${s:pos}" ;;
    esac
  done
  printf '%s\n' "$s" > "$T/config/m.m"
  "$GRAMC" -i m.m > "$T/out" 2> "$T/err"
  rc=$?
  if [ "$rc" != 1 ] && [ "$rc" != 16 ]; then
    cp "$T/config/m.m" "/tmp/gramc-garbage-case-$i.m" 2>/dev/null
    fail "case $i: exit status $rc (source kept as /tmp/gramc-garbage-case-$i.m):
$(head -20 "$T/err")"
  fi
done

echo "gramc-garbage: all checks passed"
