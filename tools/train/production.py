"""Training material of the production soundpacks: recordings from the manifest
(split by recording), synthesised glass, car-alarm and gunshot sounds, and mixed
clips with their annotations."""
import csv
import hashlib
import json
import os
import wave

import numpy as np

import convert
import dataset
import engine_io
import synth

RATE = 16000

# Soundpack stem, soundpack name, MIN_DETECTION (ms), models: (model name, class).
PACKS = [
    ("gunshot", "Gunshot", 100, [("Gunshot", "gunshot")]),
    ("glass_break", "Glass break", 150, [("Plate_Glassbreak", "plate_glass"),
                                         ("Tempered_Glassbreak", "tempered_glass")]),
    ("car_alarm", "Car alarm", 2000, [("Car_Alarm_" + p, "car_" + p.lower()) for p in synth.CAR_PATTERNS]),
    ("aggression", "Aggression", 500, [("Aggression", "aggression")]),
]
CLASSES = [cls for _, _, _, models in PACKS for _, cls in models]
# Frames in each soundpack's model window (buffer_len / 256): 0.77 s for the short
# sounds, whose shape before and after the onset matters; 0.51 s for the car alarms,
# whose fast cycles fill it.
RING = {"gunshot": 48, "glass_break": 48, "car_alarm": 32, "aggression": 48}


def read_wav(path):
    with wave.open(path) as w:
        return np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16).astype(np.float64) / 32768.0


def refuse_linked(directory):
    """Raises RuntimeError when `directory` is linked from another run (a
    cross-validation trial's prepared material): writing there would change that
    run's material under it."""
    if os.path.islink(directory):
        raise RuntimeError(f"{directory} is another run's, linked, and its material was made otherwise: "
                           f"make it in this run (crossval.py --regenerate {os.path.basename(directory)})")


