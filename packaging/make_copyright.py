#!/usr/bin/python3
"""Writes the package's machine-readable copyright file (DEP-5) from the manifest.

    make_copyright.py MANIFEST.csv OUT

The sources are under the Apache License 2.0. Each production soundpack holds
models trained on third-party recordings; its Files paragraph states the licences
of every recording its training may have read (its own classes and the shared
negatives, training and validation splits: the held-out test split only measures
it), read from data/manifest.csv at build time so that the file cannot drift from
the data. Where a recording's terms (GPL, CC BY-SA) bind the models, the paragraph
says so.
"""
import collections
import csv
import re
import sys
import textwrap

# The classes whose recordings each production soundpack is trained on as its own
# sounds; every soundpack also learns the shared negatives. The car-alarm models are
# trained on the project's own syntheses of the seven patterns.
SOUNDPACK_CLASSES = collections.OrderedDict([
    ("gunshot", ("gunshot",)),
    ("glass_break", ("plate_glass", "tempered_glass")),
    ("car_alarm", ()),
    ("aggression", ("aggression",)),
])
TRAINING_SPLITS = ("train", "val")

# The manifest's licence names as DEP-5 short names. "own-synthesis" marks the
# project's own synthesised recordings, which are the sources' (Apache-2.0).
SHORT_NAME = {"CC0": "CC0-1.0", "own-synthesis": "Apache-2.0", "BSD-3-clause": "BSD-3-clause"}

# What binds a model trained on the recording: copyleft terms apply to the soundpack.
COPYLEFT = re.compile(r"^(GPL|LGPL|CC-BY-SA)")

# Licences with a full text in /usr/share/common-licenses on Debian; the others get
# a paragraph naming the licence and where its text is published.
COMMON = {"Apache-2.0": "Apache-2.0", "GPL-2": "GPL-2", "GPL-2+": "GPL-2", "GPL-3": "GPL-3",
          "GPL-3+": "GPL-3", "LGPL-2.1": "LGPL-2.1", "LGPL-2.1+": "LGPL-2.1", "CC0-1.0": "CC0-1.0"}
CC_TEXT = {
    "CC-BY": ("Creative Commons Attribution (the version its source states)",
              "https://creativecommons.org/licenses/by/4.0/legalcode"),
    "CC-BY-SA": ("Creative Commons Attribution-ShareAlike (the version its source states)",
                 "https://creativecommons.org/licenses/by-sa/4.0/legalcode"),
}

HEADER = """\
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: sonivale
Comment: The programs link cJSON, libwebsockets, libmosquitto, libsndfile,
 libsamplerate, OpenSSL, libsecp256k1 and zlib dynamically, as Debian ships them.
 This file is written from the training-data manifest (data/manifest.csv in the
 sources) by packaging/make_copyright.py when the package is built. The list of
 every recording, with its source, author and licence, is in the sources'
 data/manifest.csv and docs/credits.md.

Files: *
Copyright: 2026 the sonivale developers
License: Apache-2.0
Comment: The programs, the tools, the web page and the test soundpacks, whose
 models are built from the project's own model sources.
"""


def split_licence(name):
    """The licences of a mixed recording ("CC-BY+CC0-1.0"), keeping "GPL-2+" whole."""
    return [p for p in re.split(r"\+(?=[A-Za-z])", name) if p]


def short_name(name):
    return SHORT_NAME.get(name, name)


def family(name):
    """CC-BY-SA-3.0 -> CC-BY-SA, CC-BY -> CC-BY; None for others."""
    m = re.match(r"^(CC-BY-SA|CC-BY)(-[0-9.]+)?$", name)
    return m.group(1) if m else None


def soundpack_rows(rows, soundpack):
    classes = set(SOUNDPACK_CLASSES[soundpack]) | {"negative"}
    return [r for r in rows if r["class"] in classes and r["split"] in TRAINING_SPLITS]


def soundpack_licences(rows, soundpack):
    """{DEP-5 short name: number of recordings} of the soundpack's training data;
    the models themselves are the project's (Apache-2.0)."""
    counts = collections.Counter({"Apache-2.0": 0})
    for r in soundpack_rows(rows, soundpack):
        for part in split_licence(r["licence"]):
            counts[short_name(part)] += 1
    return counts


def paragraph(rows, soundpack):
    counts = soundpack_licences(rows, soundpack)
    licences = sorted(counts)
    sources = collections.OrderedDict()
    for r in sorted(soundpack_rows(rows, soundpack), key=lambda r: r["package"]):
        if r["licence"] != "own-synthesis":
            sources.setdefault(r["package"], r["version"])
    binding = sorted(n for n in licences if COPYLEFT.match(n))
    lines = [f"Files: usr/share/sonivale/soundpacks/{soundpack}.spk",
             "Copyright: 2026 the sonivale developers (the models)"]
    for package, version in sources.items():
        lines.append(f" the authors of the recordings of {package} {version}".rstrip())
    lines.append("License: " + " and ".join(licences))
    recordings = len(soundpack_rows(rows, soundpack))
    comment = (f"The models are trained on {recordings} recordings (training and validation splits), "
               "by licence: " + ", ".join(f"{n} {counts[n]}" for n in licences if counts[n]) + ".")
    if binding:
        comment += (" Where the terms of " + ", ".join(binding) + " reach models trained on such recordings, "
                    "they bind this soundpack, which is then shared under them as well as under Apache-2.0.")
    wrapped = textwrap.wrap(comment, width=78, break_long_words=False, break_on_hyphens=False)
    lines.append("Comment: " + wrapped[0])
    lines += [" " + c for c in wrapped[1:]]
    return "\n".join(lines) + "\n"


def licence_paragraphs(names):
    out = []
    for n in sorted(names):
        if n in COMMON:
            out.append(f"License: {n}\n On Debian systems, the complete text of this licence is in\n"
                       f" /usr/share/common-licenses/{COMMON[n]}.\n")
        elif family(n):
            title, url = CC_TEXT[family(n)]
            version = n[len(family(n)) + 1:]
            if version:
                title = title.split(" (")[0] + f" {version}"
                url = url.replace("/4.0/", f"/{version}/")
            out.append(f"License: {n}\n {title}.\n The complete text is published at {url}\n")
        elif n == "BSD-3-clause":
            out.append("License: BSD-3-clause\n The 3-clause BSD licence; on Debian systems its text is in\n"
                       " /usr/share/common-licenses/BSD.\n")
        elif n == "public-domain":
            out.append("License: public-domain\n The recordings are in the public domain.\n")
        else:
            out.append(f"License: {n}\n See the recording's source in data/manifest.csv.\n")
    return out


def write(rows, out):
    paragraphs = [HEADER]
    used = {"Apache-2.0"}
    for soundpack in SOUNDPACK_CLASSES:
        paragraphs.append(paragraph(rows, soundpack))
        used |= set(soundpack_licences(rows, soundpack))
    paragraphs += licence_paragraphs(used)
    with open(out, "w") as fh:
        fh.write("\n".join(paragraphs))


def main():
    manifest, out = sys.argv[1:3]
    with open(manifest, newline="") as fh:
        rows = list(csv.DictReader(fh))
    write(rows, out)


if __name__ == "__main__":
    main()
