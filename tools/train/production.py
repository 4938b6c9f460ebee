"""Training material of the production soundpacks: recordings from the manifest
(split by recording), synthesised glass, car-alarm and gunshot sounds, and mixed
clips with their annotations."""
import csv
import os
import wave

import numpy as np

import dataset
import engine_io
import synth

RATE = 16000

# Soundpack stem, soundpack name, MIN_DETECTION (ms), models: (model name, class).
PACKS = [
    ("gunshot", "Gunshot", 100, [("Gunshot", "gunshot")]),
    ("glass_break", "Glass break", 150, [("Plate_Glassbreak", "plate_glass"),
                                         ("Tempered_Glassbreak", "tempered_glass")]),
    ("car_alarm", "Car alarm", 500, [("Car_Alarm_" + p, "car_" + p.lower()) for p in synth.CAR_PATTERNS]),
    ("aggression", "Aggression", 300, [("Aggression", "aggression")]),
]
CLASSES = [cls for _, _, _, models in PACKS for _, cls in models]


def read_wav(path):
    with wave.open(path) as w:
        return np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16).astype(np.float64) / 32768.0


def write_wav(path, x):
    pcm = np.clip(np.round(x * 32767), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(pcm.tobytes())


def recordings(manifest, cache, seed=5):
    """{split: {class: [samples]}} from the manifest, split 70/15/15 by recording."""
    rng = np.random.default_rng(seed)
    out = {s: {} for s in ("train", "val", "test")}
    with open(manifest) as fh:
        rows = list(csv.DictReader(fh))
    for row in rows:
        wav = os.path.join(cache, "wav", row["class"],
                           row["package"] + "__" + os.path.splitext(row["path"].replace("/", "_"))[0] + ".wav")
        if not os.path.exists(wav):
            raise SystemExit(f"{wav} missing: run scripts/fetch_training_data.sh")
        x = read_wav(wav)[int(float(row["onset"]) * RATE):int(float(row["offset"]) * RATE)]
        if len(x) < RATE // 20:
            continue
        u = rng.uniform()
        split = "train" if u < 0.7 else "val" if u < 0.85 else "test"
        out[split].setdefault(row["class"], []).append(x)
    return out


def event_sound(cls, pool, rng):
    """One event of a class: a recording of the split (cut to at most 3 s) or a synthesis."""
    if cls == "gunshot" and pool.get("gunshot") and rng.uniform() < 0.5:
        x = pool["gunshot"][rng.integers(len(pool["gunshot"]))]
    elif cls == "aggression":
        x = pool["aggression"][rng.integers(len(pool["aggression"]))]
    elif cls == "gunshot":
        x = synth.gunshot(rng)
    elif cls in ("plate_glass", "tempered_glass"):
        x = synth.glass(cls.split("_")[0], rng)
    else:
        name = cls[len("car_"):]
        x = synth.car_alarm(next(p for p in synth.CAR_PATTERNS if p.lower() == name), rng)
    if len(x) > 3 * RATE:
        i = rng.integers(0, len(x) - 3 * RATE)
        x = x[i:i + 3 * RATE]
    if rng.uniform() < 0.5:
        x = synth.reverb(x, rng)
    return x


def mixed_clips(build, work, split, pool, count, negatives, seed, seconds=60):
    """Clips of `seconds`: make_clip background (noise, speech-like babble, knocks)
    with negative recordings of the split laid over it, and events of every class at
    0 to 20 dB SNR; plus `negatives` clips of background only."""
    rng = np.random.default_rng(seed)
    os.makedirs(os.path.join(work, split), exist_ok=True)
    clips = []
    for i in range(count + negatives):
        base = os.path.join(work, split, f"{split}_{i:03d}")
        engine_io.make_mix(build, base + "_bg.wav", seed * 1000 + i, seconds, [],
                           ["both", "speech", "noise"][i % 3], (0, 0))
        x = read_wav(base + "_bg.wav")
        bg_rms = np.sqrt((x ** 2).mean()) + 1e-4
        negs = pool.get("negative", [])
        t = rng.uniform(0, 3)
        while negs and t < seconds - 1:
            y = negs[rng.integers(len(negs))]
            y = y[:min(len(y), int((seconds - t) * RATE))]
            at = int(t * RATE)
            x[at:at + len(y)] += y * bg_rms * 10 ** (rng.uniform(0, 15) / 20) / (np.sqrt((y ** 2).mean()) + 1e-6)
            t += len(y) / RATE + rng.uniform(1, 6)
        events = []
        if i < count:
            t = 0.5
            while True:
                cls = CLASSES[rng.integers(len(CLASSES))]
                y = event_sound(cls, pool, rng)
                t += rng.uniform(1.5, 4.0)
                if t + len(y) / RATE + 0.5 > seconds:
                    break
                at = int(t * RATE)
                gain = bg_rms * 10 ** (rng.uniform(0, 20) / 20) / (np.sqrt((y ** 2).mean()) + 1e-6)
                x[at:at + len(y)] += gain * y
                events.append((cls, at / RATE, at / RATE + len(y) / RATE))
                t += len(y) / RATE
        peak = np.abs(x).max()
        if peak > 0.95:
            x *= 0.95 / peak
        write_wav(base + ".wav", x)
        os.remove(base + "_bg.wav")
        clips.append(dataset.load_clip(build, base + ".wav", events))
    return clips
