#!/usr/bin/python3
"""Generalisation measured across sources: cross-validation of one soundpack by source.

    crossval.py run --pack gunshot --work DIR [--folds N] [--seed S] [--baseline today,7efefef]
                    [--data CACHE] [--build BUILD] [--prepared EARLIER_WORK] [-- TRAINER OPTIONS]
    crossval.py report --pack gunshot --work DIR [--table OUT.md] [--png OUT.png]

A source is a package or repository and, inside it, an author or an original
recording (data/manifest.csv, column `source`): cuts and variants of one recording
share it. `run` deals the sources into folds (`folds`): every source holding a
recording of the soundpack's classes is a fold of its own (leave one source out), or
with --folds N those sources are dealt into N folds; every other source (negatives,
other classes) is dealt into the folds too, so that every recording is held out
exactly once and no source lies on both sides of a fold. Each fold then:

  - writes its manifest (`fold_manifest`): the held-out sources are `test`, the
    training side's sources are dealt into `train` and `val` (the trainer's
    calibration split, so a fold calibrates on its own training sources only);
  - trains the soundpack with `train.py production` on it (TRAINER OPTIONS after
    `--` go to the trainer, e.g. `-- --ubm 16x4`);
  - builds the soundpack with zutool and evaluates it with the engine
    (`evaluate.py --view one|stream`) on the held-out recordings heard alone and on
    streams of the held-out sources' long recordings (ordinary sound from sources
    the fold did not train on).

The committed soundpacks (today's sources, and those of the --baseline commit) are
evaluated through the engine on the same held-out material of every fold, beside
the fold-trained ones. They were trained on a split of the same collection (before
the newest recordings were added), so their figures here are not cross-validated:
they are the baseline a change must beat, and if anything flattered.

`report` pools the counts over the folds (`pool`): recall of the real recordings
(syntheses heard alone are left out) with Wilson 95 % intervals, false alarms per
hour of the held-out streams with exact Poisson 95 % intervals, and the share of
the other recordings heard alone that raise the soundpack, at the sensitivities 0
to 100; recall at 0.5, 1 and 5 false alarms per hour (`at_false_alarms`); and the
DET figure (miss rate against false alarms per hour) of every system.
"""
import argparse
import csv
import json
import math
import os
import re
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
Z95 = 1.959963984540054          # the standard normal's 97.5th percentile
FA_TARGETS = (0.5, 1.0, 5.0)     # false alarms per hour the recall is read at
# Share of the training side's sources a fold calibrates on (the trainer's `val`).
VAL_SHARE = 0.2


# ---- folds -------------------------------------------------------------------------------

def _shuffled(items, rng):
    items = sorted(items)
    return [items[i] for i in rng.permutation(len(items))]


def _long_counts(rows):
    """{source: its long recordings} of the sources holding any."""
    out = {}
    for r in rows:
        if r["kind"] == "long":
            out[r["source"]] = out.get(r["source"], 0) + 1
    return out


def _deal_by_weight(order, weight, bins):
    """{source: bin}: the heaviest first (ties in the given order), each to the bin
    holding least so far, so that the bins come out of similar weight."""
    load, out = [0] * bins, {}
    for s in sorted(order, key=lambda s: -weight[s]):
        k = min(range(bins), key=lambda k: (load[k], k))
        out[s] = k
        load[k] += weight[s]
    return out


