#!/usr/bin/python3
"""Builds data/manifest.csv from data/sources.csv and the extracted packages.

    manifest.py CACHE SOURCES.csv MANIFEST.csv [--only PACKAGE,...]

Sources: class, package, glob, licence, and optionally split. Every file matched by
a source row becomes one manifest row (a glob of the form WAD:LUMP matches the sound
lumps of that name pattern inside the WAD file, one of the form CAT:NN the sounds of
an OpenTTD catalogue by their two-digit index, one of the form ARCHIVE.pk3:PATTERN
or ARCHIVE.zip:PATTERN the members of a zip archive by their path). A file goes to
the first row that matches it: a row of class `omit` keeps files from the rows after
it. The collections of COLLECTIONS are not Debian packages but folders at
CACHE/x/<name> (scripts/fetch_training_data.sh links them there from
../shared/data): `mod-sounds` with its sources.md, the others with a SOURCES.tsv of
per-file licences, authors, origins and Freesound sound IDs. `speech-synth` is the
calm speech tools/train/speech.py synthesises into CACHE/x/speech-synth (named
<split>_<kind>_NN.wav; its rows give their split).

With --only, the rows of the packages named are built again from their source rows
and every other package's rows are kept as MANIFEST.csv has them (their split
too): a new collection is added without fetching every package again. The audio of
the kept rows is not read, so a duplicate across packages is then caught by its
Freesound sound ID only.

Manifest columns:
  class     gunshot, plate_glass, tempered_glass, aggression or negative
  package   Debian package or collection, version: the package's version (or the
            collection's commit)
  path      the file in the package (ARCHIVE:MEMBER for a file inside an archive)
  licence   the source row's licence, checked by hand against the package's
            debian/copyright; a row's licence `per-file` is read for each file from the
            package's machine-readable debian/copyright (its last matching Files
            paragraph), from mod-sounds' sources.md or from a collection's
            SOURCES.tsv. Files under licences that are not free
            (licences.accept_debian; for mod-sounds only CC0, CC BY and CC BY-SA; for
            the other collections CC0, CC BY, CC BY-SA, public domain, ODbL and DbCL,
            licences.collection_licence), files whose licence cannot be told, files
            whose copyright, author or origin names a project kept apart for
            evaluation (licences.RESERVED_ORIGINS) and collection files whose own
            class disagrees with the source row's are left out.
  onset, offset   the sound's non-silent span in seconds: from the first to the last
            10 ms block within 40 dB of the file's loudest block
  author    who to credit (per-file licences: the copyright holders or the author)
  origin    where the recording comes from when the package names it (a URL, or
            repository@commit:path)
  loop      yes for a recording made to repeat seamlessly (mod-sounds' "loopable":
            rain, wind, motors, insects); recorded only, the row is a short
            recording like the others and the streams do not repeat it
  split     train, val or test. The source row's split if it gives one, otherwise
            dealt by group within each package, class and kind in a fixed order (a
            hash of the group's name): short recordings 70/15/15, long ones
            30/20/50 % (assign_splits). The group is the origin URL (sounds cut from
            one recording share a split) or else the package and path; in the
            collections with a SOURCES.tsv it is the row's source (below).
            Held-out material is `test`: neither training nor calibration may read
            it; `val` is for calibration.
  kind      short (a sound; under 20 s) or long (a recording of at least 20 s: street,
            weather, machines, music, speech, for continuous streams and for the
            background)
  freesound_id  the Freesound sound IDs of the recording (space-separated; empty
            where it did not come from Freesound or the package does not say)
  source    the recording's source for cross-validation (`assign_sources`): rows
            linked by a Freesound sound ID or by an author share one, so cuts and
            variants of one recording, and one author's recordings, never fall on
            both sides of a fold
A file that cannot be read, is silent, or whose audio is that of an earlier row, or
(in another package) whose Freesound sound ID is that of an earlier row, is left out
with a message.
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
# Folders of recordings that are not Debian packages (CACHE/x/<name>, version
# git-<commit> from their ORIGIN.md); all but mod-sounds describe their files in a
# SOURCES.tsv.
COLLECTIONS = ("mod-sounds", "cdda-cc-sounds", "kenney-foley-cc0")
COLUMNS = ["class", "package", "version", "path", "licence", "onset", "offset", "author", "origin", "loop",
           "split", "kind", "freesound_id", "source"]


def deb_version(cache, package):
    if package == "speech-synth":       # the synthesisers' versions (tools/train/speech.py)
        return "+".join(subprocess.run(["dpkg-query", "-W", "-f", p + "-${Version}", p], check=True,
                                       stdout=subprocess.PIPE, text=True).stdout for p in ("espeak-ng", "flite"))
    if package in COLLECTIONS:
        origin = os.path.join(cache, "x", package, "ORIGIN.md")
        with open(origin) as fh:
            commit = re.search(r"commit `?([0-9a-f]{40})", fh.read())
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
    """Per-file licences of one package: (licence, author, origin, loop, Freesound
    IDs) of a file, or a ValueError saying why it is left out."""

    def __init__(self, root, package):
        self.package = package
        self.table = self.paragraphs = self.collection = None
        if package == "mod-sounds":
            with open(os.path.join(root, "sources.md")) as fh:
                self.table = licences.mod_sounds_table(fh.read())
        elif package in COLLECTIONS:
            with open(os.path.join(root, "SOURCES.tsv")) as fh:
                self.collection = licences.collection_table(fh.read())
        else:
            with open(os.path.join(root, "usr/share/doc", package, "copyright")) as fh:
                self.paragraphs = licences.dep5_files(fh.read())

    def __call__(self, rel, source_path, cls):
        fids = []
        if self.table is not None:
            name = os.path.splitext(os.path.basename(rel))[0]
            licence, author, origin, loop = licences.mod_sounds_licence(self.table, name)
            held = licences.reserved_origin(author + " " + origin)
            fids = licences.freesound_ids(origin)
        elif self.collection is not None:
            row = self.collection.get(rel)
            if row is None:
                raise ValueError("not in SOURCES.tsv")
            if not licences.collection_class_agrees(row["class"], cls):
                raise ValueError(f"SOURCES.tsv calls it {row['class']}, the source row {cls}")
            licence = licences.collection_licence(row["licence"])
            author, origin, loop = row["author"].strip(), row["origin"].strip(), False
            fids = licences.freesound_ids(row["freesound_id"])
            held = licences.reserved_origin(" ".join((author, origin, row.get("notes") or "")))
        else:
            licence, author = licences.dep5_licence(self.paragraphs, source_path)
            origin, loop = "", False
            if not licences.accept_debian(licence):
                raise ValueError(f"licence {licence!r} not accepted")
            held = licences.reserved_origin(author)
        if held:
            raise ValueError(f"its copyright names {held}, kept apart for evaluation")
        return licence, author, origin, loop, fids


def _authors(author):
    """The people a row's author cell names (`a & b`, holders joined by `; `)."""
    return [a.strip() for a in re.split(r"\s*(?:&|;)\s*", author or "") if a.strip()]


