#!/usr/bin/env python3
"""Writes cmake/hot_text.ld: the code a working agent runs, laid out together
at the front of the static binary's text.

The kernel maps a file-backed page together with its neighbours, 64 KiB at a
time, when one of them is first touched. The code the agent runs (start-up,
the TLS handshake, splitting, encoding, signing, sending) is scattered over
the whole text of the static binary, OpenSSL's included, so in the default
layout nearly all of the text ends up resident. Gathered in one run at the
front, it takes a fraction of that.

How the list is made: the agent (a static build, linked with its map beside
it: <binary>.map) runs under callgrind, once with empty input and once
shipping lines over TLS to bench/prompt_endpoint.py; every function that ran
is looked up in the link map, and the input section that holds it is named in
the script. Sections from archives are named by member (libcrypto has no
section per function), sections of the link-time optimised code by their
function section name. A large section of which little runs (pugixml's,
whose only code run is its static initialiser) is left where it is: its few
pages cost less than moving all of it.

The text is laid out in four groups (see main) so that an agent with empty
input touches few pages, and the code of start-up and of a new connection
can be given back once it has run (base/resident.hpp). The read-only data
that runs read (valgrind's lackey) is gathered the same way, in
.rodata.hot.

Names that match nothing (another architecture's assembler objects, a
function that was renamed) are ignored by the linker, so a stale list costs
memory, never a failed build. Run again after large changes:

  tools/hot_text.py build/bench/quarlen-logs-agent > cmake/hot_text.ld

and once more on the binary linked with it, keeping its read-only data:

  cp cmake/hot_text.ld /tmp/hot_text.ld
  tools/hot_text.py --previous /tmp/hot_text.ld build/bench/quarlen-logs-agent > cmake/hot_text.ld
"""

import argparse
import bisect
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "bench"))

# A section larger than this is moved only when at least MIN_DENSITY of it runs.
LARGE = 32 * 1024
MIN_DENSITY = 0.10
# Seconds into the profiled run of lines after which what runs counts as the
# steady part: the connection is open, the first uploads are done.
STEADY_AFTER = 6.0

# Start-up code that runs natively but that callgrind does not name: the
# entry point, and the C library's look-up of the vDSO's clock functions
# (valgrind gives the program no vDSO).
NATIVE_ONLY = ["_start", "frame_dummy", "_dl_lookup_symbol_x", "_dl_new_object", "_dl_add_to_namespace_list",
               "_dl_setup_hash"]

# Code that runs natively in the steady part but not under callgrind, whose
# timing differs: the pacer's sleep, and the cold halves of the handlers of
# a read that had to wait for the socket. Patterns of mangled names.
NATIVE_STEADY = [r"StopDeadline8SleepFor", r"reactive_wait_opIZN3net9transport9TlsStream4Wait"]

# Large sections that run at start-up only but for so little of their size
# that they stay in place by the rule above, and sit in pages of their own
# either way: moved whole into the start-up code, whose pages are given
# back (pugixml's, whose static initialiser is all of it that runs).
STARTUP_WHOLE = [r"libpugixml\.a\(pugixml\.cpp\.o\)$"]

# The C library picks one of several builds of each string function for the
# processor at start-up, and valgrind's processor is not the real one: a
# member such as memmove-avx-unaligned-erms.o brings all of memmove-*.o.
VARIANT = re.compile(r"^([a-z0-9_]+)-.*(sse|avx|evex|erms|rtm|vec).*\.o$")


