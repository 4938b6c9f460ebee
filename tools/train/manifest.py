#!/usr/bin/python3
"""Builds data/manifest.csv from data/sources.csv and the extracted packages.

    manifest.py CACHE SOURCES.csv MANIFEST.csv

Sources: class, package, glob, licence, and optionally split. Every file matched by
a source row becomes one manifest row (a glob of the form WAD:LUMP matches the sound
lumps of that name pattern inside the WAD file, one of the form CAT:NN the sounds of
an OpenTTD catalogue by their two-digit index, one of the form ARCHIVE.pk3:PATTERN
or ARCHIVE.zip:PATTERN the members of a zip archive by their path). A file goes to
the first row that matches it: a row of class `omit` keeps files from the rows after
it. The package `mod-sounds` is not a Debian package but the collection at
CACHE/x/mod-sounds (scripts/fetch_training_data.sh links it there), and
`speech-synth` the calm speech tools/train/speech.py synthesises into
CACHE/x/speech-synth (named <split>_<kind>_NN.wav; its rows give their split).

Manifest columns:
  class     gunshot, plate_glass, tempered_glass, aggression or negative
  package   Debian package (or mod-sounds), version: the package's version (or the
            collection's commit)
  path      the file in the package (ARCHIVE:MEMBER for a file inside an archive)
  licence   the source row's licence, checked by hand against the package's
            debian/copyright; a row's licence `per-file` is read for each file from the
            package's machine-readable debian/copyright (its last matching Files
            paragraph) or from mod-sounds' sources.md. Files under licences that are not
            free (licences.accept_debian; for mod-sounds only CC0, CC BY and CC BY-SA),
            files whose licence cannot be told and files whose copyright names a project
            kept apart for evaluation (licences.RESERVED_ORIGINS) are left out.
  onset, offset   the sound's non-silent span in seconds: from the first to the last
            10 ms block within 40 dB of the file's loudest block
  author    who to credit (per-file licences: the copyright holders or the author)
  origin    where the recording comes from when the package names it (a URL)
  loop      yes for a recording made to repeat seamlessly (mod-sounds' "loopable":
            rain, wind, motors, insects); recorded only, the row is a short
            recording like the others and the streams do not repeat it
  split     train, val or test. The source row's split if it gives one, otherwise
            dealt by group (its origin URL, so that sounds cut from one recording share
            a split, or else the package and path) within each package, class and kind
            in a fixed order (a hash of the group's name): short recordings 70/15/15,
            long ones 30/20/50 % (assign_splits). Held-out material is `test`: neither
            training nor calibration may read it; `val` is for calibration.
  kind      short (a sound; under 20 s) or long (a recording of at least 20 s: street,
            weather, machines, music, speech, for continuous streams and for the
            background)
A file that cannot be read, is silent, or whose audio is that of an earlier row, is
left out with a message.
"""
import csv
import fnmatch
import glob
import os
import subprocess
import sys
import hashlib
import json
import re
import wave

import numpy as np

import convert
import licences

LONG_S = 20.0
# Split fractions (train, val, test) drawn from a hash of the file's group.
FRACTIONS = {"short": (0.70, 0.15, 0.15), "long": (0.30, 0.20, 0.50)}


def deb_version(cache, package):
    if package == "speech-synth":       # the synthesisers' versions (tools/train/speech.py)
        return "+".join(subprocess.run(["dpkg-query", "-W", "-f", p + "-${Version}", p], check=True,
                                       stdout=subprocess.PIPE, text=True).stdout for p in ("espeak-ng", "flite"))
    if package == "mod-sounds":
        origin = os.path.join(cache, "x", package, "ORIGIN.md")
        with open(origin) as fh:
            commit = re.search(r"commit ([0-9a-f]{40})", fh.read())
        if not commit:
            raise SystemExit(f"{origin}: no commit named")
        return "git-" + commit.group(1)[:12]
    debs = sorted(glob.glob(os.path.join(cache, "debs", f"{package}_*.deb")))
    if not debs:
        raise SystemExit(f"{package}: no .deb in {cache}/debs (run scripts/fetch_training_data.sh)")
    return subprocess.run(["dpkg-deb", "-f", debs[-1], "Version"], check=True,
                          stdout=subprocess.PIPE, text=True).stdout.strip()


def read_16k(path, tmp):
    convert.convert(path, tmp)
    with wave.open(tmp) as w:
        return np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16).astype(np.float64)


def span(x, rate=16000):
    """(onset, offset) in seconds of the non-silent part; (0, 0) for a silent file
    (peak below -60 dBFS: some games ship empty sounds to play nothing at times)."""
    if len(x) == 0 or np.abs(x).max() < 32:
        return 0.0, 0.0
    block = rate // 100
    n = len(x) // block
    if n == 0:
        return 0.0, len(x) / rate
    e = (x[:n * block].reshape(n, block) ** 2).mean(axis=1)
    on = np.nonzero(e >= e.max() * 1e-4)[0]
    return on[0] * block / rate, (on[-1] + 1) * block / rate


def group_hash(group):
    return hashlib.sha256(group.encode()).hexdigest()


def assign_splits(rows):
    """Fills the split of every row without one: within each stratum (package, class
    and kind) the groups are ordered by a hash of their name and dealt to train, val
    and test in the proportions of FRACTIONS, so that even a class with a handful of
    recordings in a package has some in each split. A row is [..., group, split, kind]."""
    strata = {}
    for row in rows:
        if row[-2] is None:
            strata.setdefault((row[1], row[0], row[-1]), set()).add(row[-3])
    where = {}
    for (package, cls, kind), groups in strata.items():
        order = sorted(groups, key=group_hash)
        train, val, _ = FRACTIONS[kind]
        for i, group in enumerate(order):
            u = (i + 0.5) / len(order)
            where[(package, cls, kind, group)] = "train" if u < train else "val" if u < train + val else "test"
    for row in rows:
        if row[-2] is None:
            row[-2] = where[(row[1], row[0], row[-1], row[-3])]


