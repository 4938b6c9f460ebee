"""Clips with annotations, their engine features, and labelled training windows."""
import os

import numpy as np

import engine_io
from engine_io import FRAME_S


class Clip:
    def __init__(self, wav, events, feats, levels=None):
        self.wav = wav
        self.events = events      # [(class name, onset s, offset s)]
        self.feats = feats        # (T, 243) int16; row t = vector of frame t - 1
        self.levels = levels      # (T,) the engine's audio level at frame t, 16.16 dB

    def scored(self, frames):
        """Whether the engine scores each of `frames` at its default trigger level
        (every frame when the levels are not known)."""
        if self.levels is None:
            return np.ones(len(frames), dtype=bool)
        return self.levels[np.asarray(frames, dtype=int)] >= engine_io.TRIGGER_LEVEL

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
    cache, level_cache = wav + ".feat.npy", wav + ".level.npy"
    fresh = lambda p: os.path.exists(p) and os.path.getmtime(p) >= os.path.getmtime(wav)
    if fresh(cache) and fresh(level_cache):
        feats, levels = np.load(cache), np.load(level_cache)
    else:
        feats, levels = engine_io.features_and_levels(build_dir, wav)
        np.save(cache, feats)
        np.save(level_cache, levels)
    return Clip(wav, events, feats, levels)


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
    may hold other sounds). Windows start at row 3 (the engine's first scored row) and
    end in frames the engine scores (loud enough for the default trigger level).
    """
    out = []
    for clip in clips:
        frac = window_fraction(clip.coverage(names), ring)
        ends = np.arange(ring + 2, len(clip.feats))
        ends = ends[clip.scored(ends)]
        t_end = ends * FRAME_S
        inside = np.zeros(len(ends), dtype=bool)
        for on, off in clip.annotations(names):
            inside |= (t_end >= on + min_target * ring * FRAME_S) & (t_end <= off + 2 * FRAME_S)
        out.append((clip, ends[inside][::target_step], ends[frac[ends] == 0][::background_step]))
    return out