def profile(binary, out_dir):
    """Runs the agent under callgrind; returns the mangled names of the
    functions that ran, as (idle, steady, all): with empty input, in the
    steady part of a run of lines (after its connection and first uploads),
    and in any run."""
    import e2e_bench as eb  # the benchmark's endpoint and line generator

    ran = {"idle": set(), "start": set(), "steady": set()}
    runs = [("idle", eb.IdleGenerator(1.0), None), ("lines", eb.Generator(5000, 12), STEADY_AFTER)]
    for label, gen, split in runs:
        out = os.path.join(out_dir, "callgrind.%s" % label)
        with eb.Prompt() as ep:
            env = eb.standin.AgentEnv(ep.url, ca_bundle=ep.cert, env_name="bench", image="bench:1")
            try:
                cmd = ["valgrind", "--tool=callgrind", "--demangle=no", "--callgrind-out-file=" + out, binary]
                p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, env=env.env)
                timer = None
                if split is not None:
                    # What ran so far (start-up, the handshake, the first
                    # uploads) goes to a dump of its own; the final one then
                    # holds the steady part alone.
                    timer = threading.Timer(split, subprocess.run, args=(["callgrind_control", "-d", str(p.pid)],),
                                            kwargs={"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL})
                    timer.start()
                gen.run(p.stdin)
                if timer is not None:
                    timer.join()
                if p.wait() != 0:
                    sys.exit("the agent under callgrind failed (%s run)" % label)
                ep.finish()
            finally:
                env.close()
        for path in glob.glob(out + "*"):
            part = "idle" if label == "idle" else ("steady" if path == out else "start")
            with open(path) as f:
                for line in f:
                    m = re.match(r"c?fn=\(\d+\)(?: (.*))?$", line.rstrip("\n"))
                    if m and m.group(1):
                        ran[part].add(m.group(1).strip())
    if not ran["steady"] or not ran["start"]:
        sys.exit("callgrind_control did not split the run of lines")
    return ran["idle"], ran["steady"], ran["idle"] | ran["start"] | ran["steady"]


def data_profile(binary):
    """Runs the agent under lackey, once with empty input and once shipping
    a few lines; returns, for each, the set of 64-byte lines of the
    binary's read-only data that were read, as offsets in the binary."""
    import e2e_bench as eb

    start = symbols(binary)["_start"]
    lo, hi = readonly_data_range(binary)
    result = []
    for gen in (eb.IdleGenerator(1.0), eb.Generator(300, 8)):
        touched = set()
        with eb.Prompt() as ep:
            env = eb.standin.AgentEnv(ep.url, ca_bundle=ep.cert, env_name="bench", image="bench:1")
            try:
                r, w = os.pipe()
                cmd = ["valgrind", "--tool=lackey", "--trace-mem=yes", "--log-fd=%d" % w, binary]
                p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, env=env.env, pass_fds=(w,))
                os.close(w)

                def read_trace():
                    base = None
                    with os.fdopen(r, "rb") as f:
                        for line in f:
                            if base is None:
                                # The first instruction the client runs is its entry point.
                                if line.startswith(b"I "):
                                    base = int(line[3:line.index(b",")], 16) - start
                                continue
                            if line[:2] in (b" L", b" M"):
                                a = int(line[3:line.index(b",")], 16) - base
                                if lo <= a < hi:
                                    touched.add(a & ~63)

                t = threading.Thread(target=read_trace)
                t.start()
                gen.run(p.stdin)
                if p.wait() != 0:
                    sys.exit("the agent under lackey failed")
                t.join()
                ep.finish()
            finally:
                env.close()
        result.append(touched)
    return result


def readonly_data_range(binary):
    """The addresses of the binary's .rodata.hot and .rodata output sections."""
    out = subprocess.run(["readelf", "-SW", binary], capture_output=True, text=True, check=True).stdout
    spans = []
    for line in out.splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+\.rodata(\.hot)?\s+\S+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)", line)
        if m:
            spans.append((int(m.group(2), 16), int(m.group(2), 16) + int(m.group(3), 16)))
    if not spans:
        sys.exit("no .rodata in " + binary)
    return min(a for a, _ in spans), max(b for _, b in spans)


