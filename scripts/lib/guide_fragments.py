#!/usr/bin/env python3
"""The configuration fragments of the operator's guide (docs/guide.md): every ```orvane block, with
the heading it stands under. The guide's e2e test compiles each of them, and the HTTP benchmarks
boot the one under "Running it fast" as their recommended configuration, so what the guide
recommends is what is measured.

As a command:
  guide_fragments.py split GUIDE PREFIX   writes the fragments to PREFIX.1, PREFIX.2, ...
  guide_fragments.py fast GUIDE           prints the recommended configuration, "KIND Keyword = value"
                                          a line
Either exits 1 when the guide has no fragment, a block is not closed, or (fast) the recommended
configuration is not one block of whole sections.
"""

import re
import sys


def fragments(path):
    """[(heading, text)] of the guide's ```orvane blocks in order; heading is the text of the last
    Markdown heading above the block. Lines inside other fenced blocks are no headings (a shell
    comment there starts with "#" too)."""
    out, heading, fence, cur = [], "", False, None
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for line in lines:
        mark = line.strip()
        if cur is not None:
            if mark == "```":
                out.append((heading, "\n".join(cur) + "\n"))
                cur = None
            else:
                cur.append(line)
        elif mark.startswith("```"):
            if mark == "```orvane" and not fence:
                cur = []
            else:
                fence = not fence
        elif not fence and line.startswith("#"):
            heading = line.lstrip("#").strip()
    if cur is not None:
        raise ValueError(f"{path}: an ```orvane block is not closed")
    if not out:
        raise ValueError(f"{path}: no ```orvane block")
    return out


# A keyword and its value as written: a quoted string (a backslash takes the next character) or a
# bare word running to the next blank or comma.
_KEY = re.compile(r'([A-Za-z_][A-Za-z0-9_]*)\s*=\s*("(?:\\.|[^"\\])*"|[^,\s]+)')


def section_keys(text):
    """{section kind: [(keyword, value as written)]} of a fragment that holds one subsection per
    section (as the guide's whole configurations do); comments are dropped. A section with two
    subsections, or keywords before the first section, is refused: which record a key belongs to
    would be a guess."""
    keys, kind, names = {}, None, {}
    for line in text.split("\n"):
        if line.startswith("#"):
            continue
        body = line[:1] + line[1:].split("#", 1)[0]
        if body.startswith("*"):
            kind = body[1:].split()[0].upper()
            keys.setdefault(kind, [])
            continue
        if not body.strip():
            continue
        if kind is None:
            raise ValueError(f"keywords before the first section: {line.strip()}")
        if not body[0].isspace():
            name = body.split()[0]
            if names.setdefault(kind, name) != name:
                raise ValueError(f"section {kind} has two subsections ({names[kind]}, {name})")
            body = body[len(name):]
        keys[kind] += _KEY.findall(body)
    return keys


FAST_HEADING = "Running it fast"


def fast_keys(path):
    """section_keys() of the guide's one block under "Running it fast"."""
    blocks = [text for heading, text in fragments(path) if heading == FAST_HEADING]
    if len(blocks) != 1:
        raise ValueError(f'{path}: {len(blocks)} ```orvane blocks under "{FAST_HEADING}", not one')
    return section_keys(blocks[0])


def main(argv):
    usage = {"split": 4, "fast": 3}
    if len(argv) < 2 or usage.get(argv[1]) != len(argv):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        if argv[1] == "fast":
            for kind, keys in fast_keys(argv[2]).items():
                for k, v in keys:
                    print(f"{kind} {k} = {v}")
            return 0
        found = fragments(argv[2])
    except (OSError, ValueError) as e:
        print(f"guide_fragments: {e}", file=sys.stderr)
        return 1
    for n, (_, text) in enumerate(found, 1):
        with open(f"{argv[3]}.{n}", "w", encoding="utf-8") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
