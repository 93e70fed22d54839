"""pymatgen doing what the structure benchmark measures, for the same inputs.

Usage: structure_peer.py CASE REPEATS. Prints one JSON object: the median time of the
repeats in seconds, and the peak resident memory above the level after set-up, in KiB.
"""
import json
import statistics
import sys
import time

from pymatgen.core import Lattice, Structure


def status_kib(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def perovskite():
    return Structure(Lattice.cubic(3.905), ["Sr", "Ti", "O", "O", "O"],
                     [[0, 0, 0], [0.5, 0.5, 0.5], [0.5, 0.5, 0], [0.5, 0, 0.5], [0, 0.5, 0.5]])


def supercell_json(cell):
    s = cell.copy()
    s.make_supercell([20, 20, 20])
    return json.dumps(s.as_dict())


def strain_series(cell, steps=101, magnitude=0.05):
    out = []
    for i in range(steps):
        v = i / (steps - 1) * (2 * magnitude) - magnitude
        s = cell.copy()
        s.apply_strain([0, 0, v])
        out.append(s.as_dict())
    return out


def main():
    case, repeats = sys.argv[1], int(sys.argv[2])
    if case == "supercell":
        cell = perovskite()
        work = lambda: supercell_json(cell)
    elif case == "strain":
        cell = perovskite()
        cell.make_supercell([10, 10, 2])  # 1,000 sites
        work = lambda: strain_series(cell)
    else:
        raise SystemExit("unknown case " + case)
    base = status_kib("VmRSS")
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        result = work()
        times.append(time.perf_counter() - t0)
        del result
    print(json.dumps({"seconds": statistics.median(times), "peak_kib": status_kib("VmHWM") - base}))


main()
