#!/usr/bin/python3
"""The production soundpacks against their goals at sensitivity 50, from the
evaluation's JSON files (`evaluate.py --view one|stream --json`):

    summary.py WORK_DIR > docs/figures/summary.md

Goals: at most 1 false alarm per hour on the held-out streams, at most 2 % of the
other held-out recordings heard alone raising the soundpack, and a recall of its
recordings heard alone of at least the class's goal (each car-alarm pattern on its
own).

Where the work directory also holds the engine's counts on the validation split
(`<stem>_val_one.json`, `<stem>_val_streams.json`), a second table gives them along
the knob: the figures the default was chosen by, as the engine (not the trainer's
float model) sets the thresholds and forms the scores."""
import json
import os
import sys

import evaluate

FA_PER_HOUR, ALONE_SHARE = 1.0, 0.02
# soundpack stem -> (name, recall goal, goal per class rather than over the soundpack)
GOALS = {"gunshot": ("Gunshot", 0.85, False), "glass_break": ("Glass break", 0.80, False),
         "car_alarm": ("Car alarm", 0.80, True), "aggression": ("Aggression", 0.75, False)}


def mark(ok):
    return "met" if ok else "**missed**"


def load(work, name):
    with open(os.path.join(work, name)) as fh:
        return json.load(fh)


def knob_table(work, steps=evaluate.KNOB_STEPS):
    """Lines of the validation table along the knob (empty without its files): per
    soundpack and step, stream false alarms per hour, share of the other recordings
    heard alone raising it, recall of its recordings heard alone."""
    lines = ["| soundpack | " + " | ".join(str(s) for s in steps) + " |", "|---" * (len(steps) + 1) + "|"]
    rows = 0
    for stem, (name, _, _) in GOALS.items():
        try:
            one, st = load(work, stem + "_val_one.json"), load(work, stem + "_val_streams.json")
        except OSError:
            continue
        cells = []
        for s in steps:
            j = one["sensitivities"].index(s)
            fah = st["false_alarms"][j] / st["hours"]
            share = one["raised"][j] / max(one["negatives"], 1)
            cells.append(f"{fah:.2f}/h, {100 * share:.1f} %, {one['recall'][j]:.2f}")
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
        rows += 1
    return lines if rows else []


def main():
    work = sys.argv[1]
    lines = ["| soundpack | false alarms per hour, held-out streams (goal ≤ 1) | other recordings heard alone "
             "raising it (goal ≤ 2 %) | recall heard alone (goal) |", "|---|---|---|---|"]
    for stem, (name, goal, per_class) in GOALS.items():
        try:
            one, st = load(work, stem + "_one.json"), load(work, stem + "_streams.json")
        except OSError:
            lines.append(f"| {name} | not evaluated | | |")
            continue
        j = one["sensitivities"].index(50)
        fah = st["false_alarms"][j] / st["hours"]
        share = one["raised"][j] / max(one["negatives"], 1)
        if per_class:
            parts = [f"{c.replace('car_', '')} {f[j] / max(n, 1):.2f}" for c, n, f in
                     zip(one["classes"], one["recordings"], one["found"])]
            worst = min(f[j] / max(n, 1) for n, f in zip(one["recordings"], one["found"]))
            rec = f"{', '.join(parts)} (≥ {goal:.2f} each): {mark(worst >= goal)}"
        else:
            found = sum(f[j] for f in one["found"])
            total = sum(one["recordings"])
            rec = f"{found} of {total}, {found / max(total, 1):.2f} (≥ {goal:.2f}): {mark(found / max(total, 1) >= goal)}"
        lines.append(f"| {name} | {fah:.2f} ({st['false_alarms'][j]} in {st['hours']:.2f} h): "
                     f"{mark(fah <= FA_PER_HOUR)} | {one['raised'][j]} of {one['negatives']}, "
                     f"{100 * share:.2f} %: {mark(share <= ALONE_SHARE)} | {rec} |")
    knob = knob_table(work)
    if knob:
        lines += ["", "Validation split, measured with the engine (stream false alarms per hour, share of "
                  "the other recordings heard alone raising the soundpack, recall of its recordings heard "
                  "alone) at sensitivity:", ""] + knob
    print("\n".join(lines))


if __name__ == "__main__":
    main()
