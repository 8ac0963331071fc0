#!/usr/bin/env bash
# Compressed static replies in the response cache: the first gzip reply of a settled file leaves
# its compressed copy as the gzip variant, and the next client that accepts gzip is answered
# from it ("hc") with a body that decodes to the file. A client that does not accept gzip never
# gets that variant. A compressed reply above CacheMaxCompressSize is sent whole but not kept
# (KIV-00523).
TEST_NAME="compressed static replies are cached as the gzip variant"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v curl > /dev/null || fail "curl is not installed"
command -v gunzip > /dev/null || fail "gunzip is not installed"

KIV_THREAD_EXTRA=', ReadBufSize = 65536, HtmlsCompression = "text/html", HtmlsCompressionMinSize = 200'
NODE_EXTRA='CacheEntry = 64, MaxCacheMemorySize = 8, CacheMaxFileSize = 1000000, CacheMaxCompressSize = 40000,
            ForceCacheModificationCheck = Y, Logging = "acc",'
NODE_SECTIONS="*LOGGING
acc         FileName = \"$T/log/access.log\",
            Format = \"%>s %b %c\""
node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"
URL="http://127.0.0.1:$PORT"

# page.html compresses to a few KB over several read pieces; wide.html is random text that
# stays far above the 40,000-byte limit when compressed.
python3 - "$T/docs" <<'PY'
import random, sys
random.seed(11)
words = ["alpha", "beta", "gamma", "<p>", "</p>", "orvane", "cache"]
page = "".join(random.choice(words) + str(random.randrange(1000)) + " " for _ in range(12000))
open(f"{sys.argv[1]}/page.html", "w").write(page)
wide = "".join(chr(random.randrange(33, 127)) for _ in range(120000))
open(f"{sys.argv[1]}/wide.html", "w").write(wide)
PY
touch -d '-60 sec' "$T/docs/page.html" "$T/docs/wide.html"


# get FILE gzip|plain hc|file WHAT: the body must decode to the file; the reply must (gzip) or
# must not (plain) be compressed, and come (hc) or not come (file) from the cache.
get() {
  local file=$1 enc=$2 want=$3 what=$4 n
  n=$(alog_lines)
  local hdr=(-H "Accept-Encoding: identity")
  [ "$enc" = gzip ] && hdr=(-H "Accept-Encoding: gzip")
  curl -s "${hdr[@]}" -D "$T/head" -o "$T/body" "$URL/$file" || fail "$what: curl failed"
  if [ "$enc" = gzip ]; then
    grep -qi '^Content-Encoding: gzip' "$T/head" || fail "$what: not compressed: $(cat "$T/head")"
    gunzip -c < "$T/body" | cmp - "$T/docs/$file" || fail "$what: body does not decode to the file"
  else
    grep -qi '^Content-Encoding' "$T/head" && fail "$what: compressed for a client that did not ask"
    cmp "$T/body" "$T/docs/$file" || fail "$what: body differs"
  fi
  wait_until 10 '[ "$(alog_lines)" -gt "$n" ]' || fail "$what: no access-log record"
  if [ "$want" = hc ]; then
    [ "$(alog_last_source)" = hc ] || fail "$what: not from the cache: $(tail -n 1 "$T/log/access.log")"
  else
    [ "$(alog_last_source)" != hc ] || fail "$what: answered from the cache"
  fi
}

get page.html gzip file "first gzip GET"
get page.html gzip hc "second gzip GET"
get page.html plain file "first plain GET (only the gzip variant is stored)"
get page.html plain hc "second plain GET"
get page.html gzip hc "gzip GET with both variants stored"

get wide.html gzip file "first gzip GET of a file whose compressed form is too large"
get wide.html gzip file "second gzip GET of it"
wait_until 10 'kiv_lines | grep -q "KIV-00523\] Compression Caching is impossible. Because Response size(compression:[0-9]*) > \*NODE.CacheMaxCompressSize(40000)"' ||
  fail "no KIV-00523 for the oversized copy"
node_halt
