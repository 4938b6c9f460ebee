"""Detections from frame scores, and the event-based metric.

`detections` follows the engine's event rules for one model of a soundpack: a
detection starts in the frame whose score falls to or below the threshold (or in the
model's first ready frame when the score is already below it), ends when the score
rises to or above it again, and is withdrawn when it ends less than the soundpack's
minimum detection time after its start. From a score exactly on the threshold, the
next score above it ends an open detection and the next below it starts one. Times are the engine's event times:
(frame index + 1) x 16 ms.
"""
import numpy as np

FRAME_MS = 16
NO_SCORE = float("inf")


def detections(frames, scores, threshold, buffer_len, min_detection_ms, clip_frames=None):
    """Start times (seconds) of the detections the engine hands out.

    frames: engine frame indices (0-based) of the scores; frames missing from the list
    have no score (as in warm-up or below the trigger level). buffer_len: samples the
    model must have seen before it reports (it sees 256 more each frame). clip_frames:
    frames in the clip (a detection still open at the end is handed out if its start
    is at least min_detection before the end).

    The crossings are found with array operations and only they are walked through
    the engine's state machine, so hours of scores take milliseconds: with a the
    frame's score and c the one before, a start where a <= b < c or a < b = c (or,
    in the first ready frame, a < b), an end where c < b <= a or c = b < a (no
    score counts as above every threshold); a start while a detection is open and
    an end without one do nothing.
    """
    n = int(frames[-1]) + 1 if len(frames) else 0
    if clip_frames is None:
        clip_frames = n
    s = np.full(max(n, 1), NO_SCORE)
    s[np.asarray(frames, dtype=int)] = scores
    s = s[:n]
    b = threshold
    first = max(0, -(-buffer_len // 256) - 1)     # first frame with (f + 1) * 256 >= buffer_len
    prev = np.r_[NO_SCORE, s[:-1]] if n else s
    starts = ((s <= b) & (prev > b)) | ((s < b) & (prev == b))
    ends = ((prev < b) & (s >= b)) | ((prev == b) & (s > b))
    starts[:first] = False
    ends[:first] = False
    if first < n and s[first] < b:
        starts[first], ends[first] = True, False
    out = []
    start = None          # time of the open detection's start (ms), or None
    for f in np.flatnonzero(starts | ends):
        now = (int(f) + 1) * FRAME_MS
        if starts[f]:
            if start is None:
                start = now
        elif start is not None:
            if now - start >= min_detection_ms:
                out.append(start / 1000.0)
            start = None
    if start is not None and clip_frames * FRAME_MS - start >= min_detection_ms:
        out.append(start / 1000.0)
    return out


def match(annotations, starts, tolerance=0.5):
    """Event matching: a detection counts when its start lies within `tolerance` seconds
    of an annotated onset and before the annotated offset; each annotation takes at most
    one detection (the earliest that fits); every other detection is a false alarm.

    annotations: [(onset, offset)]; starts: detection start times. Returns
    (true_positives, false_alarms, misses).
    """
    used = [False] * len(annotations)
    tp = fa = 0
    for t in sorted(starts):
        hit = None
        for i, (on, off) in enumerate(annotations):
            if not used[i] and abs(t - on) <= tolerance and t < off:
                hit = i
                break
        if hit is None:
            fa += 1
        else:
            used[hit] = True
            tp += 1
    return tp, fa, len(annotations) - tp


def prf(tp, fa, miss):
    p = tp / (tp + fa) if tp + fa else 1.0
    r = tp / (tp + miss) if tp + miss else 1.0
    f = 2 * p * r / (p + r) if p + r else 0.0
    return p, r, f
