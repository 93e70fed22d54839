"""pymatgen doing what the structure benchmark measures, for the same inputs.

Usage: structure_peer.py CASE REPEATS. Prints one JSON object: the median time of the
repeats in seconds, the peak resident memory above the level after set-up and the peak of
the whole process (interpreter and libraries included), in KiB.
The workflow cases ("vacancy": a 20x20x20 supercell of SrTiO3 and one vacancy in it;
"vacancies16": a 10x10x10 supercell and sixteen structures with one vacancy each) also give
the sizes of the structures' JSON texts in "bytes".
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


def vacancy(cell):
    s = cell.copy()
    s.make_supercell([20, 20, 20])
    a = json.dumps(s.as_dict())
    v = s.copy()
    v.remove_sites([0])
    b = json.dumps(v.as_dict())
    return [len(a), len(b)]


def vacancies16(cell):
    s = cell.copy()
    s.make_supercell([10, 10, 10])
    sizes = [len(json.dumps(s.as_dict()))]
    for i in range(16):
        v = s.copy()
        v.remove_sites([i])
        sizes.append(len(json.dumps(v.as_dict())))
    return sizes


def main():
    case, repeats = sys.argv[1], int(sys.argv[2])
    if case == "supercell":
        cell = perovskite()
        work = lambda: supercell_json(cell)
    elif case == "strain":
        cell = perovskite()
        cell.make_supercell([10, 10, 2])  # 1,000 sites
        work = lambda: strain_series(cell)
    elif case == "vacancy":
        cell = perovskite()
        work = lambda: vacancy(cell)
    elif case == "vacancies16":
        cell = perovskite()
        work = lambda: vacancies16(cell)
    else:
        raise SystemExit("unknown case " + case)
    base = status_kib("VmRSS")
    times = []
    sizes = None
    for _ in range(repeats):
        t0 = time.perf_counter()
        result = work()
        times.append(time.perf_counter() - t0)
        if case in ("vacancy", "vacancies16"):
            sizes = result
        del result
    out = {"seconds": statistics.median(times), "peak_kib": status_kib("VmHWM") - base,
           "total_kib": status_kib("VmHWM")}
    if sizes is not None:
        out["bytes"] = sizes
    print(json.dumps(out))


main()
