"""CycloneDX 1.5 SBOMs of the static programs (tools/third_party.py writes
them): each Debian package linked in as a component with its exact version,
its licence (SPDX), a package URL in the form scanners read
(pkg:deb/debian/NAME@VERSION?arch=..&distro=debian-12&upstream=SOURCE, as
Syft writes them) and, where packaging/copyright names one, a CPE with the
upstream version. Validated against the published JSON schema, kept in
tools/schema/cyclonedx.
"""

import datetime
import json
import os
import re
import subprocess
import uuid

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCHEMA_DIR = os.path.join(REPO, "tools", "schema", "cyclonedx")


def pct(s):
    from urllib.parse import quote
    return quote(s, safe="")


def purl(pkg, distro):
    version, q = pkg["version"], [("arch", pkg["arch"]), ("distro", distro)]
    if ":" in version:
        epoch, version = version.split(":", 1)
        q.append(("epoch", epoch))
    if pkg["source"] != pkg["name"] or pkg["source_version"] != pkg["version"]:
        q.append(("upstream", pkg["source"] + ("" if pkg["source_version"] == pkg["version"]
                                                else "@" + pkg["source_version"])))
    return f"pkg:deb/debian/{pct(pkg['name'])}@{pct(version)}?" + "&".join(f"{k}={pct(v)}" for k, v in sorted(q))


def upstream_version(debian_version):
    v = debian_version.split(":", 1)[-1].rsplit("-", 1)[0]
    return re.split(r"[+~]", v)[0]


def licenses_field(expression):
    expression = " ".join(expression.split())
    if re.fullmatch(r"[A-Za-z0-9.+-]+", expression) and not expression.startswith("LicenseRef-"):
        return [{"license": {"id": expression}}]
    return [{"expression": expression}]


def os_release():
    fields = dict(line.rstrip("\n").split("=", 1) for line in open("/etc/os-release") if "=" in line)
    distro = f"{fields.get('ID', 'debian').strip(chr(34))}-{fields.get('VERSION_ID', '').strip(chr(34))}"
    try:
        version = open("/etc/debian_version").read().strip()
    except OSError:
        version = fields.get("VERSION_ID", "").strip('"')
    return distro, version


def source_epoch():
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return int(os.environ["SOURCE_DATE_EPOCH"])
    p = subprocess.run(["git", "-C", REPO, "log", "-1", "--format=%ct"], capture_output=True, text=True)
    return int(p.stdout) if p.returncode == 0 and p.stdout.strip() else None


def document(program, found, version, arch, source_url):
    """The SBOM of `program`: the packages of `found` (third_party.collect)
    that it holds."""
    distro, os_version = os_release()
    components, refs = [], []
    for comp, rows in found:
        for pkg, programs in rows:
            if program not in programs:
                continue
            ref = purl(pkg, distro)
            c = {"type": "library", "bom-ref": ref, "supplier": {"name": "Debian"},
                 "name": pkg["name"], "version": pkg["version"], "description": comp["X-Component"],
                 "licenses": licenses_field(comp["License"]), "purl": ref,
                 "properties": [{"name": "debian:architecture", "value": pkg["arch"]},
                                {"name": "debian:source", "value": pkg["source"]},
                                {"name": "debian:source-version", "value": pkg["source_version"]}]}
            if "X-CPE" in comp:
                c["cpe"] = f"{comp['X-CPE']}:{upstream_version(pkg['version'])}" + ":*" * 7
            components.append(c)
            refs.append(ref)
    components.append({"type": "operating-system", "bom-ref": distro, "name": "debian", "version": os_version,
                       "description": "the Debian release whose packages the program was linked from"})
    doc = {"$schema": "http://cyclonedx.org/schema/bom-1.5.schema.json", "bomFormat": "CycloneDX",
           "specVersion": "1.5", "version": 1,
           "metadata": {"component": {"type": "application", "bom-ref": program, "name": program,
                                      "version": version, "supplier": {"name": "Quarlen", "url": [source_url]},
                                      "licenses": [{"license": {"id": "Apache-2.0"}}],
                                      "purl": f"pkg:generic/{program}@{pct(version)}?arch={arch}",
                                      "properties": [{"name": "linkage", "value": "static"}]}},
           "components": components,
           "dependencies": [{"ref": program, "dependsOn": sorted(refs)}] +
                           [{"ref": r, "dependsOn": []} for r in sorted(refs)]}
    epoch = source_epoch()
    if epoch is not None:
        doc["metadata"]["timestamp"] = datetime.datetime.fromtimestamp(
            epoch, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    # The same contents give the same serial number: reproducible, and new
    # whenever anything listed changes.
    doc["serialNumber"] = "urn:uuid:" + str(uuid.uuid5(uuid.NAMESPACE_URL, json.dumps(doc, sort_keys=True)))
    return doc


def schema_errors(doc):
    """The CycloneDX 1.5 schema's complaints about `doc` (none: valid)."""
    import jsonschema
    schemas = {}
    for name in sorted(os.listdir(SCHEMA_DIR)):
        if name.endswith(".json"):
            with open(os.path.join(SCHEMA_DIR, name)) as f:
                s = json.load(f)
            schemas["http://cyclonedx.org/schema/" + name] = schemas[s["$id"]] = s
    bom = schemas["http://cyclonedx.org/schema/bom-1.5.schema.json"]
    cls = jsonschema.Draft7Validator
    try:  # jsonschema 4.18 and later
        from referencing import Registry, Resource
        from referencing.jsonschema import DRAFT7
        registry = Registry().with_resources(
            (uri, Resource.from_contents(s, default_specification=DRAFT7)) for uri, s in schemas.items())
        validator = cls(bom, registry=registry, format_checker=cls.FORMAT_CHECKER)
    except ImportError:  # Debian 12's python3-jsonschema (4.10)
        validator = cls(bom, resolver=jsonschema.RefResolver.from_schema(bom, store=schemas),
                        format_checker=jsonschema.FormatChecker())
    return [f"{'/'.join(map(str, e.absolute_path)) or '(document)'}: {e.message[:300]}"
            for e in validator.iter_errors(doc)]
