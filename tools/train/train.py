#!/usr/bin/python3
"""Trains the project's soundpack models and writes their JSON model sources.

    train.py testpacks --build BUILD_DIR --work DIR --out soundpacks/test
    train.py production --build BUILD_DIR --work DIR --out soundpacks/production

`testpacks`: the test soundpacks' models, one per test signal of make_clip, trained on
seeded clips that mix all test signals over noise, speech-like babble and knocks (the
other signals are negatives of each model), calibrated on a separate validation set,
and reported on a held-out test set.

`production`: the production soundpacks' models (gunshot, plate and tempered glass,
the seven car-alarm patterns, aggression) from the recordings of data/manifest.csv
(fetched by scripts/fetch_training_data.sh, split by recording) and synthesised
glass, car-alarm and gunshot sounds, mixed into backgrounds at 0 to 20 dB SNR.
"""
import argparse
import json
import math
import os
import pickle
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import dataset          # noqa: E402
import detect           # noqa: E402
import engine_io        # noqa: E402
import model as mdl     # noqa: E402

# Soundpack file stem, soundpack name, and its models in the order of the build's
# event names: (model name, make_clip signal).
TEST_PACKS = [
    ("gunshot_test", "Gunshot test", [("Test_Gunshot", "gunshot-test")]),
    ("glass_break_test", "Glass break test", [("Test_Plate_Glass", "plate-glass-test"),
                                              ("Test_Tempered_Glass", "tempered-glass-test")]),
    ("car_alarm_test", "Car alarm test", [("Test_Cleensaw", "cleensaw-test"),
                                          ("Test_Fuzzedsaw", "fuzzedsaw-test"),
                                          ("Test_Reversesaw", "reversesaw-test"),
                                          ("Test_Singletone", "singletone-test"),
                                          ("Test_Tonerise", "tonerise-test"),
                                          ("Test_Tophat", "tophat-test"),
                                          ("Test_Twotone", "twotone-test")]),
    ("aggression_test", "Aggression test", [("Test_Aggression", "aggression-test")]),
]
TEST_RING = 32                 # frames in a test model's window (buffer_len 8192 samples, 0.51 s)
TEST_MIN_DETECTION_MS = 100    # the test soundpacks' MIN_DETECTION


class Progress:
    """One-line progress bar on standard error."""

    def __init__(self, total, label):
        self.total, self.label, self.done, self.t0 = total, label, 0, time.time()

    def step(self, what=""):
        self.done += 1
        width = 30
        full = int(width * self.done / max(self.total, 1))
        sys.stderr.write(f"\r{self.label:<12} [{'#' * full}{'.' * (width - full)}] "
                         f"{self.done}/{self.total} {time.time() - self.t0:6.1f}s {what:<24}")
        if self.done >= self.total:
            sys.stderr.write("\n")
        sys.stderr.flush()


def save_report(report_path, models, report):
    """The trained models (pickle) and the per-model report (JSON) beside each other."""
    with open(report_path + ".pickle", "wb") as fh:
        pickle.dump(models, fh)
    with open(report_path + ".json", "w") as fh:
        json.dump(report, fh, indent=1)


def synthetic_clips(build_dir, work, split, count, negatives, names, seed, snr):
    """Mixed clips of one split; also `negatives` clips of background only."""
    rng = np.random.default_rng(seed)
    os.makedirs(os.path.join(work, split), exist_ok=True)
    clips = []
    bar = Progress(count + negatives, split)
    for i in range(count + negatives):
        wav = os.path.join(work, split, f"{split}_{i:03d}.wav")
        if i < count:
            sig = list(rng.choice(names, size=10))
            bg = ["both", "speech", "noise", "quiet"][i % 4]
        else:
            sig = []
            bg = ["both", "speech", "noise"][i % 3]
        events = engine_io.make_mix(build_dir, wav, seed * 1000 + i, 60, sig, bg, snr)
        clips.append(dataset.load_clip(build_dir, wav, events))
        bar.step(os.path.basename(wav))
    return clips


class Family:
    """Models that share one projection and one background HMM (a universal background
    model trained on windows of every kind), each with its own target HMM."""

    def __init__(self, weights, background, ring):
        self.weights, self.background, self.ring = weights, background, ring


def train_family(signals, clips, ring, dims, background_states, seed):
    rng = np.random.default_rng(seed)
    tdev, bdev = [], []
    for c in clips:
        frac_any = dataset.window_fraction(c.coverage(signals), ring)
        ends = np.arange(ring + 2, len(c.feats), ring)
        for e in ends:
            d = mdl.window_deviations(c.feats[e - ring + 1:e + 1], ring, ring)
            (tdev if frac_any[e] >= 0.35 else bdev).append(d)
    w = mdl.fit_projection(np.concatenate(tdev), np.concatenate(bdev), dims, target_share=0.6)
    sample = np.concatenate([c.feats[3:] for c in clips])
    wq = mdl.quantise_projection(w, sample)
    z = []
    for c in clips:
        y = mdl.project(wq, c.feats)
        ends = np.arange(ring + 2, len(c.feats), 5)
        z.append(mdl.normalise_windows(mdl.windows(y, ring, ends)))
    z = np.concatenate(z)
    z = z[rng.choice(len(z), min(len(z), 3000), replace=False)]
    background = mdl.HMM.train(z, background_states, iterations=6, seed=seed)
    return Family(wq, background, ring)


def train_target(fam, name, signal, clips, target_states, seed):
    rng = np.random.default_rng(seed)
    z = []
    for c, te, _ in dataset.training_ends(clips, [signal], fam.ring):
        if len(te):
            z.append(mdl.normalise_windows(mdl.windows(mdl.project(fam.weights, c.feats), fam.ring, te)))
    z = np.concatenate(z)
    if len(z) > 1500:
        z = z[rng.choice(len(z), 1500, replace=False)]
    target = mdl.HMM.train(z, target_states, iterations=6, seed=seed)
    return mdl.Model(name, fam.ring, fam.weights, target, fam.background)


def hardest_windows(frames, scores, n, apart):
    """Indices into `frames` of the n lowest scores (the most target-like), no two
    closer than `apart` frames; unscored frames (NO_SCORE) are never taken."""
    order = np.argsort(scores, kind="stable")
    taken = []
    for i in order:
        if len(taken) == n or not np.isfinite(scores[i]):
            break
        if all(abs(int(frames[i]) - int(frames[j])) >= apart for j in taken):
            taken.append(i)
    return np.array(taken, dtype=int)


