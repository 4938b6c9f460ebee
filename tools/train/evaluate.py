#!/usr/bin/python3
"""Evaluates soundpacks with the engine itself (zutool scan --raw) on annotated audio.

    evaluate.py --build BUILD --annotations LIST.csv --spk PACK.spk --sources DIR
                --classes MODEL=CLASS,... [--false-alarms all] [--png OUT.png] [--table OUT.md]
    evaluate.py --view one --annotations ONE.csv ...      (recordings heard one at a time)
    evaluate.py --view stream --placements STREAMS.csv ... (continuous ordinary sound)

Three views. `mixed` (the default) is described below. `one`: every recording of
the list (negatives labelled "negative") heard alone; counted per soundpack: a
recording of one of the soundpack's classes is found when any of its models
detects it (a sibling model on its sibling's sound is the right kind of event),
and every detection on a recording of another class, or in the quiet between
recordings, is a false alarm (two on one recording are two false alarms; that
recording counts once among the negatives that raise the soundpack). `stream`:
hours of ordinary sound (`streams.py`); every detection is a false alarm, counted
per stream and per hour, and put down to the recording heard when it started.
Both write a JSON file of their counts over the sensitivities (`--json`); the
stream view plots the recall of recordings heard alone (`--recall-json`, the one
view's file) against its false alarms per hour.
`--shift NATS` moves every threshold of both views by NATS (positive: more
sensitive), to see how far past the knob's range a soundpack finds its sounds and
what it then raises.

LIST.csv has the columns wav,class,onset,offset (seconds) and optionally snr (the
event's level above the background, dB: the table then also gives the recall below
and from 10 dB); a clip of negative audio only has one row with class "-". For
every model: event precision, recall and F1 at sensitivity 50 (a detection counts
when its start lies within 0.5 s of an annotated onset of the model's class and
before its offset; one detection per annotation; every other detection is a false
alarm), and false alarms per hour over the clips without any event of the model's
class (with `--false-alarms all`: every false alarm, over all the audio). The
figure shows recall against false alarms per hour for the sensitivities 1 to 100:
the engine's scores are taken once and the detections re-derived for each
sensitivity's threshold with the engine's rules (sensitivity 50 is checked against
the engine's own events). A second table gives each model's best F1 over the range,
and the highest sensitivity up to which every setting keeps to at most one false
alarm per hour (counted as above), with its recall and F1.
"""
import argparse
import csv
import json
import os
import sys
from collections import defaultdict

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import detect     # noqa: E402
import engine_io  # noqa: E402
import streams    # noqa: E402

SENSITIVITIES = list(range(1, 101))
# The rows of the tables over the knob: every step of 10, and 1.
KNOB_STEPS = (1, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100)
# seconds: a detection belongs to a recording heard alone when it starts from this
# long before its onset up to a model window after its offset (the window still
# holds the sound)
LEAD = 0.5


