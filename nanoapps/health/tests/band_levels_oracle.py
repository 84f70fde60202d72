"""Band levels of 16 kHz audio buffers with numpy's real FFT, for the health nanoapp's tests.

stdin: one buffer per line, signed 16-bit samples separated by spaces.
stdout: one line per buffer with its ten band levels (dB), then, for every buffer after the
first, a line "distance <d>" with the Euclidean distance to the previous buffer's levels.
"""
import math
import sys

import numpy as np

FRAME = 372
RATE = 16000.0


def bark_of_bin(k):
    f = k * RATE / FRAME
    z = 13.0 * math.atan(0.00076 * f) + 3.5 * math.atan((f / 7500.0) ** 2)
    return math.floor(z * 100.0) / 100.0  # truncated, not rounded, to two decimals


# Band of the power of bin m + 1: taken from the Bark value of bin m, for m = 37..185.
BIN_BAND = {m + 1: math.floor(float(np.float32(bark_of_bin(m))) - 11.5) for m in range(37, 186)}
WINDOW = 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(FRAME) / (FRAME - 1))


def band_levels(samples):
    frames = len(samples) // FRAME
    levels = np.zeros(10)
    for k in range(frames):
        x = np.asarray(samples[k * FRAME:(k + 1) * FRAME], dtype=np.float64)
        spectrum = np.fft.rfft(x / 32768.0 * WINDOW * 100000.0)
        power = np.abs(spectrum) ** 2
        sums = np.zeros(10)
        counts = np.zeros(10)
        for b_in, band in BIN_BAND.items():
            sums[band] += power[b_in]
            counts[band] += 1
        with np.errstate(divide="ignore"):
            level = 10.0 * np.log10(sums / counts)
        levels += np.maximum(level, 20.0)
    return levels / frames


def main():
    previous = None
    for line in sys.stdin:
        if not line.strip():
            continue
        levels = band_levels([int(v) for v in line.split()])
        print(" ".join("%.6f" % v for v in levels))
        if previous is not None:
            print("distance %.6f" % math.sqrt(float(np.sum((levels - previous) ** 2))))
        previous = levels


if __name__ == "__main__":
    main()
