"""ASE saving and loading one structure row, for the structure-row benchmark.

Usage:
  db_structure_rows_peer.py request N FILE   writes our save request for the N atoms to FILE
  db_structure_rows_peer.py write DB N       writes the N atoms (a fixed random cell) as one row
  db_structure_rows_peer.py read DB ID       loads row ID into Atoms
write and read print one JSON object: the seconds the call took ("seconds"), the process's peak
resident memory in KiB ("peak_kib", interpreter and libraries included) and, for write, the row id
("id"). Each runs in a process of its own, so that neither peak holds the other's work.
"""
import json
import resource
import sys
import time

import numpy as np
from ase import Atoms
from ase.db import connect


def atoms_of(n):
    rng = np.random.default_rng(11)
    cell = np.array([[30.0, 0.0, 0.0], [-15.0, 25.98, 0.0], [0.4, -0.3, 38.0]]) * (n / 1_000_000) ** (1 / 3)
    numbers = rng.integers(1, 84, n)
    positions = rng.random((n, 3)) @ cell
    return Atoms(numbers=numbers, positions=positions, cell=cell, pbc=True)


def request_text(atoms):
    """Our save request for the same atoms: each site its element and its Cartesian coordinates."""
    symbols = atoms.get_chemical_symbols()
    sites = ",".join('{"species":[{"element":"%s"}],"xyz":[%r,%r,%r]}' % (s, *map(float, p))
                     for s, p in zip(symbols, atoms.positions))
    lattice = json.dumps({"matrix": atoms.cell.array.tolist()})
    return ('{"id":1,"cmd":"db_save_structure","args":{"name":"bench","structure":{"lattice":%s,"sites":[%s]}}}\n'
            % (lattice, sites))


def peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def main():
    what = sys.argv[1]
    if what == "request":
        with open(sys.argv[3], "w") as f:
            f.write(request_text(atoms_of(int(sys.argv[2]))))
        return
    db = connect(sys.argv[2])
    if what == "write":
        atoms = atoms_of(int(sys.argv[3]))
        t0 = time.perf_counter()
        row = db.write(atoms, label="bench")
        seconds = time.perf_counter() - t0
        print(json.dumps({"seconds": seconds, "peak_kib": peak_kib(), "id": row}))
    else:
        t0 = time.perf_counter()
        atoms = db.get(id=int(sys.argv[3])).toatoms()
        seconds = time.perf_counter() - t0
        assert len(atoms) > 0
        print(json.dumps({"seconds": seconds, "peak_kib": peak_kib()}))


if __name__ == "__main__":
    main()