def threshold_at(src, sensitivity):
    """The model's threshold at a sensitivity of the application's 0..100 scale:
    position floor(s * 256 / 100) on the curve, linear between its points with the
    step rounded toward zero first, as the engine does in 16.16; the top of the scale
    (100) selects the last point; the default threshold outside the curve."""
    e = min(int(sensitivity * 256 // 100), 255)
    curve = [(p, int(round(t * 65536))) for p, t in src.get("sensitivity_curve", [])]
    thr = int(round(src["default_threshold"] * 65536))
    if sensitivity >= 100 and curve:
        return curve[-1][1] / 65536.0
    for (p0, t0), (p1, t1) in zip(curve, curve[1:]):
        if p0 <= e < p1:
            q = int((t1 - t0) / (p1 - p0))
            thr = t0 + q * (e - p0)
    return thr / 65536.0


def load(path):
    clips = defaultdict(list)
    with open(path) as fh:
        for row in csv.DictReader(fh):
            clips[row["wav"]]
            if row["class"] != "-":
                snr = float(row["snr"]) if row.get("snr") else None
                clips[row["wav"]].append((row["class"], float(row["onset"]), float(row["offset"]), snr))
    return clips


def load_recordings(path):
    """{wav: [(class, onset, offset, recording name)]} of a one-at-a-time list (the
    recording column, where present, names each file)."""
    clips = defaultdict(list)
    with open(path) as fh:
        for row in csv.DictReader(fh):
            clips[row["wav"]]
            if row["class"] != "-":
                clips[row["wav"]].append((row["class"], float(row["onset"]), float(row["offset"]),
                                          row.get("recording") or row["class"]))
    return clips


def attribute(recs, start, tail):
    """Index of the recording a detection starting at `start` belongs to: the one
    whose span from LEAD before its onset to `tail` after its offset holds it (the
    latest onset where two do), or None (a detection in the quiet)."""
    hit = None
    for i, (_, on, off, *_) in enumerate(recs):
        if on - LEAD <= start <= off + tail:
            hit = i
    return hit


def one_counts(recs, starts_by_model, model_classes, tail):
    """Counts of one soundpack on one clip of recordings heard alone.

    recs: [(class, onset, offset, ...)]; starts_by_model: per model its detection
    starts; model_classes: per model its class. Returns a dict: "found" the set of
    recording indices of the soundpack's classes detected by any of its models,
    "own" per model the set of its own class's recordings it detected, "raised" the
    set of recordings of other classes that raised it, "fa" the false alarms
    (detections on other classes' recordings or in the quiet, each counted)."""
    pack = set(model_classes)
    out = {"found": set(), "own": [set() for _ in model_classes], "raised": set(), "fa": 0}
    for m, starts in enumerate(starts_by_model):
        for t in starts:
            i = attribute(recs, t, tail)
            if i is not None and recs[i][0] in pack:
                out["found"].add(i)
                if recs[i][0] == model_classes[m]:
                    out["own"][m].add(i)
            else:
                out["fa"] += 1
                if i is not None:
                    out["raised"].add(i)
    return out


def stream_counts(placements, starts_by_model):
    """False alarms of one soundpack on one stream: (count, {recording: count}), each
    detection put down to the recording heard when it started."""
    by = defaultdict(int)
    n = 0
    for starts in starts_by_model:
        for t in starts:
            n += 1
            by[streams.recording_at(placements, t) or "-"] += 1
    return n, dict(by)


def model_starts(frames, scores, sources, min_detection, clip_frames, sensitivity, shift=0.0):
    """Every model's detection starts at a sensitivity, its threshold moved by `shift`
    nats (0: as the engine sets it; above 0: more sensitive than the knob's scale)."""
    return [detect.detections(frames, scores[:, m], threshold_at(src, sensitivity) + shift, src["buffer_len"],
                              min_detection, clip_frames) for m, src in enumerate(sources)]


def check_engine(starts, events, label, shift=0.0):
    """The re-derived detections at sensitivity 50 against the engine's own events
    (none to compare with when the thresholds are moved: 0)."""
    if shift:
        return 0
    bad = sum(sorted(st) != sorted(engine_io.detection_starts(events, m)) for m, st in enumerate(starts))
    if bad:
        print(f"warning: {label}: {bad} models whose re-derived detections at sensitivity 50 differ "
              "from the engine's events", file=sys.stderr)
    return bad


def shifted(lines, shift):
    """A view's table lines, headed by the shift of its thresholds when there is one."""
    return ([f"Every threshold moved by {shift:+.2f} nats from where the knob sets it.", ""] if shift else []) + lines


def pct(a, b):
    return f"{100.0 * a / b:.1f} %" if b else "-"


def per_hour(n, hours):
    return n / hours if hours else float('nan')


def most_frequent(what, count=12):
    """The recordings that raised most false alarms, most first: "name (n), ..."."""
    top = sorted(what.items(), key=lambda kv: (-kv[1], kv[0]))[:count]
    return ", ".join(f"{k} ({v})" for k, v in top)


def view_sensitivities(args):
    """The sensitivities a view counts at: `--lowest-sensitivity` (default 1) to 100."""
    return list(range(getattr(args, "lowest_sensitivity", 1), 101))


def view_one(args, models, sources):
    sensitivities = view_sensitivities(args)
    classes = [cls for _, cls in models]
    pack = sorted(set(classes), key=classes.index)
    clips = load_recordings(args.annotations)
    tail = max(src["buffer_len"] for src in sources) / 16000.0
    n_s = len(sensitivities)
    found = np.zeros((len(pack), n_s), dtype=int)
    real_found = np.zeros(n_s, dtype=int)   # recorded sounds only (not the syntheses among them)
    real_total = 0
    own = np.zeros((len(models), n_s), dtype=int)
    raised = np.zeros(n_s, dtype=int)
    fa = np.zeros(n_s, dtype=int)
    total = {c: 0 for c in pack}
    negatives, seconds, bad = 0, 0.0, 0
    what = defaultdict(int)     # at 50: the negative recordings' classes that raise it
    for wav, recs in clips.items():
        frames, scores, events = engine_io.scan(args.build, [("spk", args.spk)], wav, sensitivity=50)
        clip_frames = int(frames[-1]) + 1 if len(frames) else 0
        seconds += clip_frames * detect.FRAME_MS / 1000.0
        for c, *rest in recs:
            if c in total:
                total[c] += 1
                real_total += rest[-1] != "synthesis"
            else:
                negatives += 1
        for j, sens in enumerate(sensitivities):
            starts = model_starts(frames, scores, sources, args.min_detection, clip_frames, sens, args.shift)
            r = one_counts(recs, starts, classes, tail)
            for k, c in enumerate(pack):
                found[k, j] += sum(recs[i][0] == c for i in r["found"])
            real_found[j] += sum(recs[i][3] != "synthesis" for i in r["found"])
            for m in range(len(models)):
                own[m, j] += len(r["own"][m])
            raised[j] += len(r["raised"])
            fa[j] += r["fa"]
            if sens == 50:
                bad += check_engine(starts, events, wav, args.shift)
                for i in r["raised"]:
                    what[recs[i][0] if recs[i][0] != "negative" else recs[i][3]] += 1
    hours = seconds / 3600.0
    j50 = sensitivities.index(50)
    all_found = found.sum(axis=0)
    all_total = sum(total.values())
    lines = ["| class | recordings heard alone | found by the soundpack | recall |", "|---|---|---|---|"]
    for k, c in enumerate(pack):
        lines.append(f"| {c} | {total[c]} | {found[k, j50]} | {found[k, j50] / max(total[c], 1):.3f} |")
    lines += ["", "| model | its own class found | recall |", "|---|---|---|"]
    for m, (name, cls) in enumerate(models):
        lines.append(f"| {name} | {own[m, j50]} of {total[cls]} | {own[m, j50] / max(total[cls], 1):.3f} |")
    lines += ["", "| other recordings heard alone | raising the soundpack | false alarms | hours of audio "
              "| false alarms per hour |", "|---|---|---|---|---|",
              f"| {negatives} | {raised[j50]} ({pct(raised[j50], negatives)}) | {fa[j50]} | {hours:.2f} | "
              f"{per_hour(fa[j50], hours):.1f} |"]
    if what:
        lines += ["", "Raised at sensitivity 50 by: " + most_frequent(what) + "."]
    lines += ["", "| sensitivity | recall | negatives raising it | false alarms per hour |", "|---|---|---|---|"]
    for sens in KNOB_STEPS:
        j = sensitivities.index(sens)
        lines.append(f"| {sens} | {all_found[j] / max(all_total, 1):.3f} | {raised[j]} ({pct(raised[j], negatives)}) "
                     f"| {per_hour(fa[j], hours):.1f} |")
    lines = shifted(lines, args.shift)
    table = "\n".join(lines)
    print(table)
    result = {"view": "one", "sensitivities": sensitivities, "classes": pack,
              "recordings": [total[c] for c in pack], "found": found.tolist(), "negatives": negatives,
              "raised": raised.tolist(), "false_alarms": fa.tolist(), "hours": hours,
              "recall": (all_found / max(all_total, 1)).tolist(), "shift": args.shift,
              "real_recordings": real_total, "real_found": real_found.tolist()}
    finish(args, table, result, [("heard alone", fa / hours if hours else fa * 0.0, all_found / max(all_total, 1))],
           "false alarms per hour of audio heard alone (recordings of other classes)", j50)
    return 1 if bad else 0


def view_stream(args, models, sources):
    sensitivities = view_sensitivities(args)
    placements = streams.read_placements(args.placements)
    n_s = len(sensitivities)
    rows, fa, seconds, bad = [], np.zeros(n_s, dtype=int), 0.0, 0
    what = defaultdict(int)
    for wav, where in placements.items():
        frames, scores, events = engine_io.scan(args.build, [("spk", args.spk)], wav, sensitivity=50)
        clip_frames = int(frames[-1]) + 1 if len(frames) else 0
        sec = clip_frames * detect.FRAME_MS / 1000.0
        seconds += sec
        n50 = 0
        for j, sens in enumerate(sensitivities):
            starts = model_starts(frames, scores, sources, args.min_detection, clip_frames, sens, args.shift)
            n, by = stream_counts(where, starts)
            fa[j] += n
            if sens == 50:
                n50 = n
                bad += check_engine(starts, events, wav, args.shift)
                for k, v in by.items():
                    what[k] += v
        rows.append((os.path.basename(wav), sec / 3600.0, n50))
    hours = seconds / 3600.0
    j50 = sensitivities.index(50)
    lines = ["| stream | hours | false alarms | per hour |", "|---|---|---|---|"]
    for name, h, n in rows:
        lines.append(f"| {name} | {h:.2f} | {n} | {per_hour(n, h):.1f} |")
    lines.append(f"| all | {hours:.2f} | {fa[j50]} | {per_hour(fa[j50], hours):.2f} |")
    if what:
        lines += ["", "At sensitivity 50, heard when they started: " + most_frequent(what) + "."]
    lines += ["", "| sensitivity | false alarms per hour |", "|---|---|"]
    for sens in KNOB_STEPS:
        j = sensitivities.index(sens)
        lines.append(f"| {sens} | {per_hour(fa[j], hours):.2f} |")
    lines = shifted(lines, args.shift)
    table = "\n".join(lines)
    print(table)
    result = {"view": "stream", "sensitivities": sensitivities, "false_alarms": fa.tolist(), "hours": hours,
              "shift": args.shift}
    fah = fa / hours if hours else fa * 0.0
    recall = None
    if args.recall_json:
        with open(args.recall_json) as fh:
            recall = np.array(json.load(fh)["recall"])
    finish(args, table, result, [("streams", fah, recall)] if recall is not None else [],
           "false alarms per hour in the streams of ordinary sound", j50,
           ylabel="recall of recordings heard alone")
    return 1 if bad else 0


def finish(args, table, result, series, xlabel, j50, ylabel="recall"):
    if args.table:
        with open(args.table, "w") as fh:
            fh.write(table + "\n")
    if args.json:
        with open(args.json, "w") as fh:
            json.dump(result, fh)
    if args.png and series:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        fig, ax = plt.subplots(figsize=(6, 4))
        for label, x, y in series:
            ax.plot(x, y, marker=".", label=label)
            ax.plot([x[j50]], [y[j50]], "ko", ms=5)
        ax.axvline(1.0, color="r", lw=0.8, ls="--")
        ax.set_xlabel(xlabel)
        ax.set_ylabel(ylabel)
        ax.set_title(os.path.basename(args.spk) + ": sensitivity 1..100 (dot: 50; dashed: 1 per hour)", fontsize=9)
        ax.set_xscale("symlog", linthresh=1.0)
        ax.set_ylim(-0.02, 1.02)
        ax.grid(True, alpha=0.3)
        fig.tight_layout()
        fig.savefig(args.png, dpi=100)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/default")
    ap.add_argument("--annotations", help="mixed and one views: wav,class,onset,offset[,snr][,recording]")
    ap.add_argument("--spk", required=True)
    ap.add_argument("--sources", required=True, help="directory of the models' JSON sources")
    ap.add_argument("--classes", required=True, help="MODEL=CLASS,... in the soundpack's model order")
    ap.add_argument("--min-detection", type=int, required=True, help="the soundpack's MIN_DETECTION (ms)")
    ap.add_argument("--false-alarms", choices=("negatives", "all"), default="negatives",
                    help="false alarms per hour over the clips holding none of the model's class "
                         "(default), or every false alarm over all the audio (for clips in which "
                         "every sound is heard alone)")
    ap.add_argument("--view", choices=("mixed", "one", "stream"), default="mixed")
    ap.add_argument("--placements", help="stream view: the streams' placements (streams.py)")
    ap.add_argument("--recall-json", help="stream view: the one view's --json, for the figure's recall")
    ap.add_argument("--json", help="one and stream views: counts over the sensitivities")
    ap.add_argument("--shift", type=float, default=0.0,
                    help="one and stream views: every threshold moved by this many nats (a positive "
                         "shift is more sensitive): how far past the knob a soundpack's recall lies")
    ap.add_argument("--lowest-sensitivity", type=int, default=1, choices=(0, 1),
                    help="one and stream views: count from this sensitivity up to 100 (0: the strictest setting too)")
    ap.add_argument("--png")
    ap.add_argument("--table")
    args = ap.parse_args()

    models = [tuple(x.split("=")) for x in args.classes.split(",")]
    sources = []
    for name, _ in models:
        with open(os.path.join(args.sources, name + ".json")) as fh:
            sources.append(json.load(fh))
    if args.view == "one":
        return view_one(args, models, sources)
    if args.view == "stream":
        if not args.placements:
            ap.error("--view stream needs --placements")
        return view_stream(args, models, sources)
    if not args.annotations:
        ap.error("--annotations is needed")
    clips = load(args.annotations)
    sens = list(range(1, 101))
    tp = np.zeros((len(models), len(sens)), dtype=int)
    fa = np.zeros_like(tp)
    miss = np.zeros_like(tp)
    neg_fa = np.zeros_like(tp)
    neg_seconds = np.zeros(len(models))
    by_snr = np.zeros((len(models), 2, 2), dtype=int)   # [model, below/at-or-above 10 dB, (found, events)]
    has_snr = False
    mismatches = 0
    for wav, events in clips.items():
        frames, scores, engine_events = engine_io.scan(args.build, [("spk", args.spk)], wav, sensitivity=50)
        clip_frames = int(frames[-1]) + 1 if len(frames) else 0
        for m, ((name, cls), src) in enumerate(zip(models, sources)):
            ann = [(on, off) for c, on, off, _ in events if c == cls]
            for j, s in enumerate(sens):
                starts = detect.detections(frames, scores[:, m], threshold_at(src, s), src["buffer_len"],
                                           args.min_detection, clip_frames)
                if s == 50 and sorted(starts) != sorted(engine_io.detection_starts(engine_events, m)):
                    mismatches += 1
                a, b, c = detect.match(ann, starts)
                tp[m, j] += a
                fa[m, j] += b
                miss[m, j] += c
                if not ann or args.false_alarms == "all":
                    neg_fa[m, j] += b
                if s == 50:
                    for k in range(2):
                        part = [(on, off) for c, on, off, db in events
                                if c == cls and db is not None and (db >= 10) == bool(k)]
                        has_snr |= bool(part)
                        by_snr[m, k] += (detect.match(part, starts)[0], len(part))
            if not ann or args.false_alarms == "all":
                neg_seconds[m] += clip_frames * detect.FRAME_MS / 1000.0
    j50 = sens.index(50)
    # the SNR columns only where the events lie on both sides of 10 dB
    has_snr = has_snr and by_snr[:, 0, 1].sum() > 0 and by_snr[:, 1, 1].sum() > 0
    where = "on negatives" if args.false_alarms == "negatives" else "over all audio"
    head = f"| model | class | events | TP | FA | missed | precision | recall | F1 | FA/hour {where} |"
    if has_snr:
        head += " recall below 10 dB SNR | recall at 10 dB and above |"
    lines = [head, "|---" * head.count(" | ") + "|---|"]
    for m, (name, cls) in enumerate(models):
        p, r, f = detect.prf(tp[m, j50], fa[m, j50], miss[m, j50])
        hours = neg_seconds[m] / 3600.0
        fah = neg_fa[m, j50] / hours if hours else float("nan")
        line = (f"| {name} | {cls} | {tp[m, j50] + miss[m, j50]} | {tp[m, j50]} | {fa[m, j50]} | "
                f"{miss[m, j50]} | {p:.3f} | {r:.3f} | {f:.3f} | {fah:.1f} ({hours:.2f} h) |")
        if has_snr:
            line += "".join(f" {by_snr[m, k, 0] / max(by_snr[m, k, 1], 1):.2f} ({by_snr[m, k, 1]}) |" for k in range(2))
        lines.append(line)
    # Operating points over the whole range: the best F1, and the most sensitive setting
    # up to which every setting keeps to one false alarm per hour of negative audio
    # (turning the sensitivity up from 1, where an operator who cannot tolerate more
    # would stop; 100 falls back to the default threshold, so it is not reached past
    # a setting that fails).
    lines += ["", "| model | best F1 over sensitivities 1..100 (at) | highest sensitivity up to which "
              f"every setting has at most 1 false alarm per hour {where} | its recall | its F1 |", "|---|---|---|---|---|"]
    for m, (name, cls) in enumerate(models):
        f1 = [detect.prf(tp[m, j], fa[m, j], miss[m, j])[2] for j in range(len(sens))]
        jb = max(range(len(sens)), key=lambda j: (round(f1[j], 6), -abs(sens[j] - 50)))
        hours = neg_seconds[m] / 3600.0
        jq = -1
        while hours and jq + 1 < len(sens) and neg_fa[m, jq + 1] <= hours:
            jq += 1
        if jq >= 0:
            rq = tp[m, jq] / max(tp[m, jq] + miss[m, jq], 1)
            low = f"{sens[jq]} | {rq:.3f} | {f1[jq]:.3f}"
        else:
            low = "none | - | -"
        lines.append(f"| {name} | {f1[jb]:.3f} ({sens[jb]}) | {low} |")
    table = "\n".join(lines)
    print(table)
    if mismatches:
        print(f"warning: {mismatches} model-clip pairs where the re-derived detections at sensitivity 50 "
              "differ from the engine's events", file=sys.stderr)
    if args.table:
        with open(args.table, "w") as fh:
            fh.write(table + "\n")
    if args.png:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        fig, ax = plt.subplots(figsize=(7, 4.5))
        for m, (name, cls) in enumerate(models):
            hours = neg_seconds[m] / 3600.0
            rec = tp[m] / np.maximum(tp[m] + miss[m], 1)
            fah = neg_fa[m] / hours if hours else np.zeros(len(sens))
            ax.plot(fah, rec, marker=".", label=name)
            ax.plot([fah[j50]], [rec[j50]], "ko", ms=4)
        ax.set_xlabel("false alarms per hour " + ("of negative audio" if where == "on negatives" else "of all audio"))
        ax.set_ylabel("event recall")
        ax.set_title("Sensitivity 1..100 (dots: 50)")
        ax.set_xscale("symlog", linthresh=1.0)
        ax.grid(True, alpha=0.3)
        ax.legend(fontsize=7)
        fig.tight_layout()
        fig.savefig(args.png, dpi=100)
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main())