def folds(rows, classes, seed, count=None, balance_streams=False):
    """{source: fold index} of every source of the manifest rows (dicts with `class`,
    `kind` and `source`).

    The sources holding a recording of `classes` each form a fold (leave one source
    out); with `count` (fewer than those sources) they are dealt, in a seeded order,
    each to the fold holding fewest of the class's recordings so far. Every other
    source is dealt round robin, in a seeded order, those with long recordings
    (the streams' material) apart from the rest, so that every fold has some of
    each. With `balance_streams` the sources with long recordings are dealt by
    their number of long recordings instead (the heaviest first, each to the fold
    holding fewest), so that no fold's streams come from a few minutes of sound.
    Returns the map (folds numbered from 0)."""
    rng = np.random.default_rng(seed)
    positives = {}
    for r in rows:
        if r["class"] in classes:
            positives[r["source"]] = positives.get(r["source"], 0) + 1
    if not positives:
        raise ValueError(f"no recording of {sorted(classes)} in the manifest")
    n = len(positives) if count is None else max(1, min(count, len(positives)))
    order = _shuffled(positives, rng)
    if n == len(positives):
        where = {s: k for k, s in enumerate(order)}
    else:
        # the largest sources first, so that the folds come out of similar size
        where = _deal_by_weight(order, positives, n)
    long_sources = {r["source"] for r in rows if r["kind"] == "long"} - set(where)
    rest = {r["source"] for r in rows} - set(where) - long_sources
    if balance_streams:
        where.update(_deal_by_weight(_shuffled(long_sources, rng), _long_counts(rows), n))
        long_sources = set()
    for group in (long_sources, rest):
        for i, s in enumerate(_shuffled(group, rng)):
            where[s] = i % n
    return where


def fold_manifest(rows, where, fold, classes, seed, val_share=VAL_SHARE, balance_streams=False):
    """The rows of one fold (copies) with their split: `test` for the held-out
    sources, `val` for about `val_share` of the training side's sources and `train`
    for the rest. The training side's sources are dealt in a seeded order within
    three groups (those with recordings of `classes`, those with long recordings,
    the rest), at least one of each group to `val` and one to `train` where the
    group has two. With `balance_streams` the sources with long recordings go to
    `val`, in the seeded order, until it holds `val_share` of their long recordings
    (a source that would take it past one and a half times that is skipped; at
    least one source, never all), so that the calibration's streams are neither a
    few minutes of sound nor most of it."""
    rng = np.random.default_rng([seed, fold])
    side = {r["source"] for r in rows if where[r["source"]] != fold}
    pos = {r["source"] for r in rows if r["class"] in classes} & side
    long_sources = {r["source"] for r in rows if r["kind"] == "long"} & side - pos
    rest = side - pos - long_sources
    split = {}
    if balance_streams and len(long_sources) > 1:
        weight = _long_counts(rows)
        order = _shuffled(long_sources, rng)
        total, held = sum(weight[s] for s in order), 0
        for s in order:
            to_val = held < val_share * total and held + weight[s] <= 1.5 * val_share * total
            split[s] = "val" if to_val else "train"
            held += weight[s] if to_val else 0
        if "val" not in (split[s] for s in order):        # every source too large: the lightest
            split[min(order, key=lambda s: weight[s])] = "val"
        if "train" not in (split[s] for s in order):
            split[order[-1]] = "train"
        long_sources = set()
    for group in (pos, long_sources, rest):
        order = _shuffled(group, rng)
        n_val = min(max(1, int(round(val_share * len(order)))), len(order) - 1) if len(order) > 1 else 0
        for i, s in enumerate(order):
            split[s] = "val" if i < n_val else "train"
    out = []
    for r in rows:
        r = dict(r)
        r["split"] = "test" if where[r["source"]] == fold else split[r["source"]]
        out.append(r)
    return out


def read_manifest(path):
    with open(path) as fh:
        rows = list(csv.DictReader(fh))
    if rows and "source" not in rows[0]:
        raise SystemExit(f"{path}: no source column (tools/train/manifest.py writes it)")
    return rows


def write_manifest(path, rows):
    with open(path, "w", newline="") as fh:
        w = csv.DictWriter(fh, fieldnames=list(rows[0].keys()), lineterminator="\n")
        w.writeheader()
        w.writerows(rows)


# ---- intervals and pooled counts -------------------------------------------------------------

def wilson(k, n, z=Z95):
    """Wilson score interval (lower, upper) of a proportion of k in n; (0, 1) for n = 0."""
    if n <= 0:
        return 0.0, 1.0
    p = k / n
    centre = (p + z * z / (2 * n)) / (1 + z * z / n)
    half = z / (1 + z * z / n) * math.sqrt(p * (1 - p) / n + z * z / (4 * n * n))
    return max(0.0, centre - half), min(1.0, centre + half)


