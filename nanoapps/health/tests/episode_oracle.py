"""Reference model of the health-sound episode detector, for the health nanoapp's tests.

stdin, one item a line:
  the back offset in ns;
  the seven parameters of category 2, then of category 3, space-separated, in this order:
  active threshold, start threshold, minimum episode duration (s), minimum density, maximum
  inactivity (s), maximum length (s), continuation (s);
  then one result a line: "t_ns score_cat2 score_cat3" (scores may be "nan").
Parameters and scores are single-precision values.
stdout: the kept episodes in the order they complete, one a line:
  "category start_ns end_ns density peak" (density and peak exact, as repr of the f32 value).
"""
import math
import sys

import numpy as np

U64 = (1 << 64) - 1
NS = 1_000_000_000


def f32(v):
    return float(np.float32(v))


def duration_ns(seconds):
    if math.isnan(seconds) or seconds <= 0:
        return 0
    if math.isinf(seconds) or math.floor(seconds) > 18_446_744_073:
        return U64
    return math.floor(seconds) * NS


class Detector:
    def __init__(self, params, back_offset):
        (self.active, self.start_thr, self.min_len, self.min_density, self.max_idle,
         self.max_len, self.continuation) = [f32(p) for p in params]
        self.back_offset = back_offset
        self.open = False
        self.start = self.last_active = 0
        self.peak = self.density = 0.0
        self.active_count = self.total = self.idle_run = 0
        self.prev_cut = self.cur_cut = False
        self.prev_end = 0

    def feed(self, score, t):
        """Returns the episode completed by this result, or None."""
        if not self.open:
            if not score >= self.start_thr:
                return None
            self.open = True
            self.peak = score
            self.start = self.last_active = (t - self.back_offset) & U64
        self.total += 1
        if score > self.peak:
            self.peak = score
        if score >= self.active:
            self.last_active = t
            self.idle_run = 0
            self.active_count += 1
        else:
            self.idle_run += 1
        length = (self.last_active - self.start) & U64
        if length > duration_ns(self.max_len):
            self.cur_cut = True
            return self.complete()
        if ((t - self.last_active) & U64) >= duration_ns(self.max_idle):
            self.cur_cut = False
            return self.complete()
        return None

    def complete(self):
        if self.idle_run >= self.total:
            return None  # refused; the episode stays open
        density = f32(self.active_count / (self.total - self.idle_run))
        self.open = False
        self.active_count = self.total = 0
        if density < self.min_density:
            return None
        length = (self.last_active - self.start) & U64
        if length < duration_ns(self.min_len):
            return None
        if self.prev_cut and length < duration_ns(self.continuation):
            self.start = self.prev_end
        self.prev_cut = self.cur_cut
        self.prev_end = self.last_active
        return {"start_ns": self.start, "end_ns": self.last_active, "density": density,
                "peak": self.peak}


def main():
    lines = [line.split() for line in sys.stdin if line.strip()]
    back_offset = int(lines[0][0])
    detectors = {2: Detector([float(v) for v in lines[1]], back_offset),
                 3: Detector([float(v) for v in lines[2]], back_offset)}
    for t, s2, s3 in lines[3:]:
        for category, score in ((2, f32(float(s2))), (3, f32(float(s3)))):
            e = detectors[category].feed(score, int(t))
            if e is not None:
                print(category, e["start_ns"], e["end_ns"], repr(e["density"]), repr(e["peak"]))


if __name__ == "__main__":
    main()
