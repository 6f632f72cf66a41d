"""Print-side geometry at full size: split_model on a closed 1,000,000-face figure (fit, pins, resin
supports built in), and scan_to_print on a 2,000,000-face phone scan standing on a table.

Each step runs in a process of its own and prints its wall time and peak memory; the meshes are made
before, in another process, so the figures are those of the work alone.
usage: .venv/bin/python bench/print_mesh.py [figure faces, default 1000000] [scan faces, default 2000000]
"""
import os
import resource
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from prepare_print import figure_field, tool  # noqa: E402  the figure the preparation benchmark uses

RESIN = {"id": "saturn", "name": "Saturn", "type": "resin", "build": [218, 123, 250]}
FIGURE_MM = 152.0


def _marched(field_of, faces):
    """A closed mesh of about `faces` triangles from a field function of the grid size."""
    import trimesh
    from skimage import measure

    n = int(330 * (faces / 267000) ** 0.5)
    for _ in range(3):
        verts, tris, _, _ = measure.marching_cubes(field_of(n), 1e-4)
        if abs(len(tris) - faces) <= 0.03 * faces:
            break
        n = int(round(n * (faces / len(tris)) ** 0.5))
    return trimesh.Trimesh(verts, tris, process=True)


def make_figure(faces, path):
    """The figure of the preparation benchmark, Z up, 152 mm tall, as STL."""
    import numpy as np
    import trimesh

    mesh = _marched(figure_field, faces)
    # marching cubes gives grid index order (x, y, z) with y up: turn y up into z up
    mesh.apply_transform(trimesh.transformations.rotation_matrix(np.pi / 2, [1, 0, 0]))
    mesh.apply_scale(FIGURE_MM / mesh.extents[2])
    mesh.apply_translation(-mesh.bounds[0] * [0, 0, 1] - np.r_[mesh.bounds.mean(axis=0)[:2], 0])
    with open(path, "wb") as f:
        f.write(mesh.export(file_type="stl"))
    return len(mesh.faces), mesh.is_watertight


def scan_field(n):
    """A mug (a ring with a handle) standing on a table top larger than it, with scanner noise; Y up."""
    import numpy as np

    g = np.linspace(-1.0, 1.0, n, dtype=np.float32)
    field = np.empty((n, n, n), dtype=np.float32)
    for i in range(0, n, 32):
        x, y, z = np.meshgrid(g[i: i + 32], g, g, indexing="ij")
        r = np.sqrt(x ** 2 + z ** 2)
        wall = np.maximum(np.maximum(r - 0.42, 0.36 - r), np.abs(y - 0.05) - 0.5)
        bottom = np.maximum(r - 0.42, np.abs(y + 0.4) - 0.05)
        handle = np.sqrt((np.sqrt((x - 0.5) ** 2 + (y - 0.05) ** 2) - 0.2) ** 2 + z ** 2) - 0.05
        table = np.maximum(np.maximum(np.abs(x) - 0.95, np.abs(z) - 0.95), np.abs(y + 0.5) - 0.05)
        d = np.minimum(np.minimum(np.minimum(wall, bottom), handle), table)
        field[i: i + 32] = d + 0.003 * np.sin(53 * x + 7) * np.sin(47 * y) * np.sin(59 * z + 3)
    return field


def _seen_by_phone(mesh):
    """A phone sees the table's top only: the slab's lower half (its underside) is not in a scan."""
    grid = (mesh.bounds[1] - mesh.bounds[0]).max()  # the table top's 1.9 field units
    mid = mesh.bounds[0][1] + 0.05 / 1.9 * grid  # the slab's middle, 0.05 above its underside in field units
    mesh.update_faces(mesh.triangles_center[:, 1] > mid)
    mesh.remove_unreferenced_vertices()
    return mesh


def make_scan(faces, path):
    target = faces
    for _ in range(2):
        mesh = _seen_by_phone(_marched(scan_field, target))
        if abs(len(mesh.faces) - faces) <= 0.03 * faces:
            break
        target = int(target * faces / len(mesh.faces))
    mesh.apply_scale(0.2 / mesh.extents.max())  # phone scans come in metres: a 20 cm table top
    with open(path, "wb") as f:
        f.write(mesh.export(file_type="ply"))  # PLY is read Y up, as the field is made
    return len(mesh.faces), mesh.is_watertight


def _report(what, t0, detail):
    seconds = time.perf_counter() - t0
    peak_mib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print("%s: %.1f s, peak %.0f MiB; %s" % (what, seconds, peak_mib, detail), flush=True)


def run_split(path):
    t = tool()
    with open(path, "rb") as f:
        data = f.read()
    t0 = time.perf_counter()
    r = t._split_for_print(data, "fit", 0, [], RESIN, True, "auto")
    detail = "%d pieces (%s), cuts %s, side cuts %d, pin holes %d, %d plates, supports %s" % (
        len(r["pieces"]), ", ".join(p["pose"] for p in r["pieces"]), r["cuts_mm"], r["side_cuts"], r["pin_holes"],
        len(r["plates"]), r["supports"])
    _report("split_model", t0, detail)


def scan_call(t, data, name):
    """The hook for scan_to_print's geometry: its preparation of the scan file's bytes (units "auto", no known
    size, no symmetry, smoothing 1). Adapt this one call to the scans module's signature when it lands."""
    return t._prepare_scan(data, name, "auto")


def run_scan(path):
    t = tool()
    if getattr(t, "_prepare_scan", None) is None:
        print("scan_to_print: not in the tool yet (no _prepare_scan); skipped", flush=True)
        return
    with open(path, "rb") as f:
        data = f.read()
    t0 = time.perf_counter()
    out = scan_call(t, data, os.path.basename(path))
    detail = ", ".join("%s %s" % (k, out[k]) for k in ("faces", "watertight", "size_mm") if isinstance(out, dict)
                       and k in out)
    detail += ", read as %s" % out.get("scan")
    _report("scan_to_print", t0, detail)


def main():
    steps = {"split": run_split, "scan": run_scan}
    if len(sys.argv) > 2 and sys.argv[1] in steps:
        steps[sys.argv[1]](sys.argv[2])
        return
    if len(sys.argv) > 1 and sys.argv[1] in ("make-figure", "make-scan"):
        made, closed = (make_figure if sys.argv[1] == "make-figure" else make_scan)(int(sys.argv[2]), sys.argv[3])
        print("%s: %d faces, closed %s" % (sys.argv[1][5:], made, closed), flush=True)
        return
    figure_faces = int(sys.argv[1]) if len(sys.argv) > 1 else 1000000
    scan_faces = int(sys.argv[2]) if len(sys.argv) > 2 else 2000000
    me = [sys.executable, os.path.abspath(__file__)]
    with tempfile.TemporaryDirectory() as folder:
        figure, scan = os.path.join(folder, "figure.stl"), os.path.join(folder, "scan.ply")
        subprocess.run(me + ["make-figure", str(figure_faces), figure], check=True)
        subprocess.run(me + ["split", figure], check=True)
        subprocess.run(me + ["make-scan", str(scan_faces), scan], check=True)
        subprocess.run(me + ["scan", scan], check=True)
    print("goals: split_model under 60 s and 4 GiB; scan_to_print under 90 s and 4 GiB")


if __name__ == "__main__":
    main()