def poisson_rate(k, hours):
    """Exact (Garwood) 95 % interval of a rate of k events in `hours`: (lower, upper)
    per hour."""
    from scipy.stats import chi2
    if hours <= 0:
        return 0.0, math.inf
    lo = 0.0 if k == 0 else chi2.ppf(0.025, 2 * k) / 2
    return lo / hours, chi2.ppf(0.975, 2 * k + 2) / 2 / hours


def pool(parts):
    """Counts pooled over folds. parts: [(one, stream)], each fold's JSON of
    `evaluate.py --view one` and `--view stream` (the same sensitivities). Returns
    {"sensitivities", "found", "recordings", "raised", "negatives",
    "false_alarms", "hours", "folds"}: found, raised and false_alarms per
    sensitivity (summed), the others summed totals. Recall counts the real
    recordings only (`real_found`, `real_recordings`) where the views give them."""
    if not parts:
        raise ValueError("no fold to pool")
    sens = parts[0][0]["sensitivities"]
    out = {"sensitivities": sens, "found": np.zeros(len(sens), dtype=int), "recordings": 0,
           "raised": np.zeros(len(sens), dtype=int), "negatives": 0,
           "false_alarms": np.zeros(len(sens), dtype=int), "hours": 0.0, "folds": len(parts)}
    for one, stream in parts:
        if one["sensitivities"] != sens or stream["sensitivities"] != sens:
            raise ValueError("folds counted at different sensitivities")
        if "real_found" in one:
            out["found"] += np.asarray(one["real_found"])
            out["recordings"] += one["real_recordings"]
        else:
            out["found"] += np.asarray(one["found"]).sum(axis=0)
            out["recordings"] += sum(one["recordings"])
        out["raised"] += np.asarray(one["raised"])
        out["negatives"] += one["negatives"]
        out["false_alarms"] += np.asarray(stream["false_alarms"])
        out["hours"] += stream["hours"]
    return out


def point(p, j):
    """The pooled figures at sensitivity index j, with their intervals."""
    k, n = int(p["found"][j]), p["recordings"]
    r, m = int(p["raised"][j]), p["negatives"]
    fa = int(p["false_alarms"][j])
    return {"sensitivity": p["sensitivities"][j], "found": k, "recordings": n,
            "recall": k / n if n else float("nan"), "recall_ci": wilson(k, n),
            "false_alarms": fa, "hours": p["hours"],
            "fa_per_hour": fa / p["hours"] if p["hours"] else float("nan"),
            "fa_ci": poisson_rate(fa, p["hours"]),
            "raised": r, "negatives": m, "raised_share": r / m if m else float("nan"),
            "raised_ci": wilson(r, m)}


def at_false_alarms(p, target):
    """The pooled figures at the setting of highest recall among those whose stream
    false alarms per hour are at most `target` (the least sensitive one on a tie),
    or None when no setting keeps to it."""
    fah = p["false_alarms"] / p["hours"] if p["hours"] else np.full(len(p["found"]), np.inf)
    ok = [j for j in range(len(fah)) if fah[j] <= target + 1e-12]
    if not ok:
        return None
    return point(p, max(ok, key=lambda j: (p["found"][j], -j)))


# ---- report ------------------------------------------------------------------------------------

def fmt_ci(lo, hi, digits=2):
    return f"[{lo:.{digits}f}, {hi:.{digits}f}]"


def report_lines(pack, systems, steps=(0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100)):
    """Markdown lines: per system its pooled figures along the knob and at the
    false-alarm targets. systems: [(name, pooled)]."""
    lines = []
    for name, p in systems:
        lines += [f"### {pack}: {name} ({p['folds']} folds, {p['recordings']} recordings of its sounds, "
                  f"{p['negatives']} others heard alone, {p['hours']:.1f} h of streams)", "",
                  "| sensitivity | recall [95 %] | false alarms per hour [95 %] | others heard alone raising it [95 %] |",
                  "|---|---|---|---|"]
        for s in steps:
            if s not in p["sensitivities"]:
                continue
            q = point(p, p["sensitivities"].index(s))
            lines.append(f"| {s} | {q['found']} of {q['recordings']}, {q['recall']:.2f} {fmt_ci(*q['recall_ci'])} | "
                         f"{q['false_alarms']} in {q['hours']:.1f} h, {q['fa_per_hour']:.2f} "
                         f"{fmt_ci(*q['fa_ci'])} | {q['raised']} of {q['negatives']}, "
                         f"{100 * q['raised_share']:.1f} % {fmt_ci(100 * q['raised_ci'][0], 100 * q['raised_ci'][1], 1)} |")
        lines += ["", "| false alarms per hour at most | recall [95 %] | at sensitivity |", "|---|---|---|"]
        for t in FA_TARGETS:
            q = at_false_alarms(p, t)
            lines.append(f"| {t:g} | " + (f"{q['found']} of {q['recordings']}, {q['recall']:.2f} "
                                          f"{fmt_ci(*q['recall_ci'])} | {q['sensitivity']} |"
                                          if q else "none | - |"))
        lines.append("")
    return lines


