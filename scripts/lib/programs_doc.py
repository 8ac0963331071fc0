#!/usr/bin/env python3
"""Writes or checks docs/programs.md: every program an installation holds, with its options as
the program's own help text gives them (each help text is the program's option table), so that
the document cannot drift from what `PROGRAM -h` prints.

Usage: programs_doc.py --write DOC BUILD | --check DOC BUILD
BUILD is a built tree; --check exits 1 and shows the difference when DOC is not what --write
would write.
"""
import difflib
import os
import re
import subprocess
import sys
import tempfile
import textwrap

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# One row per program: name, where the build tree has it, the arguments that print its help,
# and what it is for. The order is the order of the document.
PROGRAMS = [
    ("gramc", "admin/cfl/gramc", ["-h"],
     "Compiles the configuration source (default `orvane.m` in `$ORVANEDIR/config`) into the "
     "compiled file the node reads (`ovconfig`). **It ends with 16 when it wrote the file** and "
     "with another status when it did not, so `gramc -i orvane.m && stenk` never boots: write "
     "`gramc -i orvane.m; [ $? -eq 16 ] && stenk`, or `stenk -i`, which compiles first and boots "
     "only after a successful compile."),
    ("stenk", "admin/boot/stenk", ["-h"],
     "Boots the node of this machine (the NODE whose `NodeName` is the short host name): the "
     "manager, the listener, the handlers, then the server processes; against a running node "
     "`-s`, `-S`, `-g` and `-A` add server processes. Exit status 0: booted; 1: the boot failed "
     "(what was started is stopped); 2: the node runs, but its listener (with `ReusePortFlag`, "
     "its handlers, for the client ports) could not bind one of its addresses, named on a "
     "`[BOOT-00036]` line with the process and the error (it tries again every 10 seconds: free "
     "the port, or stop the node with `halst -z`)."),
    ("halst", "admin/down/halst", ["-h"],
     "Stops the node, or some of its server processes. Without options it asks "
     "\"Do you really want to shut down Orvane? (y : n): \"; `-z` never asks (scripts and service "
     "managers). `-G seconds` lets running requests finish for up to that time: kept connections "
     "close after their current reply (HTTP/2: after GOAWAY and the streams it names), WebSockets, "
     "tunnels and downloads keep the whole time, and the node ends as soon as nothing is in "
     "flight. Exit status 1 "
     "when nothing was attempted (options, configuration, cancelled), else 0."),
    ("dalv", "admin/admin/dalv", ["-h"],
     "The monitor console: a shell on the running node that runs only the commands that look at "
     "it (`stat`, `config`, `cliinfo`, `svrinfo`, ...) and refuses those that would change or stop "
     "anything; `-C \"cmd; cmd\"` runs commands and ends. See the guide's chapter \"The console\" "
     "for the statistics an operator watches."),
    ("korad", "admin/admin/korad", ["-h"],
     "The administration console: the shell and options of `dalv` with every command, also those "
     "that change or stop the node (`boot`, `down`, `suspend`, `resume`, `set`, `discon`, "
     "`clilisten`, `cacherefresh`, `ll`, ...)."),
    ("ungramc", "admin/ungramc/ungramc", ["-h"],
     "Gives back the source of a compiled file (`-i ovconfig -o text`), lists the compiler's "
     "backups (`-l`, in `config/.ORVANE`) and extracts one (`-n ver`)."),
    ("tralp", "admin/tralp/tralp", ["-h"],
     "Writes one user's entry in a Basic or Digest password file (see [tools.md](tools.md))."),
    ("fassd", "admin/fassd/fassd", [],
     "Stores the pass phrase of an encrypted private key for `PassPhraseDialog file:` (see "
     "[tools.md](tools.md))."),
    ("gaund", "admin/gaund/gaund", ["-h"],
     "Writes the service table source of every user application server of the node into "
     "`$ORVANEDIR/svct/`."),
    ("brelk", "admin/brelk/brelk", [],
     "Builds a user application server against `$ORVANEDIR/lib` and `$ORVANEDIR/usrinc` (see "
     "[tools.md](tools.md))."),
    ("fenrod", "admin/rac/fenrod", ["-h"],
     "The remote administration daemon on `RacPort`: boots, stops and compiles for the other nodes "
     "of the domain."),
    ("peltra", "admin/peltra/peltra", ["-h"],
     "The web administration back end, run by `fenrod` with `-r` (web administration) or `-x` "
     "(web manager, implies `-r`); the help names it after the console, whose options it "
     "shares."),
]

