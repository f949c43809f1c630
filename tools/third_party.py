#!/usr/bin/env python3
"""Names every Debian package linked into the static programs of a build, and
writes the notices and the SBOMs that the packages and the image ship.

What a program holds is read from the link, never from a list:
  archives   every member the linker took, from the link map beside the
             program (<program>.map, cmake/static.cmake writes it), and the
             start-up objects it loaded;
  headers    every header that the project's objects in the link were
             compiled from (`ninja -t deps` of the build), for the
             header-only libraries (Boost, nlohmann-json) whose code is
             compiled into the project's own objects.
Each file outside the source and build folders is resolved to the Debian
package that owns it (`dpkg -S`, `dpkg-query`: exact version and source).
Each package must be named by a component paragraph of packaging/copyright
(its X-Debian-Packages field): one that is not fails the run, naming the
file that brought it in. So a library added to the static link without its
notice stops the build's tests.

Writes into OUT_DIR:
  THIRD_PARTY_NOTICES       every component of each program: its licence,
                            its Debian packages with their versions, each
                            package's copyright file, then every licence
                            text those files refer to in
                            /usr/share/common-licenses; and how the LGPL's
                            relinking terms for the C library are met.
  <program>.cdx.json        a CycloneDX 1.5 SBOM: each package with its
                            Debian version, licence, purl
                            (pkg:deb/debian/NAME@VERSION?arch=..&distro=..)
                            and, where known, a CPE.

Usage: third_party.py BUILD_DIR --out OUT_DIR [--check]
       third_party.py --print-license SBOM...   (the programs' licence as a whole)
       third_party.py --self-test
--check also validates each SBOM against the published CycloneDX 1.5 JSON
schema (tools/schema/cyclonedx, kept in the tree) and checks that the last
paragraph of packaging/copyright covers every component's licence. Times
come from SOURCE_DATE_EPOCH (else the last commit), so that the same build
gives the same files. Needs a Ninja build (make's builds are).
"""

import argparse
import fnmatch
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sbom as cyclonedx  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROGRAMS = ("quarlen-logs-agent", "quarlen-logs-entrypoint")
COMMON_LICENSES = "/usr/share/common-licenses/"
ELF_ARCH = {62: "amd64", 183: "arm64"}
# Past this size a DEP-5 copyright file of a package that gave only headers
# (Boost's is 2 MB: a paragraph for every file of every Boost library) is cut
# to the paragraphs that cover the headers used, with their licences.
SELECT_ABOVE = 128 * 1024


class Failure(Exception):
    pass


# ---------------------------------------------------------------- the link

def parse_map(text):
    """({archive: {member}}, [object]) that a GNU ld link map says were linked."""
    archives, objects = {}, []
    section = None
    for line in text.splitlines():
        if line.startswith("Archive member included"):
            section = "archive"
            continue
        if line and not line[0].isspace() and section == "archive":
            m = re.match(r"(\S+?\.a)\(([^)]+)\)", line)
            if m:
                archives.setdefault(m.group(1), set()).add(m.group(2))
                continue
            if not line.startswith("/") and "(" not in line:
                section = None
        m = re.match(r"LOAD (\S+)$", line)
        if m:
            path = m.group(1)
            # Archives count by the members taken; LTO's partitions are the
            # project's own objects, recompiled.
            if not path.endswith(".a") and ".ltrans" not in path and path != "linker":
                objects.append(path)
    return archives, objects


def parse_deps(text):
    """{object: [header]} from `ninja -t deps`."""
    deps, current = {}, None
    for line in text.splitlines():
        m = re.match(r"(\S+): #deps", line)
        if m:
            current = deps.setdefault(m.group(1), [])
        elif line.startswith("    ") and current is not None:
            current.append(line.strip())
    return deps


def elf_arch(path):
    with open(path, "rb") as f:
        head = f.read(20)
    if head[:4] != b"\x7fELF":
        raise Failure(f"{path}: not an ELF file")
    return ELF_ARCH.get(int.from_bytes(head[18:20], "little"), "unknown")


