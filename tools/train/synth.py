"""Synthesised training sounds for the classes that freely licensed recordings lack.

Glass breaking, 0.6 to 2 s. Plate glass: a crack, the crash of the pane (band noise of
about 1 to 3.5 kHz, the loudest part), ringing fragments from 1.2 kHz up whose onsets
thin out, and pieces landing through the tail. Tempered glass: an impact click and a
dense crumble of very short partials at 3 to 7.8 kHz with fine shard noise.
Car alarms: the seven pattern families with randomised rates, pitches and harmonics,
through a horn band-pass (about 1 to 4 kHz), with distance (low-pass, level) and
room reverberation applied by the mixer.
Gunshots (to add to the few recordings): a sharp blast (N-wave) with a decaying
low-passed noise tail and early echoes.
All at 16 kHz, peak about 0.5.
"""
import numpy as np
from scipy.signal import butter, fftconvolve, lfilter

RATE = 16000
CAR_PATTERNS = ["Cleensaw", "Fuzzedsaw", "Reversesaw", "Singletone", "Tonerise", "Tophat", "Twotone"]


def _norm(x):
    return 0.5 * x / (np.abs(x).max() + 1e-9)


def _band(x, lo, hi):
    b, a = butter(2, [lo / (RATE / 2), min(hi / (RATE / 2), 0.99)], btype="band")
    return lfilter(b, a, x)


def glass(kind, rng):
    """One glass break: kind "plate" or "tempered"."""
    return _plate_glass(rng) if kind == "plate" else _tempered_glass(rng)


def _tempered_glass(rng):
    """Safety glass crumbling: an impact click and a dense crumble of very short
    partials at 3 to 7.8 kHz whose onsets thin out, with fine shard noise."""
    dur = rng.uniform(0.6, 2.0)
    n = int(dur * RATE)
    t = np.arange(n) / RATE
    x = np.zeros(n)
    click = rng.normal(size=int(0.004 * RATE)) * np.exp(-np.arange(int(0.004 * RATE)) / 15.0)
    x[:len(click)] += 3.0 * click
    count = rng.integers(120, 260)
    shards = rng.integers(20, 60)
    thin = rng.uniform(0.15, 0.5) * dur          # onsets thin out: exponential spacing
    for _ in range(count):
        t0 = min(rng.exponential(thin), dur * 0.95)
        f = rng.uniform(3000, 7800)
        d = rng.uniform(0.004, 0.03)
        i0 = int(t0 * RATE)
        seg = t[:n - i0]
        x[i0:] += rng.uniform(0.2, 1.0) * np.exp(-seg / d) * np.sin(2 * np.pi * f * seg + rng.uniform(0, 6.3))
    for _ in range(shards):
        t0 = min(rng.exponential(thin), dur * 0.95)
        m = int(rng.uniform(0.003, 0.012) * RATE)
        i0 = int(t0 * RATE)
        m = min(m, n - i0)
        x[i0:i0 + m] += rng.uniform(0.5, 2.0) * _band(rng.normal(size=m), 2500, 7800) * np.hanning(m)
    return _norm(x)


def _plate_glass(rng):
    """A pane breaking: a broadband crack, the crash of the pane (band noise of about
    1 to 3.5 kHz decaying over tens of milliseconds, the loudest part, as in recorded
    breaks), ringing fragments from 1.2 kHz up whose onsets thin out, and pieces
    landing (short broadband impacts) through the tail."""
    dur = rng.uniform(0.6, 2.0)
    n = int(dur * RATE)
    t = np.arange(n) / RATE
    x = np.zeros(n)
    m = int(rng.uniform(0.003, 0.008) * RATE)
    x[:m] += 2.0 * _band(rng.normal(size=m), 500, 7800) * np.exp(-np.arange(m) / (0.3 * m))
    crash = _band(rng.normal(size=n), rng.uniform(600, 1200), rng.uniform(2500, 4000))
    crash *= np.exp(-t / rng.uniform(0.03, 0.12)) * np.minimum(1.0, t / 0.002)
    x += rng.uniform(1.0, 2.0) * crash / (np.sqrt((crash[:int(0.05 * RATE)] ** 2).mean()) + 1e-9)
    thin = rng.uniform(0.15, 0.5) * dur          # onsets thin out: exponential spacing
    for _ in range(rng.integers(30, 80)):
        i0 = int(min(rng.exponential(thin), dur * 0.95) * RATE)
        seg = t[:n - i0]
        x[i0:] += (rng.uniform(0.2, 1.0) * np.exp(-seg / rng.uniform(0.02, 0.15))
                   * np.sin(2 * np.pi * rng.uniform(1200, 7800) * seg + rng.uniform(0, 6.3)))
    for _ in range(rng.integers(8, 25)):
        i0 = int(min(rng.uniform(0.05, 1.0) * dur, dur * 0.95) * RATE)
        m = min(int(rng.uniform(0.005, 0.03) * RATE), n - i0)
        x[i0:i0 + m] += rng.uniform(0.5, 2.0) * _band(rng.normal(size=m), 1500, 7800) * np.hanning(m)
    return _norm(x)


