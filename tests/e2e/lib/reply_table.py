"""The reply table of kiv-reply-table.sh: every producer of a reply head, under each reply rule
that applies to it, asked over HTTP/1.1 and over HTTP/2 (prior knowledge in clear text, ALPN over
TLS) with curl; each pair of answers must carry the same status, the same fields with the same
values, the rule's effect and the same body.

reply_table.py PORT TLSPORT WORKDIR ACCESSLOG PHP: PHP is "yes" when the node has php-fpm's
pages, else the reason it has not (their rows are then reported as skipped, never as passed).
Prints one line per fault, "XFAIL" lines for the rows marked with a known fault, "SKIP" lines;
exit 1 on a fault."""
import email.utils
import os
import re
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
PORT, TLSPORT, WORK, ALOG, PHP = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]

# Each HTTP/2 answer is compared with the HTTP/1.1 answer of the same scheme (a Location names
# its scheme and port).
PROTOCOLS = {
    "h1": ("http", ["--http1.1"]),
    "h2c": ("http", ["--http2-prior-knowledge"]),
    "h1s": ("https", ["--http1.1", "-k"]),
    "h2s": ("https", ["--http2", "-k"]),
}
PAIRS = [("h1", "h2c"), ("h1s", "h2s")]
# Fields that legitimately differ between the protocols and so are left out of the comparison:
# Connection, Keep-Alive and Transfer-Encoding frame an HTTP/1 connection only (HTTP/2 forbids
# them), and Date is the clock of each answer.
LEFT_OUT = {"connection", "keep-alive", "transfer-encoding", "date"}
# Fields whose value is a time taken when the answer is made: equal within a few seconds.
CLOCK = {"expires", "cache-control", "age"}
HTTP_DATE = re.compile(r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT$")

faults, skipped, xfails = [], [], []


def fetch(proto, method, path, headers, data, want_source):
    scheme, opts = PROTOCOLS[proto]
    port = TLSPORT if scheme == "https" else PORT
    template, path = path, path.replace("{proto}", proto)
    hfile, bfile = os.path.join(WORK, "t.head"), os.path.join(WORK, "t.body")
    cmd = ["curl", "-sS", "--max-time", "10", "--path-as-is", "-D", hfile, "-o", bfile, "-X", method] + opts
    for h in headers:
        cmd += ["-H", h]
    if data is not None:
        cmd += ["--data-binary", data]
    lines = log_lines() if want_source else 0
    r = subprocess.run(cmd + ["%s://127.0.0.1:%d%s" % (scheme, port, path)], capture_output=True, timeout=20)
    if r.returncode != 0:
        return None, "curl %s: exit %d %s" % (proto, r.returncode, r.stderr.decode(errors="replace").strip())
    head = open(hfile, "rb").read().decode("latin-1")
    body = open(bfile, "rb").read() if os.path.exists(bfile) else b""
    for f in (hfile, bfile):
        if os.path.exists(f):
            os.unlink(f)
    # The last head is the final answer (an interim 100 would come before it).
    blocks = [b for b in head.replace("\r\n", "\n").split("\n\n") if b.strip()]
    status_line, *flines = blocks[-1].split("\n")
    fields = []
    for l in flines:
        n, _, v = l.partition(":")
        fields.append((n.strip().lower(), v.strip()))
    source = None
    if want_source:
        end = time.time() + 5
        while time.time() < end and log_lines() <= lines:
            time.sleep(0.02)
        with open(ALOG) as f:
            rows = f.read().splitlines()
        source = rows[-1].split()[-1] if len(rows) > lines else "(no access-log record)"
    # A {proto} in the path shows in what the answer says of it (the Location of a new file).
    tag = lambda s: s.replace(path, template)
    return {"status_line": status_line, "fields": [(n, tag(v)) for n, v in fields],
            "body": body.replace(path.encode(), template.encode()), "source": source}, None


def log_lines():
    try:
        with open(ALOG) as f:
            return sum(1 for _ in f)
    except FileNotFoundError:
        return 0


def values(fields, name):
    return [v for n, v in fields if n == name]


def clock_equal(name, a, b):
    if name == "expires":
        if not (HTTP_DATE.match(a) and HTTP_DATE.match(b)):
            return a == b
        return abs(email.utils.parsedate_to_datetime(a).timestamp() - email.utils.parsedate_to_datetime(b).timestamp()) <= 3
    if name == "age":
        return a.isdigit() and b.isdigit() and abs(int(a) - int(b)) <= 3
    ma, mb = re.fullmatch(r"(.*max-age=)(-?\d+)(.*)", a), re.fullmatch(r"(.*max-age=)(-?\d+)(.*)", b)
    if not (ma and mb):
        return a == b
    return ma.group(1) == mb.group(1) and ma.group(3) == mb.group(3) and abs(int(ma.group(2)) - int(mb.group(2))) <= 3


def differences(one, two):
    """What the HTTP/2 answer two has other than the HTTP/1.1 answer one: status, fields, body."""
    out = []
    s1 = one["status_line"].split()
    s2 = two["status_line"].split()
    if len(s2) < 2 or s2[0] != "HTTP/2":
        out.append("not answered over HTTP/2: %r" % two["status_line"])
    if len(s1) < 2 or s1[0] != "HTTP/1.1":
        out.append("not answered over HTTP/1.1: %r" % one["status_line"])
    if len(s1) >= 2 and len(s2) >= 2 and s1[1] != s2[1]:
        out.append("status %s on HTTP/1.1, %s on HTTP/2" % (s1[1], s2[1]))
    f1 = [(n, v) for n, v in one["fields"] if n not in LEFT_OUT]
    f2 = [(n, v) for n, v in two["fields"] if n not in LEFT_OUT]
    # A body HTTP/1.1 sent in chunks may be counted by HTTP/2, whose frames end it instead.
    if not values(f1, "content-length") and values(one["fields"], "transfer-encoding"):
        f2 = [(n, v) for n, v in f2 if n != "content-length"]
    for name in sorted({n for n, _ in f1} | {n for n, _ in f2}):
        a, b = values(f1, name), values(f2, name)
        same = len(a) == len(b) and all(x == y or (name in CLOCK and clock_equal(name, x, y)) for x, y in zip(a, b))
        if not same:
            out.append("%s: %r on HTTP/1.1, %r on HTTP/2" % (name, a, b))
    for label, ans in (("HTTP/1.1", one), ("HTTP/2", two)):
        cl = values(ans["fields"], "content-length")
        if cl and cl != [str(len(ans["body"]))] and (len(s1) < 2 or s1[1] != "304"):
            out.append("%s content-length %r for a body of %d bytes" % (label, cl, len(ans["body"])))
    if one["body"] != two["body"]:
        out.append("body of %d bytes on HTTP/1.1, %d on HTTP/2 (first bytes %r / %r)" %
                   (len(one["body"]), len(two["body"]), one["body"][:60], two["body"][:60]))
    return out


def rule_effect(rule, ans):
    """What is wrong with the rule's effect in one answer (empty when it is there)."""
    f = ans["fields"]
    if rule not in ("add", "absent") and values(f, "x-table"):
        return ["x-table %r without the rule that adds it" % values(f, "x-table")]
    if rule == "add" and values(f, "x-table") != ["added"]:
        return ["the AddResponse rule's x-table: %r" % values(f, "x-table")]
    if rule == "absent" and values(f, "x-table") != ["if-absent"]:
        return ["the AddIfAbsentResponse rule's x-table: %r" % values(f, "x-table")]
    if rule == "append" and (len(values(f, "content-type")) != 1 or not values(f, "content-type")[0].endswith(";x-appended")):
        return ["the AppendResponse rule's content-type: %r" % values(f, "content-type")]
    if rule == "set" and values(f, "content-type") != ["text/x-set"]:
        return ["the SetResponse rule's content-type: %r" % values(f, "content-type")]
    if rule == "unset" and values(f, "content-type"):
        return ["content-type %r left by the UnsetResponse rule" % values(f, "content-type")]
    if rule == "expires":
        cc, ex = values(f, "cache-control"), values(f, "expires")
        if len(cc) != 1 or not re.fullmatch(r"max-age=(3[56]\d\d)", cc[0]) or len(ex) != 1 or not HTTP_DATE.match(ex[0]):
            return ["the Expires rule's cache-control %r and expires %r" % (cc, ex)]
    if rule == "etag" and len(values(f, "etag")) != 1:
        return ["no single etag: %r" % values(f, "etag")]
    return []


def file_validators():
    """The ETag and Last-Modified of /f/plain.txt, for the conditional requests of the table."""
    ans, err = fetch("h1", "GET", "/f/plain.txt", [], None, False)
    if err:
        faults.append("/f/plain.txt: %s" % err)
        return "", ""
    return (values(ans["fields"], "etag") or [""])[0], (values(ans["fields"], "last-modified") or [""])[0]


ETAG, LASTMOD = file_validators()
IMS, INM = "If-Modified-Since: " + LASTMOD, "If-None-Match: " + ETAG
GZIP = "Accept-Encoding: gzip"
PUT_BODY = "written by the table\n"

# The table: producer, reply rule, request (method, path, extra request fields), and what the row
# asks besides the comparison: status, fields the producer's reply must have ("has"), the
# response-cache source of the answers (the access log's %c: "hc" from the cache), a pattern
# whose matches are blotted out of both bodies (values the producer makes anew for each
# request), a request body, "prime" (each protocol asks twice
# and the second answer counts), "members" (the responses of a PROPFIND document), "effect"
# False (the producer's reply takes no rule: the rule's field must be absent), "effect_xfail"
# (a known fault of the rule's effect, the same on both protocols: reported as XFAIL while the
# comparison still counts, and a fault once the effect is right) and "needs" (a row that cannot
# run here: reported as skipped).
# The rules: none; add (AddResponse X-Table), set (SetResponse Content-Type), unset
# (UnsetResponse Content-Type), append (AppendResponse ";x-appended" to Content-Type), absent
# (AddIfAbsentResponse X-Table), each picked by the request's X-Rule field; expires (the EXPIRES
# entries of /f/exp and /cgi-bin/exp) and etag (the node's UseEtag: a single ETag).
NOCACHE = {"source": "file"}  # /f/ is kept out of the response cache
ROWS = [
    ("static file", "none", "GET", "/f/plain.txt", [], dict(status=200, **NOCACHE)),
    ("static file", "add", "GET", "/f/plain.txt", [], dict(status=200, **NOCACHE)),
    ("static file", "set", "GET", "/f/plain.txt", [], dict(status=200)),
    ("static file", "unset", "GET", "/f/plain.txt", [], dict(status=200)),
    ("static file", "append", "GET", "/f/plain.txt", [], dict(status=200)),
    ("static file", "absent", "GET", "/f/plain.txt", [], dict(status=200)),
    ("static file", "expires", "GET", "/f/exp/plain.txt", [], dict(status=200)),
    ("static file", "etag", "GET", "/f/plain.txt", [], dict(status=200)),
    ("static 304", "none", "GET", "/f/plain.txt", [IMS], dict(status=304, has=("etag",))),
    ("static 304", "add", "GET", "/f/plain.txt", [IMS], dict(status=304)),
    ("static 304", "etag", "GET", "/f/plain.txt", [INM], dict(status=304)),
    ("static 304", "expires", "GET", "/f/exp/plain.txt", [IMS], dict(status=304)),
    ("static range 206", "none", "GET", "/f/plain.txt", ["Range: bytes=10-99"], dict(status=206, has=("content-range",))),
    ("static range 206", "add", "GET", "/f/plain.txt", ["Range: bytes=10-99"], dict(status=206, has=("content-range",))),
    ("static range 206", "unset", "GET", "/f/plain.txt", ["Range: bytes=-5"], dict(status=206)),
    ("directory index", "none", "GET", "/f/list/?S=D", [], dict(status=200)),
    # The listing is sent as the worker made it: no reply rule edits it.
    ("directory index", "add", "GET", "/f/list/", [], dict(status=200, effect=False)),
    ("directory slash redirect", "none", "GET", "/f/list?a=1", [], dict(status=301, has=("location",))),
    ("directory slash redirect", "add", "GET", "/f/list", [], dict(status=301)),
    ("error 404", "none", "GET", "/f/missing.txt", [], dict(status=404)),
    ("error 404", "add", "GET", "/f/missing.txt", [], dict(status=404)),
    ("error 404", "set", "GET", "/f/missing.txt", [], dict(status=404)),
    ("error 404", "unset", "GET", "/f/missing.txt", [], dict(status=404)),
    ("error 404", "append", "GET", "/f/missing.txt", [], dict(status=404)),
    ("error 403", "none", "GET", "/f/deny/x.txt", [], dict(status=403)),
    ("error 403", "add", "GET", "/f/deny/x.txt", [], dict(status=403)),
    ("error 405 (ACCESS Method)", "none", "DELETE", "/f/getonly/x.txt", [], dict(status=405)),
    ("error 405 (ACCESS Method)", "add", "DELETE", "/f/getonly/x.txt", [], dict(status=405)),
    ("error 405 with Allow (SSI)", "none", "PUT", "/s/page.shtml", [], dict(status=405, body="x", has=("allow",))),
    ("error 405 with Allow (SSI)", "add", "PUT", "/s/page.shtml", [], dict(status=405, body="x", has=("allow",))),
    ("response cache", "none", "GET", "/c/cached.html", [], dict(status=200, source="hc", prime=True)),
    ("response cache", "add", "GET", "/c/cached.html", [], dict(status=200, source="hc", prime=True)),
    ("response cache", "set", "GET", "/c/cached.html", [], dict(status=200, source="hc", prime=True)),
    ("response cache", "append", "GET", "/c/cached.html", [], dict(status=200, source="hc", prime=True)),
    ("response cache", "absent", "GET", "/c/cached.html", [], dict(status=200, source="hc", prime=True)),
    ("gzip", "none", "GET", "/f/page.html", [GZIP], dict(status=200, has=("content-encoding", "vary"))),
    ("gzip", "add", "GET", "/f/page.html", [GZIP], dict(status=200, has=("content-encoding", "vary"))),
    ("gzip", "set", "GET", "/f/page.html", [GZIP], dict(status=200, has=("content-encoding", "vary"))),
    ("gzip", "append", "GET", "/f/page.html", [GZIP], dict(status=200, has=("content-encoding", "vary"))),
    ("CGI", "none", "GET", "/cgi-bin/st.cgi", [], dict(status=202, has=("x-cgi",))),
    ("CGI", "add", "GET", "/cgi-bin/st.cgi", [], dict(status=202, has=("x-cgi",))),
    ("CGI", "set", "GET", "/cgi-bin/st.cgi", [], dict(status=202)),
    ("CGI", "unset", "GET", "/cgi-bin/st.cgi", [], dict(status=202)),
    ("CGI", "append", "GET", "/cgi-bin/st.cgi", [], dict(status=202)),
    ("CGI", "absent", "GET", "/cgi-bin/st.cgi", [], dict(status=202)),
    ("CGI", "expires", "GET", "/cgi-bin/exp/c.cgi", [], dict(status=200)),
    ("CGI local redirect", "none", "GET", "/cgi-bin/local.cgi", [], dict(status=200, has=("x-other",))),
    ("CGI local redirect", "add", "GET", "/cgi-bin/local.cgi", [], dict(status=200)),
    ("FastCGI", "none", "GET", "/fcgi/rec.fcgi?q", [], dict(status=200, mask=rb"pid=\d+ count=\d+ id=\d+")),
    ("FastCGI", "add", "GET", "/fcgi/rec.fcgi?q", [], dict(status=200, mask=rb"pid=\d+ count=\d+ id=\d+")),
    ("SCGI", "none", "GET", "/scgi/x", [], dict(status=200)),
    ("SCGI", "add", "GET", "/scgi/x", [], dict(status=200)),
    ("PHP (php-fpm)", "none", "GET", "/fpm/made.php", [], dict(status=201, needs="php", has=("x-made-by",))),
    ("PHP (php-fpm)", "add", "GET", "/fpm/made.php", [], dict(status=201, needs="php")),
    ("PHP (php-fpm)", "unset", "GET", "/fpm/made.php", [], dict(status=201, needs="php")),
    ("SSI", "none", "GET", "/s/page.shtml", [], dict(status=200)),
    ("SSI", "add", "GET", "/s/page.shtml", [], dict(status=200)),
    ("reverse proxy", "none", "GET", "/p/cacheable/x", [], dict(status=200, has=("etag",))),
    ("reverse proxy", "add", "GET", "/p/cacheable/x", [], dict(status=200)),
    ("reverse proxy", "set", "GET", "/p/chunked", [], dict(status=200)),
    ("reverse proxy", "unset", "GET", "/p/plain", [], dict(status=200)),
    ("reverse proxy", "absent", "GET", "/p/plain", [], dict(status=200)),
    ("reverse proxy 404", "add", "GET", "/p/missing", [], dict(status=404)),
    ("WebDAV PROPFIND", "none", "PROPFIND", "/d/", ["Depth: 1"], dict(status=207)),
    ("WebDAV PROPFIND", "none", "PROPFIND", "/d/many/", ["Depth: 1"], dict(status=207, members=5001)),
    ("WebDAV PROPFIND", "add", "PROPFIND", "/d/plain.txt", ["Depth: 0"],
     dict(status=207, effect_xfail="reply rules never reach a PROPFIND reply, on either protocol")),
    ("WebDAV PUT", "none", "PUT", "/w/new-{proto}.txt", [],
     dict(status=201, body=PUT_BODY, effect_xfail="a PUT reply gets every rule: FieldRegExp is not "
          "tested once the request packet is let go, on either protocol")),
    ("WebDAV PUT", "add", "PUT", "/w/add-{proto}.txt", [], dict(status=201, body=PUT_BODY, has=("location",))),
    ("OPTIONS", "none", "OPTIONS", "/", [], dict(status=200, has=("allow", "dav"))),
    ("OPTIONS", "add", "OPTIONS", "/", [], dict(status=200)),
    ("OPTIONS", "absent", "OPTIONS", "/", [], dict(status=200)),
]

passed = 0
for producer, rule, method, path, extra, want in ROWS:
    name = "%s / %s / %s %s" % (producer, rule, method, path)
    if want.get("needs") == "php" and PHP != "yes":
        skipped.append("SKIP %s: %s" % (name, PHP))
        continue
    headers = list(extra) + (["X-Rule: " + rule] if rule in ("add", "set", "unset", "append", "absent") else [])
    got, row_faults, effect_xfailed = {}, [], False
    for proto in PROTOCOLS:
        for _ in range(2 if want.get("prime") else 1):
            ans, err = fetch(proto, method, path, headers, want.get("body"), "source" in want)
        if err:
            row_faults.append(err)
            continue
        if "mask" in want:
            ans["body"] = re.sub(want["mask"], b"...", ans["body"])
        got[proto] = ans
        for n in want.get("has", ()):
            if not values(ans["fields"], n):
                row_faults.append("%s: no %s field" % (proto, n))
        if "members" in want and ans["body"].count(b"<D:response>") != want["members"]:
            row_faults.append("%s: %d members in the document, want %d" % (proto, ans["body"].count(b"<D:response>"), want["members"]))
        if ans["status_line"].split()[1:2] != [str(want["status"])]:
            row_faults.append("%s: %r, want %d" % (proto, ans["status_line"], want["status"]))
        if "source" in want and (ans["source"] == "hc") != (want["source"] == "hc"):
            row_faults.append("%s: answered from %r, want %r" % (proto, ans["source"], want["source"]))
        effect = rule_effect(rule if want.get("effect", True) else "none", ans)
        if want.get("effect_xfail"):
            if effect:
                if not effect_xfailed:
                    xfails.append("XFAIL %s: %s: %s" % (name, want["effect_xfail"], "; ".join(effect)))
                effect_xfailed = True
        else:
            row_faults += ["%s: %s" % (proto, e) for e in effect]
    for one, two in PAIRS:
        if one in got and two in got:
            row_faults += ["%s/%s: %s" % (one, two, d) for d in differences(got[one], got[two])]
    if row_faults:
        faults.append("%s:\n    %s\n    h1 fields: %r" % (name, "\n    ".join(row_faults), got.get("h1", {}).get("fields")))
    elif want.get("effect_xfail") and not effect_xfailed:
        faults.append("%s: marked as a known fault of the rules (%s), but the rule works now: "
                      "remove the mark" % (name, want["effect_xfail"]))
    else:
        passed += 1

for line in skipped + xfails + faults:
    print(line)
print("%d rows agree on both protocols, %d skipped, %d with a known fault of the rules, %d faulty" %
      (passed, len(skipped), len(xfails), len(faults)))
sys.exit(1 if faults else 0)
