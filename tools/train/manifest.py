#!/usr/bin/python3
"""Builds data/manifest.csv from data/sources.csv and the extracted packages.

    manifest.py CACHE SOURCES.csv MANIFEST.csv

Every file matched by a source row becomes one manifest row (a glob of the form
WAD:LUMP matches the sound lumps of that name pattern inside the WAD file, one of
the form CAT:NN the sounds of an OpenTTD catalogue by their two-digit index): class,
package, version, path in the package, licence (from the source row, checked by hand
against the package's debian/copyright), onset and offset in seconds. A file that
cannot be read is left out with a message. Onset and offset mark
the sound's non-silent span: from the first to the last 10 ms block within 40 dB of
the file's loudest block (the files are one-shot effects or uniform recordings).
"""
import csv
import fnmatch
import glob
import os
import subprocess
import sys
import wave

import numpy as np

import convert


def deb_version(cache, package):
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
    block = rate // 100
    n = len(x) // block
    if n == 0:
        return 0.0, len(x) / rate
    e = (x[:n * block].reshape(n, block) ** 2).mean(axis=1)
    on = np.nonzero(e >= e.max() * 1e-4)[0]
    return on[0] * block / rate, (on[-1] + 1) * block / rate


def main():
    cache, sources, manifest = sys.argv[1:4]
    tmp = os.path.join(cache, "manifest_tmp.wav")
    rows = []
    with open(sources) as fh:
        for src in csv.DictReader(fh):
            root = os.path.join(cache, "x", src["package"])
            version = deb_version(cache, src["package"])
            archive, member = convert.split_member_path(src["glob"])
            if member is None:
                paths = sorted(glob.glob(os.path.join(root, src["glob"])))
            else:
                names = convert.archive_members(os.path.join(root, archive))
                paths = [os.path.join(root, archive) + ":" + n for n in sorted(fnmatch.filter(names, member))]
            for path in paths:
                rel = os.path.relpath(path, root)
                try:
                    on, off = span(read_16k(path, tmp))
                except (subprocess.CalledProcessError, ValueError, KeyError) as e:
                    print(f"manifest: {rel} left out: unreadable ({e})", file=sys.stderr)
                    continue
                rows.append([src["class"], src["package"], version, rel, src["licence"], f"{on:.2f}", f"{off:.2f}"])
    os.remove(tmp)
    with open(manifest, "w", newline="") as fh:
        w = csv.writer(fh, lineterminator="\n")
        w.writerow(["class", "package", "version", "path", "licence", "onset", "offset"])
        w.writerows(rows)
    print(f"{len(rows)} files in {manifest}")


if __name__ == "__main__":
    main()