class Build:
    """The build folder and what its programs were linked from."""

    def __init__(self, build_dir, deps_text=None, programs=PROGRAMS):
        self.dir = os.path.abspath(build_dir)
        self.programs = programs
        if deps_text is None:
            p = subprocess.run(["ninja", "-C", self.dir, "-t", "deps"], capture_output=True, text=True)
            if p.returncode != 0:
                raise Failure(f"{self.dir}: no Ninja dependency log ({p.stderr.strip()})")
            deps_text = p.stdout
        self.deps = parse_deps(deps_text)

    def own(self, path):
        path = os.path.realpath(os.path.join(self.dir, path))
        return any(path == d or path.startswith(d + os.sep) for d in (self.dir, os.path.realpath(REPO)))

    def object_for(self, archive, member):
        """The object of the project's `archive` (libNAME.a) that `member` is."""
        name = os.path.basename(archive)[3:-2]
        prefix = f"CMakeFiles/{name}.dir/"
        found = [o for o in self.deps if o.startswith(prefix) and os.path.basename(o) == member]
        if len(found) != 1:
            raise Failure(f"{archive}({member}): {len(found)} objects of the build match it")
        return found[0]

    def inputs(self, program):
        """[(file outside the project, how it came in)] of one program."""
        map_path = os.path.join(self.dir, program + ".map")
        if not os.path.isfile(map_path):
            raise Failure(f"{map_path}: no link map (a static build writes one)")
        with open(map_path, errors="replace") as f:
            archives, objects = parse_map(f.read())
        found, own_objects = [], []
        for archive, members in archives.items():
            if self.own(archive):
                own_objects += [self.object_for(archive, m) for m in sorted(members)]
            else:
                found.append((archive, "archive members " + ", ".join(sorted(members)[:3])))
        for obj in objects:
            if self.own(obj):
                own_objects.append(obj)
            else:
                found.append((obj, "object"))
        for obj in own_objects:
            rel = os.path.relpath(os.path.join(self.dir, obj), self.dir)
            if rel not in self.deps:
                raise Failure(f"{obj}: not in the build's dependency log")
            found += [(h, "header of " + rel) for h in self.deps[rel] if not self.own(h)]
        return found


# ---------------------------------------------------------------- packages

def dpkg_owners(paths):
    """{path: [package[:arch]]} for the files dpkg knows."""
    owners = {}
    todo = sorted(set(paths))
    for i in range(0, len(todo), 2000):
        p = subprocess.run(["dpkg", "-S"] + todo[i:i + 2000], capture_output=True, text=True)
        for line in p.stdout.splitlines():
            if line.startswith("diversion "):
                continue
            pkgs, _, path = line.partition(": ")
            owners[path] = [x.strip() for x in pkgs.split(",")]
    return owners


def package_fields(names):
    fmt = "${binary:Package}\t${Package}\t${Architecture}\t${Version}\t${source:Package}\t${source:Version}\n"
    p = subprocess.run(["dpkg-query", "-W", "-f", fmt] + sorted(names), capture_output=True, text=True)
    if p.returncode != 0:
        raise Failure("dpkg-query: " + p.stderr.strip())
    out = {}
    for line in p.stdout.splitlines():
        qualified, name, arch, version, src, src_version = line.split("\t")
        out[qualified] = dict(name=name, arch=arch, version=version, source=src, source_version=src_version)
    return out


def resolve(files, arch):
    """{package: [(path, how)]} for [(path, how)]; fails on a file no package owns."""
    candidates = {}
    for path, _ in files:
        norm = os.path.normpath(path)
        real = os.path.realpath(path)
        alts = [norm, real] + [("/usr" + x) if not x.startswith("/usr/") else x[4:] for x in (norm, real)]
        candidates[path] = list(dict.fromkeys(alts))
    owners = dpkg_owners([a for alts in candidates.values() for a in alts])
    result = {}
    for path, how in files:
        pkgs = next((owners[a] for a in candidates[path] if a in owners), None)
        if not pkgs:
            raise Failure(f"{path} ({how}): no Debian package owns it")
        # A header shared by several architectures' copies of a package: the
        # copy of the program's architecture.
        pick = next((p for p in pkgs if p.endswith(":" + arch)), pkgs[0])
        result.setdefault(pick, []).append((path, how))
    return result


# ---------------------------------------------------------------- packaging/copyright

def parse_deb822(text):
    paragraphs = []
    for block in re.split(r"\n\s*\n", text.strip("\n")):
        fields, key = {}, None
        for line in block.splitlines():
            if line[:1] in (" ", "\t") and key:
                fields[key] += "\n" + line.strip()
            elif ":" in line:
                key, _, value = line.partition(":")
                fields[key.strip()] = value.strip()
        if fields:
            paragraphs.append(fields)
    return paragraphs


def license_terms(expression):
    """The licences an SPDX-style expression names ('X WITH Y' as one)."""
    return {t.strip("() ") for t in re.split(r"\s+(?:AND|OR|and|or)\s+", " ".join(expression.split()))}