class PerFile:
    """Per-file licences of one package: (licence, author, origin) of a file, or a
    ValueError saying why it is left out."""

    def __init__(self, root, package):
        self.package = package
        if package == "mod-sounds":
            with open(os.path.join(root, "sources.md")) as fh:
                self.table = licences.mod_sounds_table(fh.read())
        else:
            with open(os.path.join(root, "usr/share/doc", package, "copyright")) as fh:
                self.paragraphs = licences.dep5_files(fh.read())

    def __call__(self, rel, source_path):
        if self.package == "mod-sounds":
            name = os.path.splitext(os.path.basename(rel))[0]
            licence, author, origin, loop = licences.mod_sounds_licence(self.table, name)
            held = licences.reserved_origin(author + " " + origin)
        else:
            licence, author = licences.dep5_licence(self.paragraphs, source_path)
            origin, loop = "", False
            if not licences.accept_debian(licence):
                raise ValueError(f"licence {licence!r} not accepted")
            held = licences.reserved_origin(author)
        if held:
            raise ValueError(f"its copyright names {held}, kept apart for evaluation")
        return licence, author, origin, loop


def source_path(package, rel):
    """The path debian/copyright gives a file: a zip member under the archive's
    folder (0snd.pk3:sound/x.ogg -> base/sound/x.ogg), otherwise its path in the
    upstream tree (usr/share/games/<name>/ removed)."""
    archive, member = convert.split_member_path(rel)
    if member is not None and archive.lower().endswith(convert.ZIP_SUFFIXES):
        return os.path.basename(os.path.dirname(archive)) + "/" + member
    return re.sub(r"^usr/share/(games/)?[^/]+/", "", rel)


def main():
    cache, sources, manifest = sys.argv[1:4]
    tmp = os.path.join(cache, "manifest_tmp.wav")
    rows, claimed, heard = [], set(), {}
    # (audio hash, onset, offset) of every file read before, by package, version and path:
    # a rebuild reads only what is new (hours of long recordings otherwise)
    memo_path = os.path.join(cache, "manifest_memo.json")
    try:
        with open(memo_path) as fh:
            memo = json.load(fh)
    except (OSError, ValueError):
        memo = {}
    with open(sources) as fh:
        for src in csv.DictReader(fh):
            root = os.path.join(cache, "x", src["package"])
            version = deb_version(cache, src["package"])
            per_file = PerFile(root, src["package"]) if src["licence"] == "per-file" else None
            archive, member = convert.split_member_path(src["glob"])
            if member is None:
                paths = sorted(glob.glob(os.path.join(root, src["glob"])))
            else:
                names = convert.archive_members(os.path.join(root, archive))
                paths = [os.path.join(root, archive) + ":" + n for n in sorted(fnmatch.filter(names, member))]
            for path in paths:
                rel = os.path.relpath(path, root)
                if (src["package"], rel) in claimed:
                    continue
                claimed.add((src["package"], rel))
                if src["class"] == "omit":
                    continue
                licence, author, origin, loop = src["licence"], "", "", False
                if per_file is not None:
                    try:
                        licence, author, origin, loop = per_file(rel, source_path(src["package"], rel))
                    except ValueError as e:
                        print(f"manifest: {src['package']} {rel} left out: {e}", file=sys.stderr)
                        continue
                key = f"{src['package']} {version} {rel}"
                if key not in memo:
                    try:
                        x = read_16k(path, tmp)
                    except (subprocess.CalledProcessError, ValueError, KeyError) as e:
                        print(f"manifest: {rel} left out: unreadable ({e})", file=sys.stderr)
                        continue
                    memo[key] = [hashlib.sha256(x.astype(np.int16).tobytes()).hexdigest(), *span(x)]
                digest, on, off = memo[key]
                if off <= on:
                    print(f"manifest: {src['package']} {rel} left out: silent", file=sys.stderr)
                    continue
                # a recording shipped twice (one ambience in two tilesets) would land on
                # both sides of the split
                same = heard.setdefault(digest, (src["package"], rel))
                if same != (src["package"], rel):
                    print(f"manifest: {src['package']} {rel} left out: the same audio as {same[0]} {same[1]}",
                          file=sys.stderr)
                    continue
                kind = "long" if off - on >= LONG_S else "short"
                rows.append([src["class"], src["package"], version, rel, licence, f"{on:.2f}", f"{off:.2f}",
                             author, origin, "yes" if loop else "", origin or src["package"] + ":" + rel,
                             src.get("split") or None, kind])
    assign_splits(rows)
    if os.path.exists(tmp):
        os.remove(tmp)
    with open(memo_path + ".part", "w") as fh:
        json.dump(memo, fh)
    os.replace(memo_path + ".part", memo_path)
    with open(manifest, "w", newline="") as fh:
        w = csv.writer(fh, lineterminator="\n")
        w.writerow(["class", "package", "version", "path", "licence", "onset", "offset",
                    "author", "origin", "loop", "split", "kind"])
        w.writerows(row[:-3] + row[-2:] for row in rows)
    print(f"{len(rows)} files in {manifest}")


if __name__ == "__main__":
    main()