def stream_hard_windows(m, streams, n):
    """The n windows of the ordinary-sound streams that the model `m` takes most for
    its own (lowest scores over all streams, at least half a window apart), projected
    and normalised as the background HMM sees them."""
    found = []         # (score, stream index, end frame), spaced apart within each stream
    for k, (frames, s) in enumerate(clip_scores(m, streams, {})):
        for i in hardest_windows(frames, s, n, m.ring // 2):
            found.append((s[i], k, int(frames[i])))
    picked = sorted(found)[:n]
    y = {k: mdl.project(m.weights, streams[k].feats) for k in {k for _, k, _ in picked}}   # each stream once
    z = [mdl.normalise_windows(mdl.windows(y[k], m.ring, np.array([e]))) for _, k, e in picked]
    return np.concatenate(z) if z else np.zeros((0, m.ring, m.weights.shape[0]))


def train_single(name, cls, clips, ring, dims, target_states, background_states, seed, mixtures=1,
                 background_mixtures=None, background_windows=(2000, 1000), hard=None, ubm=None,
                 relevance=16.0, projection="contrast"):
    """A model with its own projection and background HMM (the production models).

    Projection: the directions whose within-window variation is large while the class
    sounds and small elsewhere (statics and deltas, `model.fit_contrast_projection`),
    or with `projection` "whole" the leading directions of the within-window
    variation of every window alike (`model.fit_whole_projection`).
    Target HMM: windows while the class sounds (as `dataset.training_ends`).
    Background HMM: windows without the class, two thirds of them holding another
    class's event (the sounds a model must not take for its own), one third the rest
    (noise, babble, knocks and the negative recordings).
    With `ubm` (states, mixtures): a universal background HMM of that size trained on
    the target and the background windows together is the background, and the
    target is MAP-adapted from it (`model.HMM.map_adapt`, relevance factor
    `relevance`) rather than trained from scratch."""
    rng = np.random.default_rng(seed)
    ends = dataset.training_ends(clips, [cls], ring, background_step=3)
    others = lambda c: {n for n, _, _ in c.events if n != cls}
    tdev, bdev = [], []
    for c, te, be in ends:
        busy = dataset.window_fraction(c.coverage(others(c)), ring)
        te = te[rng.uniform(size=len(te)) < 0.3]
        be = be[rng.uniform(size=len(be)) < 0.05]
        for e in te:
            tdev.append(mdl.window_deviations(c.feats[e - ring + 1:e + 1], ring, ring))
        for e in be:
            d = mdl.window_deviations(c.feats[e - ring + 1:e + 1], ring, ring)
            bdev += [d, d] if busy[e] > 0 else [d]    # other classes' sounds weigh double
    if projection == "whole":
        w = mdl.fit_whole_projection(np.concatenate(tdev + bdev), dims)
    else:
        w = mdl.fit_contrast_projection(np.concatenate(tdev), np.concatenate(bdev), dims)
    wq = mdl.quantise_projection(w, np.concatenate([c.feats[3:] for c in clips[:20]]))
    zt, zbusy, zquiet = [], [], []
    for c, te, be in dataset.training_ends(clips, [cls], ring, background_step=2):
        y = mdl.project(wq, c.feats)
        busy = dataset.window_fraction(c.coverage(others(c)), ring)
        if len(te):
            zt.append(mdl.normalise_windows(mdl.windows(y, ring, te)))
        for part, sel in ((zbusy, be[busy[be] > 0]), (zquiet, be[busy[be] == 0])):
            if len(sel):
                part.append(mdl.normalise_windows(mdl.windows(y, ring, sel)))

    def pick(parts, n):     # at most n windows of the parts (none when there are none)
        if not parts:
            return np.zeros((0, ring, wq.shape[0]))
        z = np.concatenate(parts)
        return z[rng.choice(len(z), min(n, len(z)), replace=False)]
    busy_n, quiet_n = background_windows
    if ubm is not None:
        zt = pick(zt, 2000)
        zb = np.concatenate([pick(zbusy, busy_n), pick(zquiet, 3000 if not zbusy else quiet_n)])

        def adapted(extra):
            u = mdl.HMM.train(np.concatenate([zt, zb, extra]), ubm[0], iterations=6, seed=seed, mixtures=ubm[1])
            return u.map_adapt(zt, relevance), u
        target, background = adapted(np.zeros((0, ring, wq.shape[0])))
        m = mdl.Model(name, ring, wq, target, background)
        if hard is not None:
            zh = hard(m)
            if len(zh):
                m.target, m.background = adapted(zh)
        return m
    target = mdl.HMM.train(pick(zt, 2000), target_states, iterations=6, seed=seed, mixtures=mixtures)
    # without other classes (a one-class task) the background is the rest alone
    zb = np.concatenate([pick(zbusy, busy_n), pick(zquiet, 3000 if not zbusy else quiet_n)])
    background = mdl.HMM.train(zb, background_states, iterations=6, seed=seed,
                               mixtures=background_mixtures or mixtures)
    m = mdl.Model(name, ring, wq, target, background)
    if hard is not None:
        # a second background, its windows joined by the ordinary sound that the first
        # model takes most for its own (`hard(model)`: windows as above)
        zh = hard(m)
        if len(zh):
            m.background = mdl.HMM.train(np.concatenate([zb, zh]), background_states, iterations=6, seed=seed,
                                         mixtures=background_mixtures or mixtures)
    return m


def clip_scores(m, clips, bg_cache):
    """Float frame scores of every clip, as the engine hands them out: no score (inf)
    in the frames whose audio level is below the default trigger level. The background
    part is shared within a family."""
    out = []
    for c in clips:
        key = (id(m.background), c.wav)
        if key not in bg_cache:
            bg_cache[key] = m.frame_scores(c.feats, part="background")
        frames, bg = bg_cache[key]
        frames, tg = m.frame_scores(c.feats, part="target")
        out.append((frames, np.where(c.scored(frames), tg - bg, detect.NO_SCORE)))
    return out


def evaluate(m, signal, clips, scores, threshold, min_det, tolerance=0.5):
    """(true positives, false alarms, misses) of the model's detections of `signal`
    at `threshold`, a detection counting within `tolerance` s of an onset."""
    tp = fa = miss = 0
    for c, (frames, s) in zip(clips, scores):
        starts = detect.detections(frames, s, threshold, m.ring * 256, min_det, len(c.feats))
        a, b, d = detect.match(c.annotations([signal]), starts, tolerance=tolerance)
        tp, fa, miss = tp + a, fa + b, miss + d
    return tp, fa, miss


# nats: half-width of the threshold neighbourhood whose validation F1 is averaged for
# the production models (their validation split holds few recordings of each class)
PLATEAU = 0.25
# nats: how far the production curve's ends lie beyond the validation scores they
# are set by (a detection starts at a score at or below the threshold)
CURVE_MARGIN = 0.05
# Share of the validation F1 at the calibrated threshold that a raise toward the
# clean checks may not go under.
CHECK_KEEP = 0.9


def event_levels(signal, clips, scores, min_det):
    """Per annotated event of `signal`, the lowest level that the score stays under for
    min_det within the event's matching zone (from 0.5 s before its onset to 0.5 s
    after it, before its offset): a threshold just above it detects the event. An
    event without a score there gets inf."""
    md = max(1, int(np.ceil(min_det / detect.FRAME_MS)))
    ev = []
    for c, (frames, s) in zip(clips, scores):
        t = (frames + 1) * detect.FRAME_MS / 1000.0
        hold = np.array([s[i:i + md + 1].max() for i in range(len(s))])
        for on, off in c.annotations([signal]):
            zone = (t >= on - 0.5) & (t <= on + 0.5) & (t < off)
            ev.append(hold[zone].min() if zone.any() else np.inf)
    return np.array(ev)


def check_floor(thr, worst_ev, signal, checks, scores, min_det, val_f1, keep=CHECK_KEEP):
    """The default threshold raised toward the level that detects every clean check of
    the sound (its synthesis played alone over faint noise): an installer who plays
    the sound near the camera should see it detected at the default sensitivity,
    even where the validation F1 preferred a slightly stricter level. The raise stops
    where the validation F1 (`val_f1`: threshold -> F1) would fall under `keep` times
    its value at `thr` (checked over 20 steps), and never goes beyond the hardest
    validation event's level `worst_ev`: a check the model can only reach by firing
    on much else is left undetected. A check the model never scores long enough
    cannot be helped and is ignored."""
    ev = event_levels(signal, checks, scores, min_det)
    ev = ev[np.isfinite(ev)]
    if len(ev) == 0 or ev.max() < thr:
        return thr
    target = min(float(ev.max()) + 1e-3, worst_ev)
    if target <= thr:       # the threshold already finds every validation event
        return thr
    floor = val_f1(thr) * keep
    best = thr
    for level in np.linspace(thr, target, 21)[1:]:
        if val_f1(level) < floor:
            break
        best = float(level)
    return best


def calibrate(m, signal, clips, scores, min_det, plateau=0.0, clean=False):
    """Default threshold (sensitivity 50) and the curve's spread from validation scores.

    neg: the lowest score in windows holding none of the class; ev: per annotated event
    the lowest level that the score stays under for min_det within the matching zone.
    The threshold is the one of the best event F1 on the validation clips (with the
    engine's detection rules, so that late and repeated detections within one sound
    and false alarms count against it), averaged over the candidate levels within
    `plateau` nats, among 21 levels between the hardest event and the lowest negative
    when these are apart (ties go to the middle), or else among the levels of the
    events themselves (every 2.5th percentile; ties go to the median event). With
    `clean`, overlapping levels are searched only from the easiest events' level (5th
    percentile) up to the lowest negative, as in the separable case: no threshold
    that fires on the validation split outside the sound, at the price of recall.
    Returns (threshold, spread, lowest negative, hardest event, the averaged
    validation F1 at the threshold).
    """
    neg = []
    for c, (frames, s) in zip(clips, scores):
        frac = dataset.window_fraction(c.coverage([signal]), m.ring)
        neg.append(s[frac[frames] == 0])
    ev = event_levels(signal, clips, scores, min_det)
    neg = np.concatenate(neg)
    neg = neg[np.isfinite(neg)]
    neg_min = float(neg.min()) if len(neg) else 0.0
    # an event the engine never scores long enough (too quiet for the trigger level)
    # is missed at every threshold: it counts in the F1, not in the levels searched
    ev = np.array(ev)
    ev = ev[np.isfinite(ev)] if np.isfinite(ev).any() else np.array([neg_min - 1.0])
    worst_ev = float(ev.max())
    if worst_ev < neg_min or clean:     # search between the events and the negatives
        lo = worst_ev if worst_ev < neg_min else float(np.percentile(ev, 5))
        if lo >= neg_min:       # clean, and even the easiest events score above a negative
            lo = neg_min - 0.5
        levels = np.linspace(lo, neg_min, 23)[1:-1]
        mid = 0.5 * (lo + neg_min)
    else:                       # overlapping: every level the events reach
        # just above each level: the engine ends a detection when the score reaches
        # the threshold, so a threshold equal to an event's level would cut it short
        levels = np.unique(np.percentile(ev, np.linspace(0, 100, 41))) + 1e-3
        mid = float(np.median(ev))
    f1 = np.array([detect.prf(*evaluate(m, signal, clips, scores, t, min_det))[2] for t in levels])
    # the mean F1 of the levels within `plateau` nats: a broad optimum rather than the
    # luckiest single level of a small validation split
    near = np.abs(levels[:, None] - levels[None, :]) <= plateau
    smooth = (near * f1[None, :]).sum(axis=1) / near.sum(axis=1)
    best = max(range(len(levels)), key=lambda i: (round(smooth[i], 6), -abs(levels[i] - mid)))
    thr = float(levels[best])
    spread = max(0.25, abs(thr - float(np.median(ev))))
    return thr, spread, neg_min, worst_ev, float(smooth[best])


# ---- calibration by a false-alarm budget -----------------------------------------------

# The soundpack's budget at the default sensitivity on the validation split: false
# alarms per hour of the streams of ordinary sound, and the share of the other
# recordings heard alone (or detections in the quiet between them) that raise it.
BUDGET_PER_HOUR = 1.0
BUDGET_ALONE = 0.02
# The share of that hourly budget the soundpack is held to over the validation and
# the training streams together (`--pooled-share`, `pooled_factors`; 0: validation
# alone). An hour and a half of validation streams cannot see what raises the
# car-alarm soundpack: calibrated on them alone it gave no false alarm there, 4.5 per
# hour in the training streams and 4.7 in the held-out ones. The training streams
# hold no target sound, and a background model sees 3000 windows of all the training
# material, so their hardest passages are not learnt away; they are still training
# material, so the soundpack is held to half the budget there. Only the models that
# fire in them are made stricter: one rate for all made the weakest (Tonerise) lose
# its own syntheses.
POOLED_SHARE = 0.5
# Factor of the negative-frame rate per 10 steps of the sensitivity scale: the curve
# runs from 2^-5 (1/32) of the default rate at 0 to 2^5 at 100.
RATE_STEP = 2.0
# nats: the budget counts the validation detections at each threshold plus this.
# The trainer's float scores and the engine's integer ones differ by 0.0008 nats on
# average on the production models, but by up to 0.015 in a few frames; at a default
# set to the edge of the budget, a frame where the engine's score lies under the
# float one can turn a held score into a detection.
SCORE_MARGIN = 0.01
# Rates tried for the default, from far below one negative frame in the validation
# data to a third of them.
RATE_GRID = np.logspace(-9, np.log10(0.3), 80)


def held_levels(s, min_det):
    """Per frame, the highest score over it and the next min_det frames: a detection
    of at least min_det can start at a threshold only where this lies at or under it."""
    md = max(1, int(np.ceil(min_det / detect.FRAME_MS)))
    if len(s) <= md:
        return np.full(len(s), np.inf)
    w = np.lib.stride_tricks.sliding_window_view(np.r_[s, np.full(md, np.inf)], md + 1)
    return w.max(axis=1)


class BudgetData:
    """One model's validation scores for the budget: streams and recordings heard alone."""

    def __init__(self, model, cls, stream_scores, one_clips, one_scores, min_det, pack_classes, pooled_scores=()):
        self.model, self.cls, self.min_det = model, cls, min_det
        self.stream_scores, self.one_clips, self.one_scores = stream_scores, one_clips, one_scores
        self.pooled_scores = pooled_scores      # the training streams' scores (POOLED_SHARE)
        levels = [held_levels(s, min_det) for _, s in stream_scores]
        for c, (frames, s) in zip(one_clips, one_scores):
            frac = dataset.window_fraction(c.coverage(pack_classes), model.ring)
            levels.append(held_levels(s, min_det)[frac[frames] == 0])
        h = np.sort(np.concatenate(levels))
        self.levels = h[np.isfinite(h)]

    def threshold(self, rate):
        """The threshold under which `rate` of the negative frames' held levels lie;
        below one frame in the data, extended by the slope of the lowest two decades.
        A quantile lies on a frame's level, where the source's four decimals and the
        engine's 16.16 could tip it either way: it is taken 0.1 to 0.2 thousandths of
        a nat under, on the source's grid."""
        return math.floor(self.raw_threshold(rate) * 1e4 - 1) / 1e4

    def raw_threshold(self, rate):
        h = self.levels
        n = len(h)
        if n == 0:
            return -10.0
        if rate * n >= 1:
            return float(np.quantile(h, min(rate, 1.0)))
        slope = max(0.05, (float(np.quantile(h, min(1.0, 100.0 / n))) - h[0]) / 2)
        return float(h[0] - slope * np.log10(1.0 / (rate * n)))


def stream_detections(data, thresholds, part="stream_scores"):
    """Detections of a soundpack's models at `thresholds` in one set of its streams."""
    return sum(len(detect.detections(frames, s, thresholds[m], d.model.ring * 256, d.min_det))
               for m, d in enumerate(data) for frames, s in getattr(d, part))


def pack_counts(data, thresholds, stream_hours):
    """Validation counts of one soundpack (its models' BudgetData and thresholds):
    (stream false alarms per hour, share of other recordings heard alone that raise
    it, recall of its recordings heard alone)."""
    import evaluate as views
    fa = stream_detections(data, thresholds)
    classes = [d.cls for d in data]
    raised = negatives = found = total = 0
    tail = max(d.model.ring for d in data) * 256 / 16000.0
    for k, c in enumerate(data[0].one_clips):
        recs = [e + ("",) for e in c.events]
        starts = [detect.detections(d.one_scores[k][0], d.one_scores[k][1], thresholds[m], d.model.ring * 256,
                                    d.min_det, len(c.feats)) for m, d in enumerate(data)]
        r = views.one_counts(recs, starts, classes, tail)
        quiet = r["fa"] - sum(len([t for t in st if views.attribute(recs, t, tail) in r["raised"]]) for st in starts)
        raised += len(r["raised"]) + max(quiet, 0)
        negatives += sum(e[0] not in classes for e in c.events)
        found += len(r["found"])
        total += sum(e[0] in classes for e in c.events)
    return fa / stream_hours, raised / max(negatives, 1), found / max(total, 1)


def budget_rate(data, stream_hours, share=1.0, margin=None, pooled_hours=0.0, pooled_share=POOLED_SHARE):
    """The highest negative-frame rate up to which every rate of RATE_GRID keeps the
    soundpack within its budget (each model at its threshold of that rate; `share`
    scales the budget, for one model of several). The detections are counted at each
    threshold plus `margin` (default SCORE_MARGIN): the engine's integer scores may
    lie that much under the float ones. Returns (rate, validation counts at it, with
    the margin). With `pooled_hours` of training streams (`BudgetData.pooled_scores`)
    the stream detections of validation and training together must also keep within
    `pooled_share` of the hourly budget."""
    margin = SCORE_MARGIN if margin is None else margin

    def counts_at(rate):
        """(validation counts, whether the soundpack keeps to its budget there)"""
        thr = [d.threshold(rate) + margin for d in data]
        c = pack_counts(data, thr, stream_hours)
        within = c[0] <= BUDGET_PER_HOUR * share + 1e-9 and c[1] <= BUDGET_ALONE * share + 1e-9
        if within and pooled_hours and pooled_share:
            fa = c[0] * stream_hours + stream_detections(data, thr, "pooled_scores")
            within = fa / (stream_hours + pooled_hours) <= BUDGET_PER_HOUR * share * pooled_share + 1e-9
        return c, within

    best, counts = RATE_GRID[0], counts_at(RATE_GRID[0])[0]
    for rate in RATE_GRID:
        c, within = counts_at(rate)
        if not within:
            break
        best, counts = rate, c
    return best, counts


def pooled_factors(data, rate, stream_hours, pooled_hours, pooled_share, margin=None):
    """Per model, the factor (at most 1) of the soundpack's negative-frame rate `rate`
    that holds the stream detections over the validation and the training streams
    together (`BudgetData.pooled_scores`, `pooled_hours` long) within `pooled_share` of
    the hourly budget. While the soundpack's detections there exceed it, the model with
    the most of them is made one step of RATE_GRID stricter (the earlier model on a
    tie): the models that fire on ordinary sound pay for it, and the others keep the
    default the validation budget gave them (one rate for all makes every model
    stricter, and the weakest lose their own sounds). A model already at the grid's
    least rate is not made stricter. Returns (factors, detections over both at them),
    counted at each threshold plus `margin` (default SCORE_MARGIN)."""
    margin = SCORE_MARGIN if margin is None else margin
    step = RATE_GRID[1] / RATE_GRID[0]
    limit = BUDGET_PER_HOUR * pooled_share * (stream_hours + pooled_hours) + 1e-9
    factors = [1.0] * len(data)

    def fired(m):
        thr = [data[m].threshold(rate * factors[m]) + margin]
        return (stream_detections([data[m]], thr) + stream_detections([data[m]], thr, "pooled_scores"))

    counts = [fired(m) for m in range(len(data))]
    while sum(counts) > limit:
        free = [m for m in range(len(data)) if counts[m] and rate * factors[m] / step >= RATE_GRID[0]]
        if not free:
            break
        worst = max(free, key=lambda m: (counts[m], -m))
        factors[worst] /= step
        counts[worst] = fired(worst)
    return factors, sum(counts)


CURVE_POSITIONS = [0, 32, 64, 96, 128, 160, 192, 224, 255]
# Least steps between neighbouring curve points (nats): the stricter points lie at
# least a thousandth under each other; the more sensitive ones at least the source's
# grid (a ten-thousandth) over each other, since the default lies only 0.1 to 0.2
# thousandths under the level of a validation frame (`BudgetData.threshold`) and a
# step of a thousandth above it can cross a level that many validation frames share.
CURVE_STEP_DOWN = 1e-3
CURVE_STEP_UP = 1e-4
# Factor by which the validation stream false alarms may grow per 10 steps of the
# knob above the default (the operator's next step must not swamp them).
FA_GROWTH = 2.5


def curve_rates(rate):
    """The negative-frame rate of every curve position: RATE_STEP^((sensitivity -
    50) / 10) times the default's."""
    return [min(rate * RATE_STEP ** ((p * 100.0 / 256 - 50) / 10), 0.5) for p in CURVE_POSITIONS]


def rise(threshold, below):
    """A more sensitive point's threshold: at least CURVE_STEP_UP over the point below."""
    return max(threshold, round(below + CURVE_STEP_UP, 4))


def knob_rates(data, rate, stream_hours, factors=None):
    """The negative-frame rate of every curve position (`curve_rates`), but above the
    default held to the rate at which the soundpack's validation stream false alarms,
    with the thresholds the curve will have, stay within FA_GROWTH per 10 steps of
    those at the default (counted from at least one false alarm in the validation
    hours); each position's rate is sought upward from the previous one's. A model's
    thresholds are those of its `factors` (`pooled_factors`; 1 each by default) times
    these rates."""
    factors = factors or [1.0] * len(data)
    rates = curve_rates(rate)
    below = [d.threshold(rate * f) for d, f in zip(data, factors)]
    base = max(pack_counts(data, below, stream_hours)[0], 1.0 / stream_hours)
    prev = rate
    for k, p in enumerate(CURVE_POSITIONS):
        s = p * 100.0 / 256
        if s <= 50:
            continue
        limit = base * FA_GROWTH ** ((s - 50) / 10) + 1e-9
        best = prev
        for r in np.geomspace(prev, max(rates[k], prev), 24)[1:]:
            if pack_counts(data, [rise(d.threshold(r * f), t) for d, f, t in zip(data, factors, below)],
                           stream_hours)[0] > limit:
                break
            best = r
        rates[k] = prev = best
        below = [rise(d.threshold(best * f), t) for d, f, t in zip(data, factors, below)]
    return rates


def budget_curve(d, rate, rates=None, factor=1.0):
    """Nine curve points over positions 0..255: the threshold of the negative-frame
    rate of each position (`rates`, from `knob_rates`, or by default `curve_rates`),
    strictly rising. Where many negative frames share one level (a steady sound),
    neighbouring rates give one threshold: the points are then spread from the
    default outward, the stricter ones downward and the more sensitive ones upward
    (CURVE_STEP_DOWN, CURVE_STEP_UP), so that the default stays the level that kept
    the budget. `factor`: the model's share of each rate (`pooled_factors`)."""
    t = [d.threshold(r * factor) for r in (rates or curve_rates(rate))]
    for k in range(3, -1, -1):
        t[k] = min(t[k], round(t[k + 1] - CURVE_STEP_DOWN, 4))
    for k in range(5, len(t)):
        t[k] = rise(t[k], t[k - 1])
    return list(zip(CURVE_POSITIONS, t))


def write_annotations(path, clips):
    """wav,class,onset,offset,snr,recording rows (class "-" for a clip without events;
    snr, the event's level above the background in dB, empty where unknown;
    recording, the name of the recording heard, where known)."""
    with open(path, "w") as fh:
        fh.write("wav,class,onset,offset,snr,recording\n")
        for c in clips:
            if not c.events:
                fh.write(f"{c.wav},-,0,0,,\n")
            snr = getattr(c, "snr", [""] * len(c.events))
            names = getattr(c, "names", [""] * len(c.events))
            for (name, on, off), db, rec in zip(c.events, snr, names):
                fh.write(f"{c.wav},{name},{on:.3f},{off:.3f},{db},{rec}\n")


def curve_over_validation(thr, neg_min, worst_ev, spread):
    """The production models' sensitivity curve: from a threshold just under the lowest
    validation score without the sound (no false alarm on the validation split) at
    position 0, through the default at 128, to the hardest validation event's level
    (every validation event found) at 255; each end at least `spread` from the default."""
    least = min(neg_min - CURVE_MARGIN, thr - spread)
    most = max(worst_ev + CURVE_MARGIN, thr + spread)
    return mdl.sensitivity_curve_span(thr, least, most)


def train_packs(packs, train, val, test, ring, args, out_dir, report_path, shared=True, plateau=0.0,
                candidates=1, curve=None, clean=False, checks=None):
    """Models of `packs`, thresholds calibrated on `val`, figures on `test`. shared: one
    family (projection and background HMM) for all models and one target HMM per model;
    otherwise every model has its own projection and background (`train_single`), and
    `candidates` of them are trained from different seeds, the one of the best averaged
    validation F1 kept (the first on a tie; candidate 0 is the single model's seed).
    packs: [(stem, soundpack name, min_detection_ms, [(model name, class)])]; ring:
    frames in a model's window, one number (shared) or one per soundpack stem. plateau
    and clean: see `calibrate`. curve: (threshold, lowest negative, hardest event, spread) ->
    sensitivity curve; by default `model.sensitivity_curve` (the spread around the
    threshold). checks: {class: [Clip]} clean checks that the default threshold must
    detect (`check_floor`)."""
    os.makedirs(out_dir, exist_ok=True)
    todo = [(pack, md, mname, cls) for pack, _, md, models in packs for mname, cls in models]
    tries = 1 if shared else candidates
    bar = Progress(len(todo) * tries + shared, "models")
    if shared:
        fam = train_family(sorted({cls for *_, cls in todo}), train, ring, args.dims, args.background_states, 7)
        bar.step("background")
    models, report, family_cache = {}, [], {}
    for i, (pack, md, mname, cls) in enumerate(todo):
        tried = []
        for k in range(tries):
            if shared:
                m = train_target(fam, mname, cls, train, args.target_states, seed=100 + i)
            else:
                m = train_single(mname, cls, train, ring[pack], args.dims, args.target_states,
                                 args.background_states, seed=100 + i + 1000 * k, mixtures=args.mixtures)
            # background scores: one family shares them; a single model has its own
            cache = family_cache if shared else {}
            vs = clip_scores(m, val, cache)
            cal = calibrate(m, cls, val, vs, md, plateau, clean)
            tried.append((m, cal, cache, vs))
            if tries > 1:
                bar.step(f"{mname} #{k}")
        best = max(range(tries), key=lambda k: (round(tried[k][1][4], 6), -k))
        m, (thr, spread, neg_min, worst_ev, _), cache, vs = tried[best]
        models[mname] = m
        calibrated = thr
        if checks and cls in checks:
            def val_f1(t, m=m, cls=cls, vs=vs, md=md):
                return detect.prf(*evaluate(m, cls, val, vs, t, md))[2]
            thr = check_floor(thr, worst_ev, cls, checks[cls], clip_scores(m, checks[cls], {}), md, val_f1)
        ts = clip_scores(m, test, cache)
        tp, fa, miss = evaluate(m, cls, test, ts, thr, md)
        p, r, f = detect.prf(tp, fa, miss)
        points = curve(thr, neg_min, worst_ev, spread) if curve else mdl.sensitivity_curve(thr, spread)
        src = m.to_json(thr, points)
        with open(os.path.join(out_dir, mname + ".json"), "w") as fh:
            json.dump(src, fh, separators=(",", ":"))
            fh.write("\n")
        report.append({"pack": pack, "model": mname, "class": cls, "threshold": thr,
                       "validation_threshold": calibrated,
                       "val_lowest_negative": neg_min, "val_hardest_event": worst_ev,
                       "test_tp": tp, "test_fa": fa, "test_miss": miss,
                       "precision": p, "recall": r, "f1": f,
                       "candidate": best, "candidates_val_f1": [t[1][4] for t in tried]})
        if tries == 1:
            bar.step(mname)
    save_report(report_path, models, report)
    print(f"{'model':<28}{'threshold':>10}{'val neg':>9}{'val ev':>9}{'TP':>5}{'FA':>5}{'miss':>5}{'F1':>7}"
          "   (float scores, test split)")
    for r in report:
        print(f"{r['model']:<28}{r['threshold']:>10.3f}{r['val_lowest_negative']:>9.3f}"
              f"{r['val_hardest_event']:>9.3f}{r['test_tp']:>5}{r['test_fa']:>5}{r['test_miss']:>5}{r['f1']:>7.3f}")


def cmd_testpacks(args):
    build = os.path.abspath(args.build)
    names = engine_io.signal_names(build)
    snr = (5, 25)
    train = synthetic_clips(build, args.work, "train", args.clips, args.clips // 6, names, 11, snr)
    val = synthetic_clips(build, args.work, "val", max(4, args.clips // 3), 3, names, 12, snr)
    test = synthetic_clips(build, args.work, "test", max(4, args.clips // 4), 2, names, 13, snr)
    write_annotations(os.path.join(args.work, "test_split.csv"), test)
    write_annotations(os.path.join(args.work, "val_split.csv"), val)
    packs = [(stem, name, TEST_MIN_DETECTION_MS, models) for stem, name, models in TEST_PACKS]
    # An installer plays one test signal after the other to check the camera: a model
    # that wakes on another model's signal is worse there than one that misses a faint one.
    train_packs(packs, train, val, test, TEST_RING, args, args.out, os.path.join(args.work, "testpacks_report"),
                clean=True)
    return 0


def per_pack(option, pack):
    """The value a `PACK=VALUE,...` option gives a soundpack (None when it names
    others only, or is empty)."""
    for item in filter(None, (option or "").split(",")):
        name, value = item.split("=")
        if name == pack:
            return value
    return None


def background_size(args, pack):
    """(states, mixtures, (windows with other sounds, windows of the rest)) of a
    soundpack's background HMMs: `--background PACK=SxM`, else the defaults; the
    windows of the rest (streams, quiet stretches) `--quiet-windows PACK=N`, else
    1000 per mixture of `--background` (1000 without it)."""
    size = per_pack(args.background, pack)
    st, mx = (args.background_states, args.mixtures) if size is None else map(int, size.split("x"))
    per = 1 if size is None else mx     # without --background the counts do not follow --mixtures
    quiet = per_pack(args.quiet_windows, pack)
    return st, mx, (2000 * per, int(quiet) if quiet else 1000 * per)


def ubm_size(args, pack):
    """(states, mixtures) of a soundpack's universal background (`--ubm PACK=SxM,...`
    or one SxM for every soundpack), or None: target and background trained apart."""
    size = args.ubm if args.ubm and "=" not in args.ubm else per_pack(args.ubm, pack)
    return tuple(map(int, size.split("x"))) if size else None


def candidate_count(args, pack):
    """Models trained per class of a soundpack: `--candidates N` (every soundpack) or
    `PACK=N,...` (1 for a soundpack not named)."""
    counts = str(args.candidates)
    if "=" not in counts:
        return int(counts)
    return int(per_pack(counts, pack) or 1)


# A candidate model must find at least this many of its class's clean checks (4 per
# synthesised class, `production.clean_checks`) at its share of the budget: an
# installer who plays the sound near the camera must see it raised at the default.
CHECKS_NEEDED = 2
# seconds after a check's onset within which its detection must start
CHECK_TOLERANCE = 0.75


def checks_found(m, cls, checks, threshold, min_det):
    """How many of the clean checks of `cls` the model detects at `threshold` (None
    for a class without syntheses)."""
    if not checks or cls not in checks:
        return None
    return evaluate(m, cls, checks[cls], clip_scores(m, checks[cls], {}), threshold, min_det,
                    tolerance=CHECK_TOLERANCE)[0]


def pick_candidate(tried):
    """Index of the candidate to keep of [(validation recall, rate, data, clean checks
    found or None)]: one that finds CHECKS_NEEDED of its checks (or has none to find)
    before one that does not; then the higher validation recall, the higher rate (the
    more sensitive default at the same budget), the earlier candidate."""
    return max(range(len(tried)), key=lambda j: (
        tried[j][3] is None or tried[j][3] >= CHECKS_NEEDED, round(tried[j][0], 6), tried[j][1], -j))


def train_budget_packs(packs, train, val_one, val_streams, stream_hours, ring, args, out_dir, report_path,
                       checks=None, pooled_streams=(), pooled_hours=0.0):
    """The production models, each soundpack calibrated by its false-alarm budget.

    Every model is trained `candidate_count` times from different seeds; held alone to
    its share of the soundpack's budget, a candidate that finds CHECKS_NEEDED of its
    clean checks (`checks`: {class: [Clip]}) comes before one that does not, and among
    those the one that finds most of its validation recordings heard alone is kept.
    Then one negative-frame rate is chosen for the whole soundpack (`budget_rate`):
    its models' default thresholds, and their curves around it (`budget_curve`).
    `pooled_streams` (the training streams, `pooled_hours` long) are counted with the
    validation streams against `args.pooled_share` of the budget."""
    os.makedirs(out_dir, exist_ok=True)
    todo = [(pack, md, mname, cls) for pack, _, md, models in packs for mname, cls in models]
    bar = Progress(sum(candidate_count(args, pack) for pack, *_ in todo), "models")
    models, report, i = {}, [], 0
    only = set(filter(None, (args.packs or "").split(",")))
    for pack, _, md, pack_models in packs:
        if only and pack not in only:       # a trial on some soundpacks: the seeds stay those of a full run
            i += len(pack_models)
            continue
        classes = [cls for _, cls in pack_models]
        data = []
        states, mixtures, windows = background_size(args, pack)
        n_hard = int(per_pack(args.hard_windows, pack) or 0)
        hard = (lambda mm, n=n_hard: stream_hard_windows(mm, pooled_streams, n)) if n_hard and pooled_streams \
            else None
        if n_hard and not pooled_streams:
            print(f"\n{pack}: --hard-windows needs training streams (--train-stream-hours); none taken",
                  file=sys.stderr)
        for mname, cls in pack_models:
            tried = []
            for k in range(candidate_count(args, pack)):
                m = train_single(mname, cls, train, ring[pack], args.dims, args.target_states,
                                 states, seed=100 + i + 1000 * k, mixtures=args.mixtures,
                                 background_mixtures=mixtures, background_windows=windows, hard=hard,
                                 ubm=ubm_size(args, pack), relevance=args.relevance,
                                 projection=args.projection)
                d = BudgetData(m, cls, clip_scores(m, val_streams, {}), val_one, clip_scores(m, val_one, {}),
                               md, classes, clip_scores(m, pooled_streams, {}) if args.pooled_share else ())
                rate, counts = budget_rate([d], stream_hours, share=1.0 / len(pack_models),
                                           pooled_hours=pooled_hours, pooled_share=args.pooled_share)
                found = checks_found(m, cls, checks, d.threshold(rate), md)
                tried.append((counts[2], rate, d, found))
                bar.step(f"{mname} #{k}")
            best = pick_candidate(tried)
            if tried[best][3] is not None and tried[best][3] < CHECKS_NEEDED:
                print(f"\n{mname}: no candidate finds {CHECKS_NEEDED} of its clean checks at its share of "
                      f"the budget (best {max(t[3] for t in tried)}); try more --candidates", file=sys.stderr)
            data.append(tried[best][2])
            data[-1].candidate = best
            data[-1].candidates = [round(t[0], 4) for t in tried]
            data[-1].candidates_checks = [t[3] for t in tried]
            i += 1
        rate, counts = budget_rate(data, stream_hours, pooled_share=0.0)
        factors, pooled_fa = [1.0] * len(data), None
        if pooled_hours and args.pooled_share:
            # the validation budget gave the rate; the models that fire in the training
            # streams are made stricter until both sets of streams keep the pooled share
            before = [stream_detections([d], [d.threshold(rate) + SCORE_MARGIN], "pooled_scores") for d in data]
            factors, _ = pooled_factors(data, rate, stream_hours, pooled_hours, args.pooled_share)
            thr = [d.threshold(rate * f) for d, f in zip(data, factors)]
            counted = [t + SCORE_MARGIN for t in thr]      # as the budget counts them
            counts = pack_counts(data, counted, stream_hours)
            pooled_fa = stream_detections(data, counted, "pooled_scores")
            print(f"\n{pack}: {pooled_fa} false alarms in {pooled_hours:.1f} h of training streams at the default "
                  f"(was {sum(before)}); per model: " + "; ".join(
                      f"{d.model.name} {b} -> factor {f:.3g}, checks {checks_found(d.model, d.cls, checks, t, md)}"
                      for d, b, f, t in zip(data, before, factors, thr)))
        rates = knob_rates(data, rate, stream_hours, factors)
        srcs = []
        for d, f in zip(data, factors):
            curve = budget_curve(d, rate, rates, f)
            thr = curve[4][1]
            srcs.append(d.model.to_json(thr, curve))
            models[d.model.name] = d.model
            with open(os.path.join(out_dir, d.model.name + ".json"), "w") as fh:
                json.dump(srcs[-1], fh, separators=(",", ":"))
                fh.write("\n")
            report.append({"pack": pack, "model": d.model.name, "class": d.cls, "threshold": thr,
                           "curve": curve, "negative_frame_rate": rate * f, "pooled_factor": f,
                           "val_streams_fa_per_hour": counts[0], "val_alone_negatives_raising": counts[1],
                           "val_alone_recall": counts[2], "candidate": d.candidate,
                           "candidates_val_alone_recall": d.candidates,
                           "candidates_checks_found": d.candidates_checks})
            if pooled_fa is not None:
                report[-1]["train_streams_false_alarms"] = pooled_fa
        # the validation counts along the knob, as the engine sets the thresholds
        import evaluate as views
        steps = []
        for sens in range(0, 101, 10):
            c = pack_counts(data, [views.threshold_at(src, max(sens, 0)) for src in srcs], stream_hours)
            steps.append([sens, round(c[0], 3), round(c[1], 4), round(c[2], 4)])
        for r in report[-len(data):]:
            r["val_by_sensitivity"] = steps
        print(f"{pack}: validation by sensitivity (streams FA/h, share of others raising, recall): "
              + "; ".join(f"{a}: {b:.2f}, {100 * c:.1f} %, {d:.2f}" for a, b, c, d in steps))
    save_report(report_path, models, report)
    print(f"{'model':<28}{'threshold':>10}{'frame rate':>12}{'val FA/h':>10}{'val alone FA':>14}{'val recall':>12}"
          "   (float scores, validation, per soundpack)")
    for r in report:
        print(f"{r['model']:<28}{r['threshold']:>10.3f}{r['negative_frame_rate']:>12.2e}"
              f"{r['val_streams_fa_per_hour']:>10.2f}{100 * r['val_alone_negatives_raising']:>13.1f}%"
              f"{r['val_alone_recall']:>12.3f}")


def cmd_production(args):
    import production
    build = os.path.abspath(args.build)
    cache = os.path.expanduser(args.data)
    named = production.named_recordings(args.manifest, cache)
    rec = {s: {c: [x for _, x in v] for c, v in part.items()} for s, part in named.items()}
    bar = Progress(7, "clips")
    train = production.mixed_clips(build, args.work, "train", rec["train"], args.clips, args.clips // 8, 21,
                                   augment=args.augment)
    bar.step("train")
    if args.alone_train:
        # the training recordings heard alone over quiet noise, the negatives among
        # them annotated: every kind of sound starting out of quiet, at many levels,
        # is a background window of every model (and each class's own a target one)
        train = train + production.one_at_a_time_clips(build, args.work, "train", named["train"], 25,
                                                        per_class=args.alone_train, label_negatives=True)
    train_streams, train_rows = [], []
    if args.train_stream_hours:
        # ordinary sound for hours (street, weather, machines, music, speech): windows
        # of the backgrounds without any event, and false alarms the budget counts
        train_streams, train_rows, _ = production.stream_clips(build, args.work, "train",
                                                               production.long_named(args.manifest, cache, "train"),
                                                               args.train_stream_hours, 29)
        train = train + train_streams
    bar.step("train, one at a time and streams")
    held = max(4, args.clips // 2)
    test = production.mixed_clips(build, args.work, "test", rec["test"], held, held // 6, 23)
    bar.step("test")
    val_one = production.one_at_a_time_clips(build, args.work, "val", named["val"], 26, label_negatives=True)
    bar.step("val, one at a time")
    one = production.one_at_a_time_clips(build, args.work, "test", named["test"], 24, label_negatives=True)
    bar.step("test, one at a time")
    val_streams, val_rows, val_material = production.stream_clips(
        build, args.work, "val", production.long_named(args.manifest, cache, "val"), args.val_stream_hours, 27)
    bar.step("val streams")
    _, test_rows, test_material = production.stream_clips(
        build, args.work, "test", production.long_named(args.manifest, cache, "test"), args.test_stream_hours, 28,
        features=False)
    bar.step("test streams")
    import streams
    streams.write_placements(os.path.join(args.work, "val_streams.csv"), val_rows)
    streams.write_placements(os.path.join(args.work, "test_streams.csv"), test_rows)
    if train_rows:      # for scanning the training streams with the engine (the budget's pooled share)
        streams.write_placements(os.path.join(args.work, "train_streams.csv"), train_rows)
    print(f"streams: validation {args.val_stream_hours:.1f} h from {val_material / 60:.1f} min of recordings, "
          f"test {args.test_stream_hours:.1f} h from {test_material / 60:.1f} min")
    write_annotations(os.path.join(args.work, "test_split.csv"), test)
    write_annotations(os.path.join(args.work, "test_one_at_a_time.csv"), one)
    write_annotations(os.path.join(args.work, "val_one_at_a_time.csv"), val_one)
    checks = production.clean_checks(build, os.path.join(args.work, "checks"))
    train_budget_packs(production.PACKS, train, val_one, val_streams, args.val_stream_hours, production.RING,
                       args, args.out, args.report or os.path.join(args.work, "production_report"), checks,
                       train_streams, args.train_stream_hours if train_streams else 0.0)
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    t = sub.add_parser("testpacks", help="train the test soundpacks' models")
    t.add_argument("--out", default="soundpacks/test")
    t.add_argument("--clips", type=int, default=48, help="training clips of 60 s")
    p = sub.add_parser("production", help="train the production soundpacks' models")
    p.add_argument("--out", default="soundpacks/production")
    p.add_argument("--clips", type=int, default=100, help="training clips of 60 s")
    p.add_argument("--data", default="~/.cache/sonivale-data", help="scripts/fetch_training_data.sh's cache")
    p.add_argument("--manifest", default="data/manifest.csv")
    # The one-model soundpacks train fast, and their recall varies most with the seed
    # (Gunshot's validation recall at the budget went from 0.25 to 0.50 over four seeds).
    p.add_argument("--candidates", default="gunshot=4,glass_break=3,aggression=3",
                   help="models trained per class from different seeds, the best on validation kept: "
                        "one number for every soundpack, or PACK=N,... (1 for the others)")
    p.add_argument("--alone-train", type=int, default=8,
                   help="also train on the training recordings heard one at a time, with this many "
                        "syntheses of each synthesised class (0: not)")
    # Two hours reach every training recording of ordinary sound (150 minutes, heard
    # in stretches of up to 2 minutes); an hour and a half of validation streams holds
    # the music and speech that half an hour missed, so the budget sees them.
    p.add_argument("--train-stream-hours", type=float, default=2.0,
                   help="hours of streams of the training split's long recordings among the training clips")
    p.add_argument("--val-stream-hours", type=float, default=1.5)
    p.add_argument("--pooled-share", type=float, default=POOLED_SHARE,
                   help="share of the hourly budget over validation and training streams together (0: validation only)")
    p.add_argument("--report", help="report path without extension (default WORK/production_report)")
    p.add_argument("--packs", help="train only these soundpacks (comma-separated stems; trials)")
    p.add_argument("--background", help="background HMM sizes per soundpack, e.g. gunshot=20x2,aggression=20x2")
    p.add_argument("--quiet-windows", help="background windows without any event per soundpack (default 1000, "
                   "or 1000 per mixture of --background), e.g. car_alarm=3000")
    # The stream windows a first model takes most for its own (calm synthesised speech
    # for glass break) hold a gunshot or glass-break default down; heard by a second
    # background they no longer do (validation recall at the budget 0.33 -> 0.58 and
    # 0.44 -> 0.78). Not for car alarm and aggression: no better on validation.
    p.add_argument("--hard-windows", default="gunshot=100,glass_break=100",
                   help="per soundpack, N windows of the training streams that a first model takes most for its "
                        "own join its background's windows and the background is trained again (PACK=N,...; "
                        "'' for none)")
    # Trial options (default off until cross-validated, tools/train/crossval.py).
    p.add_argument("--ubm", help="a universal background HMM of SxM (states x mixtures) trained on the target "
                   "and background windows together, the target MAP-adapted from it: SxM for every soundpack or "
                   "PACK=SxM,...")
    p.add_argument("--relevance", type=float, default=16.0,
                   help="MAP relevance factor r (alpha = n / (n + r)) with --ubm")
    # A trial (docs/generalisation.md): with the microphone's band on each event alone
    # (commit a648d4f) the cross-validated gunshot recall rose at every setting, but
    # the band became a cue and the production model found 1 of its 4 clean checks;
    # with the band over whole clips it finds them, and cross-validated is no better
    # than without at the default. The training clips are shared by every soundpack.
    p.add_argument("--augment", action=argparse.BooleanOptionalAction, default=False,
                   help="training clips: every real positive drawn more often (glass too), each event heard "
                        "from where it sounds (distance, a room), half the clips through a camera microphone's band")
    p.add_argument("--projection", choices=("contrast", "whole"), default="contrast",
                   help="contrast: target against background windows; whole: principal directions of every "
                        "window alike")
    # Six hours hear nearly every held-out recording of ordinary sound (147 minutes in
    # stretches of up to 2 minutes), most of them more than once, at levels of their
    # own: a rate of about one false alarm per hour is then counted from several, not
    # from one or two, and hangs less on which stretches of which tracks a draw holds.
    p.add_argument("--test-stream-hours", type=float, default=6.0)
    for q in (t, p):
        q.add_argument("--build", default="build/default")
        q.add_argument("--work", required=True, help="scratch directory for clips and features")
        q.add_argument("--dims", type=int, default=16)
        q.add_argument("--target-states", type=int, default=6)
        q.add_argument("--background-states", type=int, default=12)
        q.add_argument("--mixtures", type=int, default=1,
                       help="Gaussian components per state (production models)")
    p.set_defaults(dims=12, target_states=8, background_states=10)
    args = ap.parse_args()
    return cmd_testpacks(args) if args.cmd == "testpacks" else cmd_production(args)


if __name__ == "__main__":
    sys.exit(main())