def write_wav(path, x):
    refuse_linked(os.path.dirname(path))
    pcm = np.clip(np.round(x * 32767), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(pcm.tobytes())


def write_if_changed(path, x):
    """Writes a WAV file unless the file holds these very samples (its features,
    cached beside it, then stay valid)."""
    pcm = np.clip(np.round(x * 32767), -32768, 32767).astype("<i2")
    try:
        with wave.open(path) as w:
            if w.getnframes() == len(pcm) and w.readframes(len(pcm)) == pcm.tobytes():
                return
    except (OSError, EOFError, wave.Error):
        pass
    write_wav(path, x)


def recording_name(row):
    """A manifest row's short name: package and file name."""
    return row["package"] + ":" + os.path.basename(row["path"])


def manifest_rows(manifest, cache, kind=None):
    """The manifest's rows (of one kind, short or long, if given), each with its
    converted WAV file as row["wav"]."""
    with open(manifest) as fh:
        rows = [r for r in csv.DictReader(fh) if kind is None or r["kind"] == kind]
    for row in rows:
        row["wav"] = os.path.join(cache, "wav", row["class"], convert.wav_name(row["package"], row["path"]))
        if not os.path.exists(row["wav"]):
            raise SystemExit(f"{row['wav']} missing: run scripts/fetch_training_data.sh")
    return rows


def named_recordings(manifest, cache):
    """{split: {class: [(name, samples)]}} of the manifest's short recordings, split as
    its `split` column says (by recording; sounds cut from one source share a split)."""
    out = {s: {} for s in ("train", "val", "test")}
    for row in manifest_rows(manifest, cache, "short"):
        x = read_wav(row["wav"])[int(float(row["onset"]) * RATE):int(float(row["offset"]) * RATE)]
        if len(x) < RATE // 20:
            continue
        out[row["split"]].setdefault(row["class"], []).append((recording_name(row), x))
    return out


def recordings(manifest, cache):
    """{split: {class: [samples]}} of the manifest's short recordings (see
    `named_recordings`)."""
    named = named_recordings(manifest, cache)
    return {s: {c: [x for _, x in v] for c, v in part.items()} for s, part in named.items()}


def long_recordings(manifest, cache, split):
    """The manifest's long recordings of a split (tens of seconds to minutes of street,
    weather, machines, music or speech), for continuous streams of negative sound and
    for the background: [row] with row["wav"], not loaded (hours of audio)."""
    return [r for r in manifest_rows(manifest, cache, "long") if r["split"] == split]


# With augmentation, the share of a class's events that are its real recordings
# (where the split has any) rather than syntheses, and the share of the training
# clips heard through a camera microphone's band (the others, like the evaluation
# material and the checks, full band).
AUGMENTED_REAL_SHARE = 0.75
MICROPHONE_SHARE = 0.5


def event_sound(cls, pool, rng, augment=False):
    """One event of a class: a recording of the split (cut to at most 3 s) or a synthesis.
    With `augment` (training clips only) every class with recordings draws them
    (AUGMENTED_REAL_SHARE of its events, glass included, which otherwise has
    syntheses only), and each event is heard from where it sounds (`synth.as_heard`:
    distance, a room of its own)."""
    real = pool.get(cls) if cls in ("gunshot", "plate_glass", "tempered_glass") else None
    if cls == "aggression":
        x = pool["aggression"][rng.integers(len(pool["aggression"]))]
    # without augmentation only gunshot draws a uniform here, as the clips made before did
    elif real and (augment or cls == "gunshot") and rng.uniform() < (AUGMENTED_REAL_SHARE if augment else 0.5):
        x = real[rng.integers(len(real))]
    else:
        x = synthesis(cls, rng)
    if len(x) > 3 * RATE:
        i = rng.integers(0, len(x) - 3 * RATE)
        x = x[i:i + 3 * RATE]
    if augment:
        return synth.as_heard(x, rng)
    if rng.uniform() < 0.5:
        x = synth.reverb(x, rng)
    return x


def check_clip(path, sound, snr_db, seed):
    """Writes a clean check: 1.5 s of faint room noise (-50 dBFS), the sound at snr_db
    above it, 1.5 s more. Returns the sound's (onset, offset) in seconds."""
    rng = np.random.default_rng(seed)
    lead = int(1.5 * RATE)
    x = rng.normal(size=2 * lead + len(sound)) * 10 ** (-50 / 20)
    gain = 10 ** ((-50 + snr_db) / 20) / (np.sqrt((sound ** 2).mean()) + 1e-9)
    x[lead:lead + len(sound)] += gain * sound
    write_if_changed(path, x)       # every run makes its checks; linked ones stay as they are
    return lead / RATE, (lead + len(sound)) / RATE


def synthesis(cls, rng):
    """One synthesised sound of a class, or None for a class resting on recordings only."""
    if cls == "gunshot":
        return synth.gunshot(rng)
    if cls in ("plate_glass", "tempered_glass"):
        return synth.glass(cls.split("_")[0], rng)
    if cls.startswith("car_"):
        return synth.car_alarm(next(p for p in synth.CAR_PATTERNS if p.lower() == cls[len("car_"):]), rng)
    return None


def clean_checks(build, work, per_class=4, snr_db=20, seed=60001):
    """{class: [Clip]}: `per_class` clean checks of every synthesised class (seeds
    seed + 100 * class index + k, used nowhere else)."""
    os.makedirs(work, exist_ok=True)
    out = {}
    for n, cls in enumerate(CLASSES):
        for k in range(per_class):
            sound = synthesis(cls, np.random.default_rng(seed + 100 * n + k))
            if sound is None:
                break
            wav = os.path.join(work, f"{cls}_{k}.wav")
            on, off = check_clip(wav, sound, snr_db, seed + 100 * n + k)
            out.setdefault(cls, []).append(dataset.load_clip(build, wav, [(cls, on, off)]))
    return out


def material_digest(pool):
    """SHA-256 (hex) of what a mixed clip is made of besides its seed: the pool's
    recordings and the synthesis code. A kept clip whose digest differs is made
    again, so a changed synthesis or recording never trains from stale clips."""
    h = hashlib.sha256()
    with open(synth.__file__, "rb") as fh:
        h.update(fh.read())
    for cls, xs in sorted(pool.items()):
        h.update(cls.encode())
        for x in xs:
            h.update(np.ascontiguousarray(x, dtype=np.float64).tobytes())
    return h.hexdigest()


def mixed_clips(build, work, split, pool, count, negatives, seed, seconds=60, snr=(0, 25), augment=False):
    """Clips of `seconds` over a make_clip background (noise, speech-like babble and
    knocks, or a quiet room): a sequence of sounds 1 to 4 s apart, each an event of a
    random class at `snr` dB above the background (as one-shot recordings are heard:
    one at a time) or a negative recording of the split at 0 to 15 dB; plus `negatives`
    clips with negative recordings only. `augment`: each event heard from where it
    sounds (`event_sound`), and MICROPHONE_SHARE of the clips, background and all,
    through a camera microphone's band (`synth.microphone`). Returns Clips; clip.snr
    holds each event's SNR."""
    os.makedirs(os.path.join(work, split), exist_ok=True)
    clips = []
    made_of = material_digest(pool)
    # a class resting on recordings only is left out where the split has none of it
    # (a cross-validation fold may hold no aggression)
    classes = [c for c in CLASSES if synthesis(c, np.random.default_rng(0)) is not None or pool.get(c)]
    for i in range(count + negatives):
        base = os.path.join(work, split, f"{split}_{i:03d}")
        key = {"seed": seed, "index": i, "count": count, "seconds": seconds, "snr": list(snr),
               "pool": {c: len(v) for c, v in sorted(pool.items())}, "material": made_of}
        if augment:     # clips made without augmentation keep their key
            key["augment"] = 2     # the second way of hearing them (the microphone over the whole clip)
        try:      # a clip made earlier with the same seed and place is kept
            with open(base + ".events.json") as fh:
                kept = json.load(fh)
            if kept["key"] == key and os.path.exists(base + ".wav"):
                clip = dataset.load_clip(build, base + ".wav", [tuple(e) for e in kept["events"]])
                clip.snr = kept["snr"]
                clips.append(clip)
                continue
        except (OSError, ValueError, KeyError):
            pass
        refuse_linked(os.path.join(work, split))      # before make_clip writes the background there
        rng = np.random.default_rng([seed, i])
        engine_io.make_mix(build, base + "_bg.wav", seed * 1000 + i, seconds, [],
                           ["both", "speech", "noise", "quiet"][i % 4], (0, 0))
        x = read_wav(base + "_bg.wav")
        bg_rms = np.sqrt((x ** 2).mean()) + 1e-4
        negs = pool.get("negative", [])
        events, snrs = [], []
        t = rng.uniform(0.5, 2.0)
        while True:
            if i < count and (not negs or rng.uniform() < 0.6):
                cls = classes[rng.integers(len(classes))]
                y = event_sound(cls, pool, rng, augment)
                level = rng.uniform(*snr)
            elif negs:
                cls = None
                y = negs[rng.integers(len(negs))][:3 * RATE]
                level = rng.uniform(0, 15)
            else:
                break
            if t + len(y) / RATE + 0.5 > seconds:
                break
            at = int(t * RATE)
            x[at:at + len(y)] += y * bg_rms * 10 ** (level / 20) / (np.sqrt((y ** 2).mean()) + 1e-6)
            if cls is not None:
                events.append((cls, at / RATE, at / RATE + len(y) / RATE))
                snrs.append(round(level, 2))
            t += len(y) / RATE + rng.uniform(1.0, 4.0)
        if augment and rng.uniform() < MICROPHONE_SHARE:
            x = synth.microphone(x, rng)
        peak = np.abs(x).max()
        if peak > 0.95:
            x *= 0.95 / peak
        write_wav(base + ".wav", x)
        os.remove(base + "_bg.wav")
        with open(base + ".events.json", "w") as fh:
            json.dump({"key": key, "events": events, "snr": snrs}, fh)
        clip = dataset.load_clip(build, base + ".wav", events)
        clip.snr = snrs
        clips.append(clip)
    return clips


def one_at_a_time(pool, rng, per_class=4, seconds=60, noise_db=(-65, -50), snr=(20, 40), label_negatives=False):
    """Every recording of a split's pool (events and negatives alike, cut to at most
    3 s) and `per_class` syntheses of each synthesised class, heard one at a time
    over faint white noise (one level per clip, `noise_db` dBFS), 1.5 to 3 s apart,
    each at `snr` dB above the noise: a sound in a quiet place, or a file holding one
    sound. Returns [(samples, events [(class, onset s, offset s)], SNRs)], clips of at
    most `seconds`, the sounds in random order. With `label_negatives`, the negative
    recordings are annotated too (class "negative"), and a pool of (name, samples)
    pairs gives each event a fourth field, its recording's name ("synthesis" for a
    synthesised sound)."""
    if seconds < 5:
        raise ValueError("one_at_a_time: clips of at least 5 s (a sound lasts up to 3 s)")
    named = lambda x: x if isinstance(x, tuple) else (None, x)
    sounds = [(cls if cls != "negative" or label_negatives else None, named(x)[1][:3 * RATE], named(x)[0])
              for cls in sorted(pool) for x in pool[cls]]
    for cls in CLASSES:
        for _ in range(per_class):
            x = synthesis(cls, rng)
            if x is None:
                break
            sounds.append((cls, x[:3 * RATE], "synthesis"))
    order = list(rng.permutation(len(sounds)))
    clips = []
    while order:
        x = np.zeros(seconds * RATE)
        events, snrs = [], []
        t, placed = 1.0, 0
        while order:
            cls, y, name = sounds[order[0]]
            if placed and t + len(y) / RATE + 0.5 > seconds:   # the first always fits
                break
            order.pop(0)
            placed += 1
            level = rng.uniform(*snr)
            at = int(t * RATE)
            x[at:at + len(y)] += y * 10 ** (level / 20) / (np.sqrt((y ** 2).mean()) + 1e-9)
            if cls is not None:
                events.append((cls, at / RATE, (at + len(y)) / RATE) + ((name,) if name else ()))
                snrs.append(round(level, 2))
            t += len(y) / RATE + rng.uniform(1.5, 3.0)
        noise = 10 ** (rng.uniform(*noise_db) / 20)
        x = (x[:int(min(seconds, t) * RATE)] + rng.normal(size=int(min(seconds, t) * RATE))) * noise
        peak = np.abs(x).max()
        if peak > 0.95:     # the whole clip scaled: every SNR stays as annotated
            x *= 0.95 / peak
        clips.append((x, events, snrs))
    return clips


def one_at_a_time_clips(build, work, split, pool, seed, per_class=4, label_negatives=False):
    """`one_at_a_time` clips of a split, written as WAV files (`<split>_one_NNN.wav`
    under work/<split>_one/) with their engine features. Returns Clips; clip.snr
    holds each event's SNR, clip.names (with `label_negatives`) its recording."""
    os.makedirs(os.path.join(work, split + "_one"), exist_ok=True)
    out = []
    clips = one_at_a_time(pool, np.random.default_rng(seed), per_class=per_class, label_negatives=label_negatives)
    for i, (x, events, snrs) in enumerate(clips):
        wav = os.path.join(work, split + "_one", f"{split}_one_{i:03d}.wav")
        write_if_changed(wav, x)
        clip = dataset.load_clip(build, wav, [e[:3] for e in events])
        clip.snr = snrs
        clip.names = [e[3] if len(e) > 3 else "" for e in events]
        out.append(clip)
    return out


def long_named(manifest, cache, split):
    """[(name, samples)] of a split's long recordings (their sound's span)."""
    return [(recording_name(r), read_wav(r["wav"])[int(float(r["onset"]) * RATE):int(float(r["offset"]) * RATE)])
            for r in long_recordings(manifest, cache, split)]


def stream_clips(build, work, split, long, hours, seed, minutes=20, features=True):
    """Streams of a split's long recordings [(name, samples)] (`streams.build_stream`),
    files of `minutes` under work/<split>_streams/ until `hours`, with their engine
    features (unless `features` is false: streams only the engine scans). Returns
    (Clips without events, [(wav, placements)], seconds of distinct material used)."""
    import streams
    if not long:
        raise SystemExit(f"{split}: no long recording for the streams (data/manifest.csv, kind long)")
    os.makedirs(os.path.join(work, split + "_streams"), exist_ok=True)
    rng = np.random.default_rng(seed)
    clips, rows = [], []
    for i in range(int(np.ceil(hours * 60 / minutes))):
        wav = os.path.join(work, split + "_streams", f"{split}_stream_{i:02d}.wav")
        y, placements = streams.build_stream(long, minutes * 60, rng)
        write_if_changed(wav, y)
        if features:
            clips.append(dataset.load_clip(build, wav, []))
        rows.append((wav, placements))
    return clips, rows, sum(min(len(x), 120 * RATE) for _, x in long) / RATE