class Components:
    """The component paragraphs of packaging/copyright."""

    def __init__(self, path=os.path.join(REPO, "packaging", "copyright")):
        paragraphs = parse_deb822(open(path).read())
        self.header = paragraphs[0]
        self.by_package, self.whole = {}, None
        for p in paragraphs[1:]:
            if "X-Debian-Packages" in p:
                for name in p["X-Debian-Packages"].split():
                    self.by_package[name] = p
            elif "Files" in p and p["Files"] != "*":
                self.whole = p  # the programs as a whole: the last such paragraph

    def of(self, pkg):
        return self.by_package.get(pkg["name"])


# ---------------------------------------------------------------- notices

def copyright_text(pkg_name, header_paths):
    path = os.path.realpath(f"/usr/share/doc/{pkg_name}/copyright")
    text = open(path, errors="replace").read()
    if header_paths is not None and len(text) > SELECT_ABOVE and text.startswith("Format:"):
        return path, select_paragraphs(text, header_paths)
    return path, text


def select_paragraphs(text, headers):
    """The header paragraph of a DEP-5 file, the Files paragraphs that cover
    `headers` (paths under /usr/include; a header boost/X/... is the
    source's libs/X/include/boost/X/...) with their Files field cut to the
    patterns that matched, and the licences they name."""
    blocks = re.split(r"\n\s*\n", text.strip("\n"))
    parsed = parse_deb822(text)
    files = [(b, p) for b, p in zip(blocks, parsed) if "Files" in p]
    literal, wild = {}, []
    for i, (_, p) in enumerate(files):
        for pat in p["Files"].split():
            if any(ch in pat for ch in "*?["):
                wild.append((i, pat, re.compile(fnmatch.translate(pat))))
            else:
                literal.setdefault(pat, []).append(i)
    chosen = {}
    for h in sorted(set(headers)):
        rel = h.split("/usr/include/", 1)[-1]
        parts = rel.split("/")
        cands = [rel] + ([f"libs/{parts[1]}/include/{rel}"] if len(parts) > 2 else [])
        hits = [(i, c) for c in cands for i in literal.get(c, ())]
        hits += [(i, pat) for i, pat, rx in wild for c in cands if rx.match(c)]
        if hits:
            # The last paragraph that matches a file is the one that applies.
            last = max(i for i, _ in hits)
            chosen.setdefault(last, set()).update(pat for i, pat in hits if i == last)
    names, out = set(), [blocks[0], "[Only the paragraphs of this file that cover the headers the programs"
                                    " were compiled from, each with the files it names cut to those"
                                    " headers, and the licences they name.]"]
    for i in sorted(chosen):
        block, fields = files[i]
        names |= license_terms(fields["License"].split("\n")[0])
        rest = re.sub(r"\AFiles:.*?(?=^\S)", "", block, flags=re.S | re.M)
        out.append("Files:\n" + "".join(f" {pat}\n" for pat in sorted(chosen[i])) + rest)
    out += [b for b, p in zip(blocks, parsed) if "Files" not in p and "License" in p
            and p["License"].split("\n")[0] in names and b != blocks[0]]
    return "\n\n".join(out) + "\n"