def data_sections(map_path):
    """(address, size, section name, file) of every input section placed in
    the .rodata and .rodata.hot output sections."""
    secs = []
    with open(map_path) as f:
        lines = f.read().splitlines()
    inside = False
    for i, line in enumerate(lines):
        if re.match(r"^\.\S", line):
            inside = re.match(r"^\.rodata(\.hot)?\b", line) is not None
            continue
        if not inside:
            continue
        m = re.match(r"^ (\.rodata\S*)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(.*)$", line)
        if m:
            secs.append((int(m.group(2), 16), int(m.group(3), 16), m.group(1), m.group(4)))
            continue
        m = re.match(r"^ (\.rodata\S*)$", line)
        n = re.match(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(.*)$", lines[i + 1]) if m and i + 1 < len(lines) else None
        if n:
            secs.append((int(n.group(1), 16), int(n.group(2), 16), m.group(1), n.group(3)))
    return sorted(s for s in secs if s[1] > 0)


def data_pattern(section, path):
    """The linker script's name for one input section of read-only data, or None."""
    m = re.match(r"^(.*\.a)\((.*)\)$", path)
    if m:
        return "*%s:%s(%s)" % (os.path.basename(m.group(1)), m.group(2), section)
    if ".ltrans" in path:
        # A variable's own section is named after it; the pools of strings
        # and constants are not, and are taken from every partition.
        if re.match(r"^\.rodata(\.(str|cst)\S*)?$", section):
            return "*.ltrans.o(%s)" % section
        return "*(%s)" % section
    return None


def symbols(binary):
    """Mangled name -> address of every function in the binary."""
    out = subprocess.run(["nm", "--defined-only", binary], capture_output=True, text=True, check=True).stdout
    syms = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "tTwWi":  # i: an ifunc's resolver
            syms.setdefault(parts[2], int(parts[0], 16))
    return syms


def input_sections(map_path):
    """(address, size, section name, file) of every input section placed in
    an output section whose name starts with .text."""
    secs = []
    with open(map_path) as f:
        lines = f.read().splitlines()
    in_text = False
    i = 0
    while i < len(lines):
        line = lines[i]
        if re.match(r"^\.\S", line):
            in_text = line.startswith(".text")
        if in_text:
            m = re.match(r"^ (\.text\S*)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(.*)$", line)
            if m:
                secs.append((int(m.group(2), 16), int(m.group(3), 16), m.group(1), m.group(4)))
            else:
                m = re.match(r"^ (\.text\S*)$", line)
                n = re.match(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(.*)$", lines[i + 1]) if m and i + 1 < len(lines) else None
                if n:
                    secs.append((int(n.group(1), 16), int(n.group(2), 16), m.group(1), n.group(3)))
                    i += 1
        i += 1
    return sorted(s for s in secs if s[1] > 0)


def pattern(section, path):
    """The linker script's name for one input section, or None when it has no stable name."""
    m = re.match(r"^(.*\.a)\((.*)\)$", path)
    if m:
        archive, member = os.path.basename(m.group(1)), m.group(2)
        v = VARIANT.match(member) if archive == "libc.a" else None
        if v:
            return "*libc.a:%s-*.o(.text .text.*)" % v.group(1)
        return "*%s:%s(%s)" % (archive, member, section)
    if re.search(r"/crt\w*\.o$|/rcrt1\.o$", path):
        return "*%s(%s)" % (os.path.basename(path), section)  # the C run time's start files
    if ".ltrans" in path:
        # Link-time optimised code: only a section of its own is stable, and
        # the numbers of its clones (.lto_priv.0, .constprop.1) are not.
        if not section.startswith(".text."):
            return None
        name = re.sub(r"\.(lto_priv|constprop|isra|part|cold)\b.*$", "", section)
        return "*(%s %s.*)" % (name, name) if name != section else "*(%s)" % section
    return None


IDLE_DATA_MARK = "/* read with empty input too: */"


def write_data_script(binary, map_path, names, previous):
    """The read-only data that start-up, a handshake and the steady run read,
    gathered at the front of it: the kernel maps it 64 KiB at a time too,
    and the few tables and strings read were spread over nearly all of it.
    Those read with empty input come last, together. In a segment of its
    own start (MAXPAGESIZE): never in the executable one.

    Identical strings and constants are merged within an output section, so
    which part's copy a read lands on depends on the layout: run this again
    on a binary linked with the script it wrote, with --previous naming
    that script, until the list stops growing (twice is usually enough)."""
    cache = names + ".data" if names else None
    if cache and os.path.exists(cache):
        with open(cache) as f:
            idle, lines = (set(v) for v in json.load(f))
    else:
        idle, lines = data_profile(binary)
        if cache:
            with open(cache, "w") as f:
                json.dump([sorted(idle), sorted(lines)], f)
    secs = data_sections(map_path)
    starts = [s[0] for s in secs]
    where = {}
    for label, touched in (("idle", idle), ("lines", lines)):
        for a in touched:
            for probe in (a, a + 63):
                k = bisect.bisect_right(starts, probe) - 1
                if k >= 0 and secs[k][0] <= probe < secs[k][0] + secs[k][1]:
                    pat = data_pattern(secs[k][2], secs[k][3])
                    if pat is not None:
                        where.setdefault(pat, set()).add(label)
    if previous:
        # The parts an earlier script named stay, in the group they were in.
        with open(previous) as f:
            text = f.read()
        if ".rodata.hot" in text:
            body = text[text.index(".rodata.hot"):].split("{", 1)[1].split("}", 1)[0]
            busy_part, _, idle_part = body.partition(IDLE_DATA_MARK)
            for label, part in (("lines", busy_part), ("idle", idle_part)):
                for line in part.splitlines():
                    line = line.strip()
                    if line.startswith("*"):
                        where.setdefault(line, set()).add(label)
    busy = sorted(p for p, w in where.items() if "idle" not in w)
    idle_too = sorted(p for p, w in where.items() if "idle" in w)
    print("SECTIONS")
    print("{")
    print("  .rodata.hot ALIGN(CONSTANT(MAXPAGESIZE)) :")
    print("  {")
    for line in busy:
        print("    " + line)
    print("    " + IDLE_DATA_MARK)
    for line in idle_too:
        print("    " + line)
    print("  }")
    print("}")
    print("INSERT BEFORE .rodata;")
    print("read-only data: %d input sections read shipping lines only, %d with empty input too" % (
        len(busy), len(idle_too)), file=sys.stderr)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("binary", help="a static agent linked with its map beside it (<binary>.map)")
    ap.add_argument("--map", help="the link map (default <binary>.map)")
    ap.add_argument("--previous", help="a script this one wrote before, for a binary linked with it: the "
                    "read-only data it names stays (see write_data_script)")
    ap.add_argument("--names", help="a file keeping the profile's function names: read when it exists "
                    "(no profiling), else written")
    args = ap.parse_args()
    if shutil.which("valgrind") is None:
        sys.exit("valgrind is needed (apt-get install valgrind)")
    binary = os.path.abspath(args.binary)
    map_path = args.map or binary + ".map"

    if args.names and os.path.exists(args.names):
        with open(args.names) as f:
            idle, steady, ran = (set(v) for v in json.load(f))
    else:
        with tempfile.TemporaryDirectory(prefix="qla-hot-") as tmp:
            idle, steady, ran = profile(binary, tmp)
        if args.names:
            with open(args.names, "w") as f:
                json.dump([sorted(idle), sorted(steady), sorted(ran)], f)
    idle |= set(NATIVE_ONLY)
    ran |= set(NATIVE_ONLY)
    syms = symbols(binary)
    native = {n for n in syms if any(re.search(p, n) for p in NATIVE_STEADY)}
    steady |= native
    ran |= native
    secs = input_sections(map_path)
    starts = [s[0] for s in secs]

    used = {}  # section index -> bytes of functions that ran
    kinds = {}  # section index -> {"idle", "steady"}: where its functions ran
    sizes = sorted(syms.values())
    for name in ran:
        addr = syms.get(name)
        if addr is None:
            continue
        k = bisect.bisect_right(starts, addr) - 1
        if k < 0 or not secs[k][0] <= addr < secs[k][0] + secs[k][1]:
            continue
        nxt = sizes[bisect.bisect_right(sizes, addr)] if bisect.bisect_right(sizes, addr) < len(sizes) else addr
        used[k] = used.get(k, 0) + max(1, min(nxt, secs[k][0] + secs[k][1]) - addr)
        kinds.setdefault(k, set()).update(w for w, names in (("idle", idle), ("steady", steady)) if name in names)

    # Four groups, in this order: code of the steady run alone (TLS records,
    # hashing, the batch's encoding), code of both the steady run and
    # start-up (the allocator, string functions), code of start-up alone
    # (settings, credentials, threads), and code that ran once a connection
    # was made and never again in the steady run (the handshake, certificate
    # checks, the first calls). An agent with empty input touches the second
    # and third alone, one that ships lines the first two; the last two are
    # given back: the third once the agent reads its input, both once a
    # thread's first batch is delivered (base/resident.hpp).
    groups = {(True, False): [], (True, True): [], (False, True): [], (False, False): []}
    moved, left = {}, 0
    where = {}
    for k in sorted(used):
        addr, size, section, path = secs[k]
        pat = pattern(section, path)
        whole = any(re.search(p, path) for p in STARTUP_WHOLE)
        if pat is None or (size > LARGE and used[k] < MIN_DENSITY * size and not whole):
            left += size
            continue
        w = where.setdefault(pat, set())
        w.update(kinds.get(k, set()))
        moved[pat] = moved.get(pat, 0) + size
    for pat, w in where.items():
        groups[("steady" in w, "idle" in w)].append(pat)
    total = sum(moved.values())
    startup = sum(moved[p] for key in ((False, True), (False, False)) for p in groups[key])
    print("/* The code a working agent runs, laid out together at the front of the")
    print("   text; made by tools/hot_text.py (see there), %d KiB in %d input sections," % (total // 1024, len(where)))
    print("   of which %d KiB between qla_startup_text_begin and qla_startup_text_end" % (startup // 1024))
    print("   runs at start-up (up to qla_connection_text_begin) or for a new connection")
    print("   only. Names that match nothing are ignored. */")
    print("SECTIONS")
    print("{")
    print("  .text.hot :")
    print("  {")
    for key in ((True, False), (True, True)):
        for line in sorted(groups[key]):
            print("    " + line)
    print("    PROVIDE(qla_startup_text_begin = .);")
    for line in sorted(groups[(False, True)]):
        print("    " + line)
    print("    PROVIDE(qla_connection_text_begin = .);")
    for line in sorted(groups[(False, False)]):
        print("    " + line)
    print("    PROVIDE(qla_startup_text_end = .);")
    print("  }")
    print("}")
    print("INSERT BEFORE .text;")
    write_data_script(binary, map_path, args.names, args.previous)
    print("moved %d KiB in %d sections (%d KiB of start-up code); left %d KiB of sparse sections in place" % (
        total // 1024, len(where), startup // 1024, left // 1024), file=sys.stderr)
    for key, label in (((True, False), "steady only"), ((True, True), "steady and idle"),
                       ((False, True), "idle only"), ((False, False), "new connection only")):
        print("  %s: %d KiB" % (label, sum(moved[p] for p in groups[key]) // 1024), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
