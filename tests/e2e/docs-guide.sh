#!/usr/bin/env bash
# Every configuration fragment of the operator's guide compiles: each ```orvane block of
# docs/guide.md, completed with the sections of the first block (a whole configuration) of the
# kinds it does not define itself, goes through gramc, which must report success. The files the fragments
# name (certificates, user files) are made first, so gramc's own checks of them run too.
TEST_NAME="operator's guide fragments compile"
source "${OV_SOURCE_DIR:?}/tests/e2e/lib/gramc_env.bash"
GUIDE="$OV_SOURCE_DIR/docs/guide.md"
[ -r "$GUIDE" ] || fail "no guide at $GUIDE"
command -v openssl > /dev/null || { echo "SKIP: openssl is not installed"; exit 77; }
export NODENAME=${NODENAME:-$(hostname | cut -d. -f1)}

# Fragments, one file each: frag.1, frag.2, ...
FRAGMENTS="$OV_SOURCE_DIR/scripts/lib/guide_fragments.py"
python3 "$FRAGMENTS" split "$GUIDE" "$T/frag" || fail "cannot split the guide into fragments"
count=$(ls "$T"/frag.* | wc -l)
for kind in DOMAIN NODE KIV_THREAD; do
  grep -q "^\*$kind\b" "$T/frag.1" || fail "the first fragment, a whole configuration, has no $kind"
done
[ "$count" -ge 10 ] || fail "the guide has $count fragments; every task has at least one"
# The benchmarks boot the recommended configuration as their second Orvane row: it must stay one
# block of whole NODE and KIV_THREAD sections they can read.
fast=$(python3 "$FRAGMENTS" fast "$GUIDE") || fail "the benchmarks cannot read the guide's recommended configuration"
for kind in NODE KIV_THREAD; do
  grep -q "^$kind " <<< "$fast" || fail "the guide's recommended configuration has no $kind keywords:
$fast"
done

# scripts/run's sample is a recommended configuration too: every key the guide recommends for
# speed stands in it with the guide's value. The keys that lay out a node (names, paths, ports,
# shared-memory key, handler count, idle time-out) are the sample's own.
sample_differs=$(python3 - "$OV_SOURCE_DIR/scripts/lib" "$GUIDE" "$OV_SOURCE_DIR/examples/orvane.m" <<'PY'
import sys
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, sys.argv[1])
import guide_fragments
own = {"nodename", "orvanedir", "docroot", "pathdir", "shmkey", "kiv", "listen", "keepalivetimeout"}
fast = guide_fragments.fast_keys(sys.argv[2])
# Only the sections the recommendation names: the sample's others hold several subsections.
text, keep = [], False
for line in open(sys.argv[3], encoding="utf-8"):
    if line.startswith("*"):
        keep = line[1:].split()[0].upper() in fast
    if keep:
        text.append(line)
sample = {kind: {k.lower(): v for k, v in keys} for kind, keys in guide_fragments.section_keys("".join(text)).items()}
for kind, keys in fast.items():
    for k, v in keys:
        if k.lower() not in own and sample.get(kind, {}).get(k.lower()) != v:
            print(f"{kind} {k} = {v} (the sample has {sample.get(kind, {}).get(k.lower(), 'none')})")
PY
) || fail "cannot compare the sample configuration with the guide's recommended one"
[ -z "$sample_differs" ] || fail "examples/orvane.m lacks keys of the guide's recommended configuration:
$sample_differs"

# The files the fragments name.
source "$OV_SOURCE_DIR/tests/e2e/lib/guide_files.bash"
guide_files

for ((i = 1; i <= count; i++)); do
  f=$T/frag.$i
  guide_complete "$i" "$T/config/guide$i.m"
  out=$(cd "$T/config" && "$GRAMC" -i "guide$i.m" -o "guide$i.out" 2>&1)
  rc=$?
  case "$out" in
    *"Successfully created the configuration file"*) ;;
    *) fail "fragment $i of the guide does not compile (status $rc):
$(cat "$f")
gramc said:
$out" ;;
  esac
done
echo "docs-guide: $count fragments compiled"