def summary_lines(pack, systems, default=50, top=100):
    """Markdown lines: one row per system, its pooled figures at the default and at
    the most sensitive setting, and its recall at the false-alarm targets (with the
    setting that gives it). systems: [(name, pooled)]."""
    targets = " / ".join(f"{t:g}" for t in FA_TARGETS)
    lines = [f"| {pack} | recall at {default} [95 %] | false alarms per hour at {default} [95 %] "
             f"| others heard alone raising it at {default} | recall at ≤ {targets} false alarms per hour "
             f"(at sensitivity) | recall at {top} (false alarms per hour) |", "|---|---|---|---|---|---|"]
    for name, p in systems:
        sens = list(p["sensitivities"])
        d, t = point(p, sens.index(default)), point(p, sens.index(top))
        at = []
        for target in FA_TARGETS:
            q = at_false_alarms(p, target)
            at.append(f"{q['recall']:.2f} ({q['sensitivity']})" if q else "none")
        lines.append(f"| {name} | {d['found']} of {d['recordings']}, {d['recall']:.2f} {fmt_ci(*d['recall_ci'])} "
                     f"| {d['fa_per_hour']:.2f} {fmt_ci(*d['fa_ci'])} "
                     f"| {d['raised']} of {d['negatives']}, {100 * d['raised_share']:.1f} % "
                     f"| {' / '.join(at)} | {t['recall']:.2f} {fmt_ci(*t['recall_ci'])} ({t['fa_per_hour']:.1f}) |")
    return lines