def write_notices(path, found, version, arch, source_url, commit):
    rule = "=" * 78
    out = [f"THIRD-PARTY NOTICES for quarlen-logs-agent {version} ({arch})", rule, "",
           "quarlen-logs-agent and quarlen-logs-entrypoint are under the Apache License 2.0.",
           "Both are linked statically: each holds code of the components below,",
           "taken from the Debian packages named with their exact versions. Each",
           "package's Debian copyright file follows, then the complete text of every",
           "licence those files refer to.", "",
           "The GNU C Library and the LGPL", "-" * 30,
           "The GNU C Library (glibc) is linked into both programs. Its licence, the",
           "GNU Lesser General Public License 2.1 or later, asks that you can relink",
           "the programs with a modified version of the library. You can: the",
           f"complete corresponding source of both programs is public at {source_url}",
           f"({('commit ' + commit + ' for this build; ') if commit else ''}version {version}).",
           "On Debian 12, with the modified library installed in place of the package",
           "named below (libc6-dev; for arm64, libc6-dev-arm64-cross), `make build`",
           "(for arm64: `make build ARCH=arm64`) rebuilds both programs from that",
           "source and links them with the modified library, as they were linked here.", "",
           "Components", "-" * 10]
    for comp, rows in found:
        out.append(f"{comp['X-Component']} ({comp['License']})")
        for pkg, programs in rows:
            out.append(f"    {pkg['name']} {pkg['version']} ({pkg['arch']}), source {pkg['source']}"
                       f" {pkg['source_version']}: in {', '.join(programs)}")
    seen, licences = set(), []
    for comp, rows in found:
        for pkg, _ in rows:
            cpath, text = copyright_text(pkg["name"], pkg.get("headers_only"))
            for name in re.findall(re.escape(COMMON_LICENSES) + r"([A-Za-z0-9.+-]*[A-Za-z0-9+])", text):
                licences.append(name)
            if (cpath, text) in seen:
                out += ["", rule, f"{pkg['name']} {pkg['version']} ({pkg['arch']}): the copyright file"
                        f" above ({cpath})"]
                continue
            seen.add((cpath, text))
            out += ["", rule, f"{comp['X-Component']}: {pkg['name']} {pkg['version']} ({pkg['arch']})",
                    f"/usr/share/doc/{pkg['name']}/copyright", rule, "", text.rstrip("\n")]
    done = set()
    for name in licences:
        real = os.path.realpath(COMMON_LICENSES + name)
        if real in done or not os.path.isfile(real):
            continue
        done.add(real)
        out += ["", rule, f"{COMMON_LICENSES}{name}" +
                (f" ({os.path.basename(real)})" if os.path.basename(real) != name else ""), rule, "",
                open(real, errors="replace").read().rstrip("\n")]
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


# ---------------------------------------------------------------- what a build holds

def collect(build, comps):
    """[(component paragraph, [(package fields, [program])])] in the order of
    packaging/copyright, and the programs' architecture. Fails naming every
    package that no component paragraph names."""
    arch, owners = None, {}
    for program in build.programs:
        a = elf_arch(os.path.join(build.dir, program))
        if arch not in (None, a):
            raise Failure(f"{program} is {a}, the others {arch}")
        arch = a
        for q, evidence in resolve(build.inputs(program), a).items():
            owners.setdefault(q, {})[program] = evidence
    fields = package_fields(owners)
    missing = []
    for q, by_program in owners.items():
        pkg = fields[q]
        evidence = [e for ev in by_program.values() for e in ev]
        headers = sorted({path for path, how in evidence if how.startswith("header")})
        pkg["headers_only"] = headers if all(how.startswith("header") for _, how in evidence) else None
        if comps.of(pkg) is None:
            program, ev = next(iter(by_program.items()))
            missing.append(f"  {pkg['name']} {pkg['version']} ({program}: {ev[0][0]}, {ev[0][1]})")
    if missing:
        raise Failure("linked without a notice (no paragraph of packaging/copyright names the package"
                      " in X-Debian-Packages):\n" + "\n".join(sorted(missing)))
    order = list(comps.by_package.values())
    found = {}
    for q in sorted(owners):
        comp = comps.of(fields[q])
        found.setdefault(order.index(comp), (comp, []))[1].append((fields[q], sorted(owners[q])))
    return [found[k] for k in sorted(found)], arch


# ---------------------------------------------------------------- the run

def project_version():
    with open(os.path.join(REPO, "CMakeLists.txt")) as f:
        return re.search(r"project\(quarlen-logs-agent VERSION ([0-9.]+)", f.read()).group(1)


def source_commit():
    p = subprocess.run(["git", "-C", REPO, "rev-parse", "HEAD"], capture_output=True, text=True)
    return p.stdout.strip() if p.returncode == 0 else None


def whole_licence(sbom_paths):
    """The SPDX expression of programs whose SBOMs these are, as a whole."""
    terms = []
    for path in sbom_paths:
        with open(path) as f:
            doc = json.load(f)
        for c in [doc["metadata"]["component"]] + doc["components"]:
            for lic in c.get("licenses", []):
                expr = lic.get("expression") or lic["license"]["id"]
                terms += [t for t in sorted(license_terms(expr)) if t not in terms]
    return " AND ".join(terms)


