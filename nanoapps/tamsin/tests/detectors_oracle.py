"""Independent model of tamsin's two detectors in numpy float32 arithmetic.

Reads a trace on stdin and prints what each detector reports, one line per result:
  motion <time_ns> <old_state> <new_state>
  position <position> <stationary_type> <orientation>...
  kept <readings held by the position detector after each batch>
Trace lines:
  config <still_ns> <width_ns> <motion_bits> <still_bits> <var_bits> <delta_bits>
  mode <position detector mode> (set again whenever a motion check has ended)
  batch <base_ns> <count>, followed by <count> lines "r <dt_ns> <x_bits> <y_bits> <z_bits>"
  instant
Floats travel as the hex bit patterns of IEEE single precision values.
"""
import sys

import numpy as np

F = np.float32


def f32_bits(text):
    return np.array([int(text, 16)], dtype=np.uint32).view(np.float32)[0]


class Motion:
    MOVING, STATIONARY, PENDING = 0, 1, 2

    def __init__(self, still_ns, width_ns, motion, still, var, delta):
        self.still_ns, self.width_ns = still_ns, width_ns
        self.motion_thr, self.still_thr = motion, still
        self.v = var
        self.d = delta if delta < var else var
        self.window_end = width_ns
        self.pending_start = 0
        self.state = self.MOVING
        self.n = 0
        self.shift = [F(0)] * 3
        self.s = [F(0)] * 3
        self.ss = [F(0)] * 3
        self.last = 0
        self.new_window = True
        self.out = []
        self.on_change = None  # listener(old, new); by default the change is printed

    def sample(self, t, xyz):
        complete = False
        if self.new_window:
            self.new_window = False
            self.shift = list(xyz)
            self.s = [F(0)] * 3
            self.ss = [F(0)] * 3
            self.n = 1
        else:
            complete = t >= self.window_end and self.n > 1
            self.n += 1
        self.last = t
        for i in range(3):
            e = F(xyz[i] - self.shift[i])
            self.s[i] = F(self.s[i] + e)
            self.ss[i] = F(self.ss[i] + F(e * e))
        if complete:
            self.window_end = t + self.width_ns
            self.update(self.score())
            self.new_window = True

    def score(self):
        n = self.n
        var = [F(F(F(1) / F(n - 1)) * F(self.ss[i] - F(F(self.s[i] * self.s[i]) * F(F(1) / F(n)))))
               for i in range(3)]
        hi, lo = F(self.v + self.d), F(self.v - self.d)
        if any(x > hi for x in var):
            return F(0)
        if all(x <= lo for x in var):
            return F(1)
        with np.errstate(all="ignore"):
            k = F(F(1) / F(hi - lo))
            score = F(1)
            for x in var:
                term = F(F(0.5) - F(F(x - self.v) * k))
                term = F(0) if term < 0 else (F(1) if term > 1 else term)
                score = F(score * term)
        return F(0) if np.isnan(score) else score

    def update(self, x):
        old, new = self.state, self.state
        if old == self.MOVING:
            if x >= self.still_thr:
                new = self.PENDING
                self.pending_start = self.last
        elif old == self.PENDING:
            if x < self.still_thr:
                new = self.MOVING
            elif self.last >= self.pending_start + self.still_ns:
                new = self.STATIONARY
        elif F(F(1) - x) >= self.motion_thr:
            new = self.MOVING
        if new != old:
            self.state = new
            if self.on_change:
                self.on_change(old, new)
            else:
                self.out.append(f"motion {self.last} {old} {new}")