def source_keys(row):
    """The keys that tie a manifest row to others of one source: its Freesound sound
    IDs (`fs:ID`); its authors, for Freesound material as Freesound users
    (`fsuser:name`, whichever package redistributes them; "Name (user)" also as
    `fsuser:name` and `fsuser:user`), otherwise within the
    package (`PACKAGE:author:name`); without an author its origin
    (`PACKAGE:origin:URL`); without either the package itself (a Debian package
    without per-file credits: one team's sounds, one source)."""
    fids = (row.get("freesound_id") or "").split()
    keys = [f"fs:{i}" for i in fids]
    freesound = bool(fids) or "freesound.org" in (row.get("origin") or "")
    for a in _authors(row.get("author")):
        if not freesound:
            keys.append(f"{row['package']}:author:{a}")
            continue
        # "Real Name (username)" is the user "username" credited elsewhere by either name
        named = re.fullmatch(r"(.+?)\s*\(([^()]+)\)", a)
        keys += [f"fsuser:{n.lower()}" for n in ((a,) + (named.groups() if named else ()))]
    if not keys:
        keys.append(f"{row['package']}:origin:{row['origin']}" if row.get("origin") else row["package"])
    return keys


def assign_sources(rows):
    """Sets row["source"] of every row (dicts): rows that share any of their
    `source_keys` are one source (the connected components of the key graph), named
    by the least of its author keys (else of all its keys)."""
    parent = {}

    def find(k):
        parent.setdefault(k, k)
        while parent[k] != k:
            parent[k] = parent[parent[k]]
            k = parent[k]
        return k

    keys = [source_keys(r) for r in rows]
    for ks in keys:
        for k in ks[1:]:
            a, b = find(ks[0]), find(k)
            if a != b:
                parent[max(a, b)] = min(a, b)
    members = {}
    for ks in keys:
        for k in ks:
            members.setdefault(find(k), set()).add(k)
    name = {root: min((k for k in ks if not k.startswith("fs:")), default=min(ks)) for root, ks in members.items()}
    for r, ks in zip(rows, keys):
        r["source"] = name[find(ks[0])]


