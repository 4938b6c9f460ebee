"""Running the project's own tools: features from the engine's front end, test clips.

Every feature used in training comes from `zutool features`, i.e. from the engine's
integer front end itself; nothing here re-computes a feature.
"""
import os
import subprocess

import numpy as np

FEATURES = 243
FRAME = 256          # samples per frame, the application's frame length
RATE = 16000         # Hz
FRAME_S = FRAME / RATE
# 16.16 dB: the trigger level every model has after loading (and the application's
# default audio level); a frame whose audio level is below it gets no score.
TRIGGER_LEVEL = -90 * 65536


def tool(build_dir, name):
    path = os.path.join(build_dir, "tools", name)
    if not os.access(path, os.X_OK):
        raise SystemExit(f"{path} is missing: build it first (cmake --build {build_dir} --target {name})")
    return path


def features_and_levels(build_dir, wav):
    """The engine's feature vectors of a 16 kHz mono WAV file, and its audio levels.

    Row t of the features is the vector that the engine projects into a model's ring at
    frame t (the front end completes the vector of frame t - 1 there), as int16 values;
    level t is the audio level (16.16 dB) that the engine compares with a model's
    trigger level at frame t.
    """
    out = subprocess.run([tool(build_dir, "zutool"), "features", wav], check=True,
                         stdout=subprocess.PIPE).stdout
    if not out:
        return np.zeros((0, FEATURES), dtype=np.int16), np.zeros(0, dtype=np.int64)
    table = np.array(out.split(), dtype=np.int64).reshape(-1, 5 + FEATURES)
    return table[:, 5:].astype(np.int16), table[:, 2]


def features(build_dir, wav):
    """The engine's feature vectors of a WAV file (see `features_and_levels`)."""
    return features_and_levels(build_dir, wav)[0]


def make_mix(build_dir, wav, seed, seconds, signals, background, snr):
    """Writes a mixed clip with make_clip; returns [(name, onset_s, offset_s)]."""
    cmd = [tool(build_dir, "make_clip"), "--mix", wav, "--seed", str(seed), "--seconds", str(seconds),
           "--signals", ",".join(signals), "--background", background, "--snr", f"{snr[0]}:{snr[1]}"]
    out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True).stdout
    events = []
    for line in out.splitlines():
        name, on, off = line.split("\t")
        events.append((name, float(on), float(off)))
    return events


def signal_names(build_dir):
    out = subprocess.run([tool(build_dir, "make_clip"), "--list"], check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    return out.split()


NO_SCORE = 0x7FFFFFFF


def scan(build_dir, sources, wav, sensitivity=None, trigger_level=None):
    """Runs the engine over a WAV file with `zutool scan --raw`.

    sources: [("spk" | "model", path)]. Returns (frames, scores, events): frames the
    scored frame indices, scores (frames, slots) in nats per frame (inf: no score),
    events [(frame, end, type, time_ms, mid, spid, model_name)].
    """
    cmd = [tool(build_dir, "zutool"), "scan", "--raw"]
    if sensitivity is not None:
        cmd += ["--sensitivity", str(sensitivity)]
    if trigger_level is not None:
        cmd += ["--trigger-level", str(trigger_level)]
    for kind, path in sources:
        cmd += ["--" + kind, path]
    cmd.append(wav)
    out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True).stdout
    frames, rows, events = [], [], []
    for line in out.splitlines():
        f = line.split()
        if not f:
            continue
        if f[0] == "F":
            frames.append(int(f[1]))
            rows.append([float("inf") if int(v) == NO_SCORE else int(v) / 65536.0 for v in f[2:]])
        elif f[0] == "E":
            events.append((int(f[1]), int(f[2]), int(f[3]), int(f[4]), int(f[5]), int(f[6]), f[10]))
    return np.array(frames), np.array(rows), events


def detection_starts(events, mid):
    """Start times (s) of the detections of model slot `mid` handed out by the engine."""
    return [e[3] / 1000.0 for e in events if e[1] == 0 and e[2] == 0 and e[4] == mid]
