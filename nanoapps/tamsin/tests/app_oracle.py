"""Independent model of the tamsin app on the runtime: the two detector models of
detectors_oracle.py, the app's reactions to them, and the runtime's accelerometer (a batch of 160
readings 3.2 s after each request and after each batch) and one-shot instant-motion sensor.

Input on stdin:
  start <ns>                       the enable request's time; readings every 20 ms from here
  table <n>, then n lines "x y z"  the readings (hex bits of single floats) on that 20 ms grid
  instant <ns>                     an instant-motion occurrence (delivered when the sensor is armed)
  end <ns>
Output: "result <time_ns> <position> <stationary_type> <orientation>..." for every result sent.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from detectors_oracle import F, Motion, Position, f32_bits  # noqa: E402

STEP, LATENCY, READINGS = 20_000_000, 3_200_000_000, 160
INSTANT_WINDOW = 10_000_000


class App:
    def __init__(self, start, table):
        self.start, self.table, self.now = start, table, start
        self.motion = Motion(50_000_000, 25_000_000, F(0.9), F(0.98), F(0.5), F(0.1))
        self.motion.on_change = self.on_motion
        self.position_detector = Position(0)
        self.position_detector.on_result = self.on_position
        self.motion_state, self.position, self.result = 0, 0, (0, frozenset())
        self.instant_time = 0
        self.armed = False
        self.request_accel()
        self.out = []

    def request_accel(self):
        self.accel_on, self.accel_enable, self.next_due = True, self.now, self.now + LATENCY

    def deliver_batch(self):
        first = self.now - (READINGS - 1) * STEP
        readings = [(0 if i == 0 else STEP, self.table[(first + i * STEP - self.start) // STEP])
                    for i in range(READINGS)]
        self.next_due = self.now + LATENCY
        if first < self.accel_enable:
            return
        t = first
        for dt, xyz in readings:
            t += dt
            self.motion.sample(t, xyz)
        if self.motion_state == 1 or self.position_detector.mode == 2:
            self.position_detector.batch(first, readings)

    def deliver_instant(self):
        self.armed = False
        self.instant_time = self.now
        self.motion.update(F(0))

    def on_motion(self, old, new):
        previous = self.motion_state
        if old == 1 or new == 1:
            self.motion_state = new
        if previous != 1 and self.motion_state == 1:
            self.armed = True
            self.position_detector.set_mode(1)
        elif previous != 0 and self.motion_state == 0:
            self.armed = False
            self.request_accel()
            self.position_detector.clear()
            if self.instant_time and self.now - self.instant_time <= INSTANT_WINDOW:
                self.position_detector.set_mode(2)
            else:
                self.on_position(1, 1, [])
            self.instant_time = 0

    def on_position(self, position, stationary_type, orientations):
        if (position, stationary_type, frozenset(orientations)) != (self.position, *self.result):
            self.position, self.result = position, (stationary_type, frozenset(orientations))
            self.out.append(" ".join(["result", str(self.now), str(position), str(stationary_type)]
                                     + [str(o) for o in orientations]))
        elif (2 <= position <= 4 or stationary_type == 2) and self.position_detector.mode == 1:
            self.accel_on = False  # stable on the table: the accelerometer is released
            self.armed = True


def main():
    lines = iter(sys.stdin.read().splitlines())
    start = end = 0
    table, instants = [], set()
    for line in lines:
        word = line.split()
        if word[0] == "start":
            start = int(word[1])
        elif word[0] == "table":
            table = [[f32_bits(w) for w in next(lines).split()] for _ in range(int(word[1]))]
        elif word[0] == "instant":
            instants.add(int(word[1]))
        elif word[0] == "end":
            end = int(word[1])
    app = App(start, table)
    for t in range(start + STEP, end, STEP):
        app.now = t
        if app.accel_on and app.next_due == t:
            app.deliver_batch()
        if t in instants and app.armed:
            app.deliver_instant()
    print("\n".join(app.out))


if __name__ == "__main__":
    main()
