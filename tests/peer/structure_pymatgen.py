"""pymatgen's side of the structure peer test.

Reads a task file written by structure_pymatgen_test.cpp and writes what pymatgen makes of it:
for every structure record we wrote, pymatgen reads it with Structure.from_dict and reports its
lattice parameters, Cartesian coordinates and its own as_dict(); it also builds supercells,
uniaxial strains and the three point defects for comparison.
"""
import json
import sys

from pymatgen.core import Structure


def sites_of(s):
    return [{"element": site.species.elements[0].symbol, "abc": list(map(float, site.frac_coords)),
             "xyz": list(map(float, site.coords))} for site in s]


def main():
    with open(sys.argv[1]) as f:
        tasks = json.load(f)
    out = {"structures": []}
    for d in tasks["structures"]:
        s = Structure.from_dict(d)
        lat = s.lattice
        out["structures"].append({
            "params": [lat.a, lat.b, lat.c, lat.alpha, lat.beta, lat.gamma, lat.volume],
            "sites": sites_of(s),
            "charge": s.charge,
            "as_dict": s.as_dict(),
            "as_json": s.to_json(),
        })

    base = Structure.from_dict(tasks["base"])
    out["supercells"] = []
    for na, nb, nc in tasks["supercells"]:
        s = base.copy()
        s.make_supercell([na, nb, nc])
        out["supercells"].append({"matrix": s.lattice.matrix.tolist(), "sites": sites_of(s)})

    out["strains"] = []
    for v in tasks["strains"]:
        s = base.copy()
        s.apply_strain([0, 0, v])
        out["strains"].append({"matrix": s.lattice.matrix.tolist(), "sites": sites_of(s)})

    s = base.copy()
    s.remove_sites([tasks["vacancy"]])
    out["vacancy"] = sites_of(s)
    s = base.copy()
    i, element = tasks["substitution"]
    s.replace(i, element)
    out["substitution"] = sites_of(s)
    s = base.copy()
    element, coords = tasks["interstitial"]
    s.append(element, coords)
    out["interstitial"] = sites_of(s)

    with open(sys.argv[2], "w") as f:
        json.dump(out, f)


main()