def source_path(package, rel):
    """The path debian/copyright gives a file: a zip member under the archive's
    folder (0snd.pk3:sound/x.ogg -> base/sound/x.ogg), otherwise its path in the
    upstream tree (usr/share/games/<name>/ removed)."""
    archive, member = convert.split_member_path(rel)
    if member is not None and archive.lower().endswith(convert.ZIP_SUFFIXES):
        return os.path.basename(os.path.dirname(archive)) + "/" + member
    return re.sub(r"^usr/share/(games/)?[^/]+/", "", rel)


def read_manifest(path):
    """The rows of an existing manifest (dicts; missing columns empty)."""
    with open(path) as fh:
        return [{c: r.get(c) or "" for c in COLUMNS} for r in csv.DictReader(fh)]


def main():
    import argparse
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("cache")
    ap.add_argument("sources")
    ap.add_argument("manifest")
    ap.add_argument("--only", help="packages to build again (comma-separated); the others' rows are kept")
    args = ap.parse_args()
    cache, sources, manifest = args.cache, args.sources, args.manifest
    only = set(filter(None, (args.only or "").split(",")))
    tmp = os.path.join(cache, "manifest_tmp.wav")
    kept = [r for r in read_manifest(manifest) if r["package"] not in only] if only else []
    rows, claimed, heard = [], set(), {}
    # Freesound sound ID -> the package that has it: another package's copy of one
    # recording (cut or level changed, so not caught by its audio) is left out
    fid_home = {}
    for r in kept:
        if not r["freesound_id"]:
            r["freesound_id"] = " ".join(licences.freesound_ids(r["origin"]))
        for i in r["freesound_id"].split() or licences.freesound_ids(r["origin"]):
            fid_home.setdefault(i, (r["package"], r["path"]))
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
            if only and src["package"] not in only:
                continue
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
                licence, author, origin, loop, fids = src["licence"], "", "", False, []
                if per_file is not None:
                    try:
                        licence, author, origin, loop, fids = per_file(rel, source_path(src["package"], rel),
                                                                       src["class"])
                    except ValueError as e:
                        print(f"manifest: {src['package']} {rel} left out: {e}", file=sys.stderr)
                        continue
                other = next((fid_home[i] for i in fids if i in fid_home and fid_home[i][0] != src["package"]),
                             None)
                if other:
                    print(f"manifest: {src['package']} {rel} left out: the same Freesound recording as "
                          f"{other[0]} {other[1]}", file=sys.stderr)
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
                for i in fids:
                    fid_home.setdefault(i, (src["package"], rel))
                kind = "long" if off - on >= LONG_S else "short"
                rows.append([src["class"], src["package"], version, rel, licence, f"{on:.2f}", f"{off:.2f}",
                             author, origin, "yes" if loop else "", " ".join(fids),
                             origin or src["package"] + ":" + rel, src.get("split") or None, kind])
    # rows as dicts (their split group aside): the collections described by a
    # SOURCES.tsv deal their splits by source, so that cuts of one Freesound
    # recording share a split
    new = [dict(zip(COLUMNS[:10] + ["freesound_id"], r[:11]), split=r[-2], kind=r[-1]) for r in rows]
    assign_sources(kept + new)
    for r, d in zip(rows, new):
        if d["package"] in COLLECTIONS and d["package"] != "mod-sounds":
            r[-3] = d["source"]
    assign_splits(rows)
    for r, d in zip(rows, new):
        d["split"] = r[-2]
    if os.path.exists(tmp):
        os.remove(tmp)
    with open(memo_path + ".part", "w") as fh:
        json.dump(memo, fh)
    os.replace(memo_path + ".part", memo_path)
    # kept rows first, in their order, then the rebuilt packages' rows in source order
    out = kept + new
    with open(manifest, "w", newline="") as fh:
        w = csv.writer(fh, lineterminator="\n")
        w.writerow(COLUMNS)
        w.writerows([r[c] for c in COLUMNS] for r in out)
    print(f"{len(out)} files in {manifest} ({len(new)} built, {len(kept)} kept)")


if __name__ == "__main__":
    main()