# Where each program reads its command line: every option it accepts must be in its help. The
# letters are taken from the getopt option string, or, for a parser of its own, from the letters
# it compares.
PARSERS = {
    "gramc": "admin/cfl/cfl_main.cpp",
    "stenk": "admin/boot/stenk_opts.cpp",
    "halst": "admin/down/halst_opts.cpp",
    "dalv": "admin/admin/adm_main.cpp",
    "korad": "admin/admin/adm_main.cpp",
    "ungramc": "admin/ungramc/ungramc_main.cpp",
    "tralp": "admin/tralp/tralp_args.cpp",
    "fassd": "admin/fassd/fassd.c",
    "gaund": "admin/gaund/gaund_main.cpp",
    "brelk": "admin/brelk/brelk_main.c",
    "fenrod": "admin/rac/rac_main.cpp",
    "peltra": "admin/peltra/pel_main.cpp",
}

# The node's own programs take only what stenk and the manager pass them.
NODE_PROGRAMS = ("mox", "pyl", "kiv", "cravel", "tefa", "vold")

HEAD = """# Programs and their options

<!-- Written by scripts/lib/programs_doc.py from each program's own help text; do not edit.
     After changing a help text, run `cmake --build build/debug --target programs-doc` and
     commit the result. -->

Every program is in `$ORVANEDIR/bin` (`cmake --install` puts them there, `scripts/run` links
them into its run directory). The tools read `ORVANEDIR` from the environment and the compiled
configuration `$ORVANEDIR/config/ovconfig` (`ORVANE_CONFIG` or `-f` names another). The node's
own programs ({node}) are started by `stenk` and restarted by the manager with the options they
need; they are not run by hand. Each block below is what the program's help prints.
"""


def help_text(build, rel, args):
    path = os.path.join(build, rel)
    if not os.access(path, os.X_OK):
        sys.exit(f"programs_doc: {path} is not built")
    with tempfile.TemporaryDirectory() as d:
        # An empty installation: the help never depends on a configuration.
        env = {"PATH": "/usr/bin:/bin", "ORVANEDIR": d, "ASAN_OPTIONS": "detect_leaks=0"}
        r = subprocess.run([path] + args, stdin=subprocess.DEVNULL, capture_output=True, env=env,
                           timeout=30, text=True, errors="replace")
    lines = [l.rstrip() for l in (r.stdout + r.stderr).splitlines()]
    # Some tools name the option they refuse before their usage.
    while lines and not lines[0].lower().startswith("usage"):
        lines.pop(0)
    if not lines:
        sys.exit(f"programs_doc: {rel} printed no usage text")
    return "\n".join(lines).replace("\t", "        ")


def accepted_options(source):
    """The option letters the parser in source accepts, each with whether it takes an argument."""
    with open(source, encoding="utf-8") as f:
        text = f.read()
    m = re.search(r'getopt\(argc, argv, "([^"]*)"\)', text)
    if m:
        spec = m.group(1).lstrip("+:")
        return {c: spec[i + 1:i + 2] == ":" for i, c in enumerate(spec) if c != ":"}
    letters = re.findall(r"case '(\w)':", text) + re.findall(r"opt\[1\] [!=]= '(\w)'", text)
    letters += re.findall(r'strcmp\(argv\[1\], "-(\w)"\)', text)
    if not letters:
        sys.exit(f"programs_doc: no options found in {source}")
    return {c: False for c in letters}


def missing_options(name, help_):
    """The options the program accepts that its help does not name."""
    source = os.path.join(SOURCE, PARSERS[name])
    missing = []
    for letter, takes_arg in sorted(accepted_options(source).items()):
        # "-x" as a word; an option with an argument may be shown with it attached ("-32").
        tail = "" if takes_arg else r"(?!\w)"
        if not re.search(r"(?<![\w-])-" + re.escape(letter) + tail, help_):
            missing.append("-" + letter)
    return missing


def document(build):
    head = HEAD.format(node=", ".join(f"`{p}`" for p in NODE_PROGRAMS))
    out = ["\n\n".join(textwrap.fill(p, 100) if not p.startswith(("#", "<!--")) else p for p in head.strip().split("\n\n")) + "\n"]
    undocumented = []
    for name, rel, args, about in PROGRAMS:
        help_ = help_text(build, rel, args)
        undocumented += [f"{name} {o}" for o in missing_options(name, help_)]
        out.append(f"## {name}\n\n{textwrap.fill(about, 100)}\n\n```text\n{help_}\n```\n")
    if undocumented:
        sys.exit("programs_doc: options accepted but missing from the help: " + ", ".join(undocumented))
    return "\n".join(out)


def main(argv):
    if len(argv) != 4 or argv[1] not in ("--write", "--check"):
        sys.exit(__doc__)
    doc, build = argv[2], argv[3]
    text = document(build)
    if argv[1] == "--write":
        with open(doc, "w", encoding="utf-8") as f:
            f.write(text)
        return 0
    with open(doc, encoding="utf-8") as f:
        have = f.read()
    if have == text:
        return 0
    sys.stdout.writelines(difflib.unified_diff(have.splitlines(True), text.splitlines(True), doc, "help texts"))
    print(f"\n{doc} differs from the programs' help texts: run the programs-doc target and commit it")
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