class Position:
    STEP, SPAN = 20_000_000, 500_000_000
    LOW = np.array([0x40F037B4], dtype=np.uint32).view(np.float32)[0]
    HIGH = np.array([0x412C7AE2], dtype=np.uint32).view(np.float32)[0]

    def __init__(self, mode):
        self.mode = mode
        self.ring = []
        self.start = 0
        self.last = 0
        self.kept = 0
        self.on_table = 4
        self.out = []
        self.on_result = None  # listener(position, stationary type, orientations); else printed

    def set_mode(self, mode):
        if mode != self.mode:
            self.mode = mode
            self.clear()

    def clear(self):
        self.ring, self.start, self.last = [], 0, 0

    def batch(self, base, readings):
        if self.mode == 0:
            return
        if base > self.last + self.SPAN:
            self.clear()
        t, due = base, False
        for dt, xyz in readings:
            t += dt
            if self.start == 0:
                self.start = t
            self.add(xyz, t)
            if t - self.start > self.SPAN:
                due = True
        if not due:
            return
        stype, orientations = self.classify()
        if self.mode == 2:
            position = 1 if self.summed_variance() > F(1) else self.on_table
        else:
            z = self.means()[2] if self.ring else F(0)
            if F(7.84) < z < F(11.76):
                position = 2
            elif F(-11.76) < z < F(-7.84):
                position = 3
            else:
                position = 4
            self.on_table = position
        if self.on_result:
            self.on_result(position, stype, orientations)
        else:
            self.out.append(" ".join(["position", str(position), str(stype)] + [str(o) for o in orientations]))
        if position == 1 and self.mode == 2:
            self.mode = 0
        self.clear()

    def add(self, xyz, t):
        if self.last == 0:
            self.kept = t
            if len(self.ring) < 25:
                self.ring.append(xyz)
        elif t >= self.kept + self.STEP:
            if len(self.ring) == 25:
                self.ring.pop(0)
            self.ring.append(xyz)
            self.kept += self.STEP
        self.last = t

    def means(self):
        sums = [F(0)] * 3
        for r in self.ring:
            sums = [F(sums[i] + r[i]) for i in range(3)]
        n = F(len(self.ring))
        return [F(s / n) for s in sums]

    def classify(self):
        n = len(self.ring)
        if n < 2:
            return 0, []
        m = self.means()
        sq = [F(0)] * 3
        for r in self.ring:
            sq = [F(sq[i] + F(r[i] * r[i])) for i in range(3)]
        var = [F(F(sq[i] / F(n)) - F(m[i] * m[i])) for i in range(3)]
        if any(v > F(1) for v in var) or F(F(var[0] + var[1]) + var[2]) > F(1):
            return 1, []
        found = []
        for axis, names in ((0, (6, 7)), (1, (4, 5)), (2, (3, 2))):
            if self.LOW < abs(m[axis]) < self.HIGH:
                found.append(names[0] if m[axis] > 0 else names[1])
                break
        if m[2] >= 0:
            a = F(8.4868)
            if abs(m[0]) < F(1) and m[1] > a:
                found.append(8)
            elif abs(m[1]) < F(1) and m[0] > a:
                found.append(9)
            elif abs(m[1]) < F(1) and m[0] < -a:
                found.append(10)
        return 2, found or [1]

    def summed_variance(self):
        if len(self.ring) < 2:
            return F(0)
        m = self.means()
        total = F(0)
        for r in self.ring:
            d = [F(r[i] - m[i]) for i in range(3)]
            total = F(total + F(F(F(d[0] * d[0]) + F(d[1] * d[1])) + F(d[2] * d[2])))
        return F(total / F(len(self.ring) - 1))


def main():
    motion, position = None, Position(0)
    lines = iter(sys.stdin.read().splitlines())
    for line in lines:
        word = line.split()
        if not word:
            continue
        if word[0] == "config":
            motion = Motion(int(word[1]), int(word[2]), *[f32_bits(w) for w in word[3:7]])
        elif word[0] == "mode":
            position.set_mode(int(word[1]))
        elif word[0] == "instant":
            motion.update(F(0))
        elif word[0] == "batch":
            base, readings = int(word[1]), []
            for _ in range(int(word[2])):
                r = next(lines).split()
                readings.append((int(r[1]), [f32_bits(w) for w in r[2:5]]))
            t = base
            for dt, xyz in readings:
                t += dt
                motion.sample(t, xyz)
            position.batch(base, readings)
            position.out.append(f"kept {len(position.ring)}")
    print("\n".join(motion.out + position.out))


if __name__ == "__main__":
    main()
