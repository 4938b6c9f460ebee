#!/usr/bin/python3
"""A clip of one product's sound class on which its production soundpack raises
camera events, for comparing the armel program with the host's on real work:

    class_clip.py CLASS OUT.wav
      gunshot      three synthesised gunshots
      glass_break  plate and tempered glass breaking, twice each
      car_alarm    the seven car-alarm patterns, one after the other
      aggression   a shouted phrase twice (espeak-ng, high pitch and fast, overdriven)

Each sound lies 20 dB above faint room noise (-50 dBFS), 1.5 s apart; the
shouts peak at -1 dBFS with digital silence around them (the soundpack hears them
only out of silence, and only at the top of its sensitivity). Everything comes
from a fixed seed, sox included (-R seeds its dither: unseeded, one clip in a few
lost the one shout the soundpack hears), the synthesised sounds from the
trainer's own synthesis (tools/train/synth.py): the repository keeps no audio, so
the classes' recordings are not at hand. The clip is 16 kHz mono 16-bit, the
programs' rate, so no resampling stands between the file and the engine on either
side.
"""
import os
import subprocess
import sys
import tempfile
import wave

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "train"))

import synth  # noqa: E402

RATE = 16000
SEED = 7
SHOUT = "Hey! Get out! Get out of here now! I will hit you! Stop it! Leave me alone! Shut up!"


def read_wav(path):
    with wave.open(path, "rb") as w:
        assert (w.getsampwidth(), w.getnchannels(), w.getframerate()) == (2, 1, RATE)
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64) / 32768


def shout(text, tmp):
    """One shouted phrase: espeak-ng's fast, high-pitched male voice, overdriven
    and brought to -1 dBFS by sox, as loud as a shout next to the camera."""
    raw, out = os.path.join(tmp, "voice.wav"), os.path.join(tmp, "shout.wav")
    subprocess.run(["espeak-ng", "-v", "en+m3", "-p", "99", "-s", "220", "-a", "200",
                    "-w", raw, text], check=True)
    subprocess.run(["sox", "-q", "-R", raw, "-r", str(RATE), "-c", "1", "-b", "16", out,
                    "overdrive", "20", "gain", "-n", "-1"], check=True)
    return read_wav(out)


def sounds(cls, rng, tmp):
    if cls == "gunshot":
        return [synth.gunshot(rng) for _ in range(3)]
    if cls == "glass_break":
        return [synth.glass(kind, rng) for kind in ("plate", "tempered", "plate", "tempered")]
    if cls == "car_alarm":
        return [synth.car_alarm(p, rng) for p in synth.CAR_PATTERNS]
    if cls == "aggression":
        return [shout(SHOUT, tmp)] * 2
    raise SystemExit(f"class_clip.py: unknown class {cls}")


def main():
    if len(sys.argv) != 3:
        raise SystemExit("usage: class_clip.py gunshot|glass_break|car_alarm|aggression OUT.wav")
    cls, out = sys.argv[1:]
    rng = np.random.default_rng(SEED)
    with tempfile.TemporaryDirectory() as tmp:
        parts = sounds(cls, rng, tmp)
    gap = int(1.5 * RATE)
    x = rng.normal(size=gap * (len(parts) + 1) + sum(len(p) for p in parts)) * 10 ** (-50 / 20)
    if cls == "aggression":
        x[:] = 0  # the shouts fire in silence, not over the room noise
    at = gap
    for p in parts:
        gain = 1.0 if cls == "aggression" else 10 ** ((-50 + 20) / 20) / (np.sqrt((p ** 2).mean()) + 1e-9)
        x[at:at + len(p)] += gain * p
        at += len(p) + gap
    pcm = np.clip(np.round(x * 32767), -32768, 32767).astype("<i2")
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(pcm.tobytes())


if __name__ == "__main__":
    main()