def det_figure(path, pack, systems):
    """Miss rate against false alarms per hour over the sensitivities, one curve per
    system; the default (50) marked."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(6.5, 4.5))
    for name, p in systems:
        fah = p["false_alarms"] / p["hours"]
        miss = 1.0 - p["found"] / max(p["recordings"], 1)
        line, = ax.plot(fah, miss, marker=".", ms=3, label=name)
        j = p["sensitivities"].index(50)
        ax.plot([fah[j]], [miss[j]], "o", color=line.get_color(), mec="k", ms=6)
    ax.axvline(1.0, color="r", lw=0.8, ls="--")
    ax.set_xscale("symlog", linthresh=0.1)
    ax.set_xlim(left=0.0)
    ax.set_xlabel("false alarms per hour, held-out streams (pooled over folds)")
    ax.set_ylabel("miss rate, held-out recordings heard alone")
    ax.set_ylim(-0.02, 1.02)
    folds = max(p["folds"] for _, p in systems)
    ax.set_title(f"{pack}: {folds} held-out fold{'s' if folds > 1 else ''} by source, sensitivity 0..100 "
                 "(circles: 50)", fontsize=9)
    ax.grid(True, alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=100)


# ---- running the folds --------------------------------------------------------------------------

def pack_of(stem, commit=None):
    """(MIN_DETECTION, [(model, class)]) of a soundpack, as production.PACKS has it
    today or at `commit`."""
    if commit is None:
        import production
        _, _, md, models = next(p for p in production.PACKS if p[0] == stem)
        return md, models
    text = subprocess.run(["git", "-C", REPO, "show", f"{commit}:tools/train/production.py"], check=True,
                          stdout=subprocess.PIPE, text=True).stdout
    md = int(re.search(r'\("' + re.escape(stem) + r'", "[^"]*", (\d+),', text).group(1))
    return md, pack_of(stem)[1]


def build_spk(build, sources, models, md, out):
    """Builds a soundpack of the models' JSON sources in `sources` (zutool). The
    soundpack replaces `out` in one step: another run may be scanning with it."""
    import engine_io
    zutool = engine_io.tool(build, "zutool")
    blobs = []
    tag = f".{os.getpid()}"
    for name, _ in models:
        blob = os.path.join(os.path.dirname(out), name + tag + ".bsmf")
        subprocess.run([zutool, "model", "build", os.path.join(sources, name + ".json"), "-o", blob], check=True,
                       stdout=subprocess.DEVNULL)
        blobs.append(blob)
    subprocess.run([zutool, "spk", "pack", "-o", out + tag, "--name", os.path.basename(out)[:-4], "--min-detection",
                    str(md)] + blobs, check=True, stdout=subprocess.DEVNULL)
    os.replace(out + tag, out)
    for blob in blobs:
        os.remove(blob)


def evaluate_fold(build, spk, sources, models, md, fold_dir, tag):
    """The engine's counts of one soundpack on one fold's held-out material:
    writes <tag>_one.json and <tag>_streams.json in fold_dir."""
    common = [sys.executable, os.path.join(HERE, "evaluate.py"), "--build", build, "--spk", spk,
              "--sources", sources, "--min-detection", str(md), "--lowest-sensitivity", "0",
              "--classes", ",".join(f"{m}={c}" for m, c in models)]
    for view, arg, data, out in (("one", "--annotations", "test_one_at_a_time.csv", "one"),
                                 ("stream", "--placements", "test_streams.csv", "streams")):
        path = os.path.join(fold_dir, f"{tag}_{out}.json")
        if os.path.exists(path + ".part"):
            os.remove(path + ".part")
        r = subprocess.run(common + ["--view", view, arg, os.path.join(fold_dir, data), "--json", path + ".part"],
                           stdout=subprocess.DEVNULL)
        # exit status 1 with its counts written: the re-derived detections at 50 differ
        # from the engine's somewhere (evaluate.py warns); the counts still stand
        if not os.path.exists(path + ".part"):
            raise SystemExit(f"evaluate.py --view {view} failed on {fold_dir} (exit status {r.returncode})")
        if r.returncode:
            print(f"warning: {tag} on {fold_dir}: evaluate.py --view {view} exit status {r.returncode}",
                  file=sys.stderr)
        os.replace(path + ".part", path)


def committed_sources(work, commit):
    """A directory holding the production model sources of `commit` (None: the
    working tree's soundpacks/production)."""
    if commit is None:
        return os.path.join(REPO, "soundpacks", "production")
    out = os.path.join(work, f"sources-{commit}")
    os.makedirs(out, exist_ok=True)
    names = subprocess.run(["git", "-C", REPO, "ls-tree", "--name-only", f"{commit}:soundpacks/production"],
                           check=True, stdout=subprocess.PIPE, text=True).stdout.split()
    for n in names:
        data = subprocess.run(["git", "-C", REPO, "show", f"{commit}:soundpacks/production/{n}"], check=True,
                              stdout=subprocess.PIPE).stdout
        with open(os.path.join(out, n), "wb") as fh:
            fh.write(data)
    return out


# What `train.py production` prepares in a fold's work directory from the fold's
# manifest alone (mixed clips, recordings heard alone, streams, their features and
# annotations): the same for every trainer option, so a trial on the same folds
# can take it from an earlier run instead of preparing it again.
PREPARED = ("checks", "test", "test_one", "test_streams", "train", "train_one", "train_streams", "val_one",
            "val_streams", "test_split.csv", "test_one_at_a_time.csv", "val_one_at_a_time.csv", "val_streams.csv",
            "test_streams.csv", "train_streams.csv")


def link_prepared(base_work, work, fold, baselines, regenerate=()):
    """Links fold `fold`'s prepared material of the run in `base_work` into `work`'s
    fold, and copies the baselines' evaluations there (they score the same held-out
    material). The names of PREPARED in `regenerate` are not linked: the trial makes
    them itself (training clips made otherwise). Refuses (ValueError) when the two
    runs did not deal the same folds."""
    with open(os.path.join(base_work, "folds.csv")) as a, open(os.path.join(work, "folds.csv")) as b:
        if a.read() != b.read():
            raise ValueError(f"{base_work} dealt other folds than {work}: prepare this run itself")
    base, here = (os.path.join(w, f"fold_{fold:02d}") for w in (base_work, work))
    with open(os.path.join(base, "manifest.csv")) as a, open(os.path.join(here, "manifest.csv")) as b:
        if a.read() != b.read():
            raise ValueError(f"fold {fold + 1}: {base} has another manifest than {here}")
    for name in PREPARED:
        if name in regenerate:
            continue
        src, dst = os.path.join(base, name), os.path.join(here, name)
        if os.path.exists(src) and not os.path.lexists(dst):
            os.symlink(os.path.abspath(src), dst)
    for tag in baselines:
        for view in ("one", "streams"):
            src, dst = (os.path.join(d, f"{tag}_{view}.json") for d in (base, here))
            if os.path.exists(src) and not os.path.exists(dst):
                with open(src) as a, open(dst, "w") as b:
                    b.write(a.read())


def cmd_run(args, trainer):
    rows = read_manifest(args.manifest)
    md, models = pack_of(args.pack)
    classes = {c for _, c in models}
    where = folds(rows, classes, args.seed, args.folds, args.balance_streams)
    n = max(where.values()) + 1
    os.makedirs(args.work, exist_ok=True)
    with open(os.path.join(args.work, "folds.csv"), "w", newline="") as fh:
        w = csv.writer(fh, lineterminator="\n")
        w.writerow(["source", "fold", "recordings", "of_the_soundpack"])
        for s in sorted(where, key=lambda s: (where[s], s)):
            w.writerow([s, where[s], sum(r["source"] == s for r in rows),
                        sum(r["source"] == s and r["class"] in classes for r in rows)])
    build = os.path.abspath(args.build)
    baselines = [(b, None if b == "today" else b) for b in filter(None, args.baseline.split(","))]
    for tag, commit in baselines:
        bmd, bmodels = pack_of(args.pack, commit)
        d = os.path.join(args.work, f"spk-{tag}")
        os.makedirs(d, exist_ok=True)
        build_spk(build, committed_sources(args.work, commit), bmodels, bmd, os.path.join(d, args.pack + ".spk"))
    only = set(int(f) for f in args.only.split(",")) if args.only else None
    for fold in range(n):
        if only is not None and fold not in only:
            continue
        fold_dir = os.path.join(args.work, f"fold_{fold:02d}")
        os.makedirs(fold_dir, exist_ok=True)
        done = os.path.join(fold_dir, "trained_streams.json")
        if not os.path.exists(done):
            manifest = os.path.join(fold_dir, "manifest.csv")
            write_manifest(manifest, fold_manifest(rows, where, fold, classes, args.seed,
                                                   balance_streams=args.balance_streams))
            if args.prepared:
                link_prepared(args.prepared, args.work, fold, [t for t, _ in baselines],
                              tuple(filter(None, (args.regenerate or "").split(","))))
            held = [s for s, k in where.items() if k == fold and any(r["source"] == s and r["class"] in classes
                                                                     for r in rows)]
            print(f"fold {fold + 1} of {n}: holding out {', '.join(sorted(held))}", file=sys.stderr, flush=True)
            out = os.path.join(fold_dir, "sources")
            subprocess.run([sys.executable, os.path.join(HERE, "train.py"), "production", "--build", build,
                            "--work", fold_dir, "--data", args.data, "--manifest", manifest, "--out", out,
                            "--packs", args.pack, "--test-stream-hours", str(args.test_stream_hours)] + trainer,
                           check=True)
            build_spk(build, out, models, md, os.path.join(fold_dir, args.pack + ".spk"))
            evaluate_fold(build, os.path.join(fold_dir, args.pack + ".spk"), out, models, md, fold_dir, "trained")
        for tag, commit in baselines:
            if os.path.exists(os.path.join(fold_dir, f"{tag}_streams.json")):
                continue
            bmd, bmodels = pack_of(args.pack, commit)
            evaluate_fold(build, os.path.join(args.work, f"spk-{tag}", args.pack + ".spk"),
                          committed_sources(args.work, commit), bmodels, bmd, fold_dir, tag)
    return 0


def load_system(work, tag):
    """[(one, stream)] of every fold of `work` evaluated as `tag`."""
    parts = []
    for d in sorted(os.listdir(work)):
        one, st = (os.path.join(work, d, f"{tag}_{v}.json") for v in ("one", "streams"))
        if d.startswith("fold_") and os.path.exists(one) and os.path.exists(st):
            with open(one) as a, open(st) as b:
                parts.append((json.load(a), json.load(b)))
    return parts


def system_of(work, item):
    """(label, work directory, tag) of a `--systems` item LABEL[=[RUN:]TAG]: RUN names
    another run of the same folds (a trial), beside `work` unless absolute."""
    label, _, tag = item.partition("=")
    tag = tag or label
    run, colon, rest = tag.rpartition(":")
    if colon:
        work = run if os.path.isabs(run) else os.path.join(os.path.dirname(os.path.normpath(work)), run)
        tag = rest
    return label, work, tag


def cmd_report(args):
    systems = []
    for item in args.systems.split(","):
        label, work, tag = system_of(args.work, item)
        parts = load_system(work, tag)
        if parts:
            systems.append((label, pool(parts)))
        else:
            print(f"report: no fold evaluated as {tag} in {work}", file=sys.stderr)
    if not systems:
        return 1
    lines = summary_lines(args.pack, systems) + [""] + report_lines(args.pack, systems)
    text = "\n".join(lines)
    print(text)
    if args.table:
        with open(args.table, "w") as fh:
            fh.write(text + "\n")
    if args.png:
        det_figure(args.png, args.pack, systems)
    return 0


def main():
    argv = sys.argv[1:]
    trainer = []
    if "--" in argv:
        trainer = argv[argv.index("--") + 1:]
        argv = argv[:argv.index("--")]
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    r = sub.add_parser("run", help="train and evaluate every fold (resumes: finished folds are kept)")
    r.add_argument("--folds", type=int, help="deal the soundpack's sources into this many folds "
                   "(default: one fold per source)")
    r.add_argument("--seed", type=int, default=1)
    r.add_argument("--manifest", default=os.path.join(REPO, "data", "manifest.csv"))
    r.add_argument("--data", default=os.path.expanduser("~/.cache/sonivale-data"))
    r.add_argument("--build", default=os.path.join(REPO, "build", "default"))
    r.add_argument("--baseline", default="today,7efefef",
                   help="committed soundpacks evaluated beside: 'today' (the working tree's sources) and commits, "
                        "comma-separated ('' for none)")
    r.add_argument("--test-stream-hours", type=float, default=1.0, help="held-out streams per fold")
    r.add_argument("--only", help="these folds only (comma-separated indices; trials)")
    r.add_argument("--balance-streams", action="store_true",
                   help="deal the sources with long recordings by their number of long recordings, into the "
                        "folds and into each fold's calibration split (default: by source, as the figures so far)")
    r.add_argument("--prepared", help="the work directory of an earlier run of the same folds: its clips, "
                   "streams and features are linked, not prepared again (trials of trainer options)")
    r.add_argument("--regenerate", help="with --prepared: material made by this run itself, not linked "
                   "(comma-separated names of PREPARED, e.g. train for a trial with --augment)")
    p = sub.add_parser("report", help="pool the folds' counts: tables and the DET figure")
    p.add_argument("--systems", default="trainer=trained,today,7efefef",
                   help="LABEL[=[RUN:]TAG],...: the folds' evaluations to pool (TAG: trained, today or a commit; "
                        "RUN: another run of the same folds, a trial, beside --work unless absolute)")
    p.add_argument("--table")
    p.add_argument("--png")
    for q in (r, p):
        q.add_argument("--pack", required=True, help="soundpack stem (gunshot, glass_break, car_alarm, aggression)")
        q.add_argument("--work", required=True)
    args = ap.parse_args(argv)
    return cmd_run(args, trainer) if args.cmd == "run" else cmd_report(args)


if __name__ == "__main__":
    sys.exit(main())
