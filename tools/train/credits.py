#!/usr/bin/python3
"""Writes the credits of the training recordings (docs/credits.md) from the manifest.

    credits.py MANIFEST.csv OUT.md

Every recording under a licence that asks for attribution (CC BY, CC BY-SA) and
whose author the manifest names is credited one by one: sound, author, licence,
source. The Debian packages are credited by package, with their licences and the
number of files used of each class (their authors are in each package's
debian/copyright).
"""
import collections
import csv
import sys

HEADER = """# Credits of the training recordings

The production soundpacks are trained on freely licensed recordings (list:
`data/manifest.csv`; fetched and converted by `scripts/fetch_training_data.sh`). No
recording is kept in git or shipped in a soundpack. This page is written by
`tools/train/credits.py` from the manifest.
"""


def attribution(licence):
    """Whether a licence asks for credit (a sound mixed from several, `A+B`, when
    any part does)."""
    return any(part.startswith("CC-BY") for part in licence.split("+"))


def write(rows, out):
    credited = sorted((r for r in rows if attribution(r["licence"]) and r["author"]),
                      key=lambda r: (r["package"], r["path"]))
    packages = collections.OrderedDict()
    for r in sorted(rows, key=lambda r: r["package"]):
        p = packages.setdefault(r["package"], {"version": r["version"], "licences": set(),
                                               "classes": collections.Counter()})
        p["licences"].add(r["licence"])
        p["classes"][r["class"] + (" (long)" if r.get("kind") == "long" else "")] += 1
    lines = [HEADER, "## Sources", "",
             "| source | version | licences | files used |", "|---|---|---|---|"]
    for name, p in packages.items():
        classes = ", ".join(f"{c} {n}" for c, n in sorted(p["classes"].items()))
        lines.append(f"| {name} | {p['version']} | {', '.join(sorted(p['licences']))} | {classes} |")
    lines += ["", "## Recordings credited one by one (CC BY, CC BY-SA)", "",
              "| sound | author | licence | source |", "|---|---|---|---|"]
    for r in credited:
        name = r["path"].rsplit("/", 1)[-1].rsplit(".", 1)[0]
        origin = f"<{r['origin']}>" if r.get("origin") else r["package"]
        author = r["author"].replace("|", "/")
        lines.append(f"| {r['package']}: {name} | {author} | {r['licence']} | {origin} |")
    with open(out, "w") as fh:
        fh.write("\n".join(lines) + "\n")
    return len(credited)


def main():
    manifest, out = sys.argv[1:3]
    with open(manifest) as fh:
        rows = list(csv.DictReader(fh))
    n = write(rows, out)
    print(f"{out}: {n} recordings credited one by one, {len({r['package'] for r in rows})} sources")


if __name__ == "__main__":
    main()
