"""Clips with annotations, their engine features, and labelled training windows."""
import os

import numpy as np

import engine_io
from engine_io import FRAME_S


class Clip:
    def __init__(self, wav, events, feats):
        self.wav = wav
        self.events = events      # [(class name, onset s, offset s)]
        self.feats = feats        # (T, 243) int16; row t = vector of frame t - 1

    def coverage(self, names):
        """Per feature row: 1 where its frame overlaps an event of one of `names`."""
        cov = np.zeros(len(self.feats))
        t = np.arange(len(self.feats))
        for name, on, off in self.events:
            if name in names:
                cov[((t - 1) * FRAME_S < off) & (t * FRAME_S > on)] = 1.0
        return cov

    def annotations(self, names):
        return [(on, off) for name, on, off in self.events if name in names]


def load_clip(build_dir, wav, events):
    cache = wav + ".feat.npy"
    if os.path.exists(cache) and os.path.getmtime(cache) >= os.path.getmtime(wav):
        feats = np.load(cache)
    else:
        feats = engine_io.features(build_dir, wav)
        np.save(cache, feats)
    return Clip(wav, events, feats)


def window_fraction(cov, ring):
    """Fraction of covered rows in the window ending at each row (0 before a full window)."""
    c = np.concatenate([[0.0], np.cumsum(cov)])
    frac = np.zeros(len(cov))
    ends = np.arange(ring - 1, len(cov))
    frac[ends] = (c[ends + 1] - c[ends + 1 - ring]) / ring
    return frac


def training_ends(clips, names, ring, min_target=0.3, target_step=2, background_step=6):
    """Window ends per clip: [(clip, target_ends, background_ends)].

    Target windows end while an event of the class sounds, once it fills at least
    `min_target` of the window: the onset and the body of the sound, not its tail (a
    window in which a sound dies away looks like any burst followed by quiet, and a
    model of it fires after knocks). Background windows hold none of the class (they
    may hold other sounds). Windows start at row 3 (the engine's first scored row).
    """
    out = []
    for clip in clips:
        frac = window_fraction(clip.coverage(names), ring)
        ends = np.arange(ring + 2, len(clip.feats))
        t_end = ends * FRAME_S
        inside = np.zeros(len(ends), dtype=bool)
        for on, off in clip.annotations(names):
            inside |= (t_end >= on + min_target * ring * FRAME_S) & (t_end <= off + 2 * FRAME_S)
        out.append((clip, ends[inside][::target_step], ends[frac[ends] == 0][::background_step]))
    return out
