#!/usr/bin/python3
"""Evaluates soundpacks with the engine itself (zutool scan --raw) on annotated audio.

    evaluate.py --build BUILD --annotations LIST.csv --spk PACK.spk --sources DIR
                --classes MODEL=CLASS,... [--false-alarms all] [--png OUT.png] [--table OUT.md]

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


def threshold_at(src, sensitivity):
    """The model's threshold at a sensitivity of the application's 0..100 scale:
    position floor(s * 256 / 100) on the curve (100 taken as 255, as the engine
    does), linear between its points with the step rounded toward zero first, as the
    engine does in 16.16; the default threshold outside the curve."""
    e = min(int(sensitivity * 256 // 100), 255)
    curve = [(p, int(round(t * 65536))) for p, t in src.get("sensitivity_curve", [])]
    thr = int(round(src["default_threshold"] * 65536))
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


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/default")
    ap.add_argument("--annotations", required=True)
    ap.add_argument("--spk", required=True)
    ap.add_argument("--sources", required=True, help="directory of the models' JSON sources")
    ap.add_argument("--classes", required=True, help="MODEL=CLASS,... in the soundpack's model order")
    ap.add_argument("--min-detection", type=int, required=True, help="the soundpack's MIN_DETECTION (ms)")
    ap.add_argument("--false-alarms", choices=("negatives", "all"), default="negatives",
                    help="false alarms per hour over the clips holding none of the model's class "
                         "(default), or every false alarm over all the audio (for clips in which "
                         "every sound is heard alone)")
    ap.add_argument("--png")
    ap.add_argument("--table")
    args = ap.parse_args()

    models = [tuple(x.split("=")) for x in args.classes.split(",")]
    sources = []
    for name, _ in models:
        with open(os.path.join(args.sources, name + ".json")) as fh:
            sources.append(json.load(fh))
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