def generate(build_dir, out_dir=None, check=False, deps_text=None, programs=PROGRAMS):
    build = Build(build_dir, deps_text, programs)
    comps = Components()
    found, arch = collect(build, comps)
    if out_dir is None:
        return found, arch
    version, source_url = project_version(), comps.header.get("Source", "")
    os.makedirs(out_dir, exist_ok=True)
    write_notices(os.path.join(out_dir, "THIRD_PARTY_NOTICES"), found, version, arch, source_url,
                  source_commit())
    errors = []
    for program in programs:
        doc = cyclonedx.document(program, found, version, arch, source_url)
        with open(os.path.join(out_dir, program + ".cdx.json"), "w") as f:
            json.dump(doc, f, indent=2, ensure_ascii=False)
            f.write("\n")
        if check:
            errors += [f"{program}.cdx.json: {e}" for e in cyclonedx.schema_errors(doc)]
    if check:
        whole = license_terms(comps.whole["License"]) if comps.whole else set()
        for comp, _ in found:
            for term in license_terms(comp["License"]) - whole:
                errors.append(f"packaging/copyright: the programs' last paragraph leaves out {term}"
                              f" ({comp['X-Component']})")
    if errors:
        raise Failure("\n".join(errors))
    return found, arch


def self_test():
    """Links small static programs (with the build's compiler, `cc`) and
    checks that the notices follow the link: the C library alone passes and
    gives a valid SBOM; zlib, whose package packaging/copyright does not
    name, fails whether it comes as an archive member or as a header only;
    and the schema refuses a document with a licence that is not SPDX's."""
    import shutil
    import tempfile
    cases = [
        ("the C library alone", "int main(void) { puts(\"x\"); return 0; }", [], None),
        ("an archive without a notice",
         "extern const char *zlibVersion(void);\nint main(void) { puts(zlibVersion()); return 0; }",
         ["-lz"], "zlib1g-dev"),
        ("a header without a notice", "#include <zlib.h>\nint main(void) { puts(ZLIB_VERSION); return 0; }",
         [], "zlib1g-dev"),
    ]
    tmp = tempfile.mkdtemp(prefix="qla-third-party-")
    failures, good = [], None
    try:
        for i, (name, body, libs, missing) in enumerate(cases):
            d = os.path.join(tmp, str(i))
            os.makedirs(os.path.join(d, "CMakeFiles", "prog.dir"))
            with open(os.path.join(d, "prog.c"), "w") as f:
                f.write("#include <stdio.h>\n" + body + "\n")
            obj = "CMakeFiles/prog.dir/prog.c.o"
            for cmd in (["cc", "-c", "prog.c", "-o", obj, "-MD", "-MF", "prog.d"],
                        ["cc", "-static-pie", "-o", "prog", obj] + libs + ["-Wl,-Map=prog.map"]):
                subprocess.run(cmd, cwd=d, check=True)
            with open(os.path.join(d, "prog.d")) as f:
                headers = f.read().replace("\\\n", " ").split(":", 1)[1].split()
            deps = f"{obj}: #deps {len(headers)}, deps mtime 0 (VALID)\n" + "".join(
                f"    {h if h.startswith('/') else os.path.join(d, h)}\n" for h in headers)
            try:
                generate(d, os.path.join(d, "out"), check=True, deps_text=deps, programs=("prog",))
                if missing:
                    failures.append(f"{name}: passed")
                else:
                    good = os.path.join(d, "out", "prog.cdx.json")
            except Failure as e:
                if not missing or missing not in str(e):
                    failures.append(f"{name}: {e}")
        if good:
            with open(good) as f:
                doc = json.load(f)
            doc["components"][0]["licenses"] = [{"license": {"id": "LGPL-2.1+-ish"}}]
            if not cyclonedx.schema_errors(doc):
                failures.append("the schema took a licence id that is not SPDX's")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    for f in failures:
        print("FAIL", f, file=sys.stderr)
    print("self-test:", "failed" if failures else "passed")
    return 1 if failures else 0


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build_dir", nargs="?")
    ap.add_argument("--out", help="where to write THIRD_PARTY_NOTICES and the SBOMs")
    ap.add_argument("--check", action="store_true", help="validate the SBOMs and the copyright file too")
    ap.add_argument("--print-license", nargs="+", metavar="SBOM",
                    help="print the SPDX expression of the programs of these SBOMs as a whole")
    ap.add_argument("--self-test", action="store_true")
    args = ap.parse_args(argv)
    if args.self_test:
        return self_test()
    if args.print_license:
        print(whole_licence(args.print_license))
        return 0
    if not args.build_dir or not args.out:
        ap.error("BUILD_DIR and --out")
    try:
        found, arch = generate(args.build_dir, args.out, args.check)
    except Failure as e:
        print(f"third_party.py: {e}", file=sys.stderr)
        return 1
    for comp, rows in found:
        print(f"{comp['X-Component']} ({comp['License']}): " +
                  ", ".join(f"{p['name']} {p['version']} [{' '.join(progs)}]" for p, progs in rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