def car_alarm(pattern, rng):
    dur = rng.uniform(2.0, 4.0)
    n = int(dur * RATE)
    t = np.arange(n) / RATE
    f_lo, f_hi = rng.uniform(500, 1200), rng.uniform(1500, 3200)
    if pattern in ("Cleensaw", "Fuzzedsaw", "Reversesaw"):
        rate = rng.uniform(3.0, 9.0)
        ph = (t * rate) % 1.0
        if pattern == "Reversesaw":
            ph = 1.0 - ph
        f = f_lo + (f_hi - f_lo) * ph
        gate = np.ones(n)
    elif pattern == "Singletone":
        f = np.full(n, rng.uniform(1500, 3200))
        rate = rng.uniform(1.0, 4.0)
        gate = ((t * rate) % 1.0 < rng.uniform(0.4, 0.7)).astype(float)
    elif pattern == "Tonerise":
        period = rng.uniform(0.8, 2.5)
        f = f_lo + (f_hi - f_lo) * ((t / period) % 1.0) ** rng.uniform(0.5, 1.0)
        gate = np.ones(n)
    elif pattern == "Tophat":
        rate = rng.uniform(6.0, 14.0)
        f = np.where((t * rate) % 1.0 < 0.5, f_lo, f_hi)
        gate = np.ones(n)
    else:  # Twotone
        rate = rng.uniform(0.8, 2.5)
        f = np.where((t * rate) % 1.0 < 0.5, f_lo, f_hi)
        gate = np.ones(n)
    phase = 2 * np.pi * np.cumsum(f) / RATE
    harmonics = rng.integers(1, 6)
    x = sum(np.sin(h * phase) / h ** rng.uniform(0.7, 1.5) for h in range(1, harmonics + 1))
    if pattern == "Fuzzedsaw":
        x = np.tanh(rng.uniform(3, 8) * x) + 0.3 * rng.normal(size=n) * (np.sin(2 * np.pi * 37 * t) > 0)
    edge = np.convolve(gate, np.ones(40) / 40, mode="same")
    x = _band(x * edge, 900, 5000)                # the horn
    return _norm(x)


def gunshot(rng):
    n = int(rng.uniform(0.4, 1.0) * RATE)
    t = np.arange(n) / RATE
    blast_ms = rng.uniform(0.5, 2.0)
    m = max(4, int(blast_ms * 1e-3 * RATE))
    x = np.zeros(n)
    x[:m] = np.linspace(1, -1, m)                 # N-wave
    tail = rng.normal(size=n) * np.exp(-t / rng.uniform(0.02, 0.15))
    b, a = butter(2, rng.uniform(1500, 6000) / (RATE / 2))
    x += rng.uniform(0.3, 0.8) * lfilter(b, a, tail)
    for _ in range(rng.integers(1, 4)):           # early echoes
        d = int(rng.uniform(0.01, 0.12) * RATE)
        x[d:] += rng.uniform(0.1, 0.5) * x[:n - d]
    return _norm(x)


def reverb(x, rng):
    """Simple room: convolution with exponentially decaying noise (RT60 0.2 to 1.0 s)."""
    rt = rng.uniform(0.2, 1.0)
    m = int(rt * RATE)
    ir = rng.normal(size=m) * np.exp(-6.9 * np.arange(m) / m)
    ir[0] = 1.0 / rng.uniform(0.05, 0.3) * np.abs(ir).mean() * 30
    y = fftconvolve(x, ir)[:len(x) + m // 2]
    return _norm(y)


# A camera hearing a sound: how far away (level is set by the mix; here the loss of
# high frequencies in air and through obstacles) and in what room (`as_heard`, per
# event), and through its microphone and housing (`microphone`, a band of roughly
# 100 Hz to 7 kHz with each unit's edges a little apart, over the whole clip: the
# background is heard through it too, so the band is no cue for the event).
# Probabilities and ranges are the training's; the SNR of the mix spans the levels.
AS_HEARD_DISTANCE = 0.5             # share of events heard from afar
AS_HEARD_CUTOFF_HZ = (1500, 6000)   # afar: a first-order low-pass at this cutoff
AS_HEARD_ROOM = 0.6                 # share of events heard in a room (`reverb`)
MICROPHONE_BAND_HZ = ((60, 300), (5000, 7800))   # the microphone: low and high edges


def as_heard(x, rng):
    """`x` as heard from where it sounds: distance (a low-pass, for AS_HEARD_DISTANCE
    of the events) and a room (`reverb`, RT60 0.2 to 1 s, for AS_HEARD_ROOM of them).
    Peak-normalised."""
    if rng.uniform() < AS_HEARD_DISTANCE:
        b, a = butter(1, rng.uniform(*AS_HEARD_CUTOFF_HZ) / (RATE / 2))
        x = lfilter(b, a, x)
    if rng.uniform() < AS_HEARD_ROOM:
        x = reverb(x, rng)
    return _norm(x)


def microphone(x, rng):
    """A whole clip through a camera microphone's band (edges drawn from
    MICROPHONE_BAND_HZ); the level is left to the caller."""
    lo, hi = rng.uniform(*MICROPHONE_BAND_HZ[0]), rng.uniform(*MICROPHONE_BAND_HZ[1])
    return _band(x, lo, hi)
