"""Continuous streams of ordinary sound: recordings joined one after the other with
gentle cross-fades, as a camera on a street, in a kitchen or beside a television
hears them for hours.

A stream has no quiet between its recordings: each one fades in while the one
before fades out (equal-power raised-cosine fades of `fade` seconds, so the joins
make no click and no dip in level). Every recording is brought to a level of its
own (RMS `level_db` dBFS, drawn once per placement) and, where it is longer than
`longest`, a stretch of it is taken. The recordings are used in a seeded random
order, all of them before any is used again. The annotation says where each
placement lies in the stream.
"""
import csv

import numpy as np

RATE = 16000


def fade_curves(n):
    """(fade-out, fade-in) of n samples: cos and sin of a quarter turn, so that the
    powers of the two add up to one at every sample of the join."""
    phase = (np.arange(n) + 0.5) / n * (np.pi / 2)
    return np.cos(phase), np.sin(phase)


def build_stream(recordings, seconds, rng, fade=0.5, level_db=(-38, -22), longest=120.0):
    """One stream of `seconds` from `recordings` [(name, samples)].

    Returns (samples, placements): placements [(name, start s, end s, level dBFS)] in
    stream order, each placement's span including its fades (neighbours overlap by
    `fade`). A recording shorter than twice the fade is skipped.
    """
    usable = [(name, x) for name, x in recordings if len(x) >= 2 * int(fade * RATE)]
    if not usable:
        raise ValueError("build_stream: no recording longer than two fades")
    total = int(seconds * RATE)
    nf = int(fade * RATE)
    out, ramp_in = fade_curves(nf)
    y = np.zeros(total + int(longest * RATE) + nf)
    placements = []
    at = 0
    order = []
    while at < total:
        if not order:
            order = list(rng.permutation(len(usable)))
        name, x = usable[order.pop(0)]
        if len(x) > longest * RATE:
            i = int(rng.integers(0, len(x) - int(longest * RATE) + 1))
            x = x[i:i + int(longest * RATE)]
        level = float(rng.uniform(*level_db))
        x = x * (10 ** (level / 20) / (np.sqrt((x ** 2).mean()) + 1e-9))
        x = x.copy()
        if at > 0:                    # the first recording starts the stream unfaded
            x[:nf] *= ramp_in
        x[-nf:] *= out
        y[at:at + len(x)] += x
        placements.append((name, at / RATE, (at + len(x)) / RATE, round(level, 2)))
        at += len(x) - nf
    y = y[:total]
    peak = np.abs(y).max()
    if peak > 0.95:       # the whole stream scaled: the levels stay relative
        y *= 0.95 / peak
    return y, [(n, a, min(b, seconds), lv) for n, a, b, lv in placements if a < seconds]


def write_placements(path, rows):
    """stream,recording,start,end,level rows: rows [(stream wav, [placements])]."""
    with open(path, "w", newline="") as fh:
        w = csv.writer(fh, lineterminator="\n")
        w.writerow(["stream", "recording", "start", "end", "level"])
        for wav, placements in rows:
            for name, a, b, lv in placements:
                w.writerow([wav, name, f"{a:.3f}", f"{b:.3f}", lv])


def read_placements(path):
    """{stream wav: [(recording, start s, end s)]} from `write_placements`' file."""
    out = {}
    with open(path) as fh:
        for row in csv.DictReader(fh):
            out.setdefault(row["stream"], []).append((row["recording"], float(row["start"]), float(row["end"])))
    return out


def recording_at(placements, t):
    """The recording heard at time t (the later one inside a join), or None."""
    hit = None
    for name, a, b in placements:
        if a <= t < b:
            hit = name
    return hit
