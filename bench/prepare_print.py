"""Print preparation and the silhouette check on a closed figure-like mesh of 1,000,000 faces.

Prints wall time and peak memory of each; the mesh and its picture are made before, in another process,
so the figures are those of the work alone.
usage: .venv/bin/python bench/prepare_print.py [faces, default 1000000]
"""
import os
import resource
import subprocess
import sys
import tempfile
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "openwebui"))


def tool():
    import build

    module = types.ModuleType("tavro_3d_bench")
    target = "tools/tavro_3d.py"
    exec(compile(build.assemble(target, build.load_manifest()[target]), target, "exec"), module.__dict__)
    return module


def figure_field(n):
    """Signed distances of a standing figure on a base (legs, body, arms, head, a sword in one hand) on an
    n³ grid, Y up; filled slab by slab to keep the temporaries small."""
    import numpy as np

    g = np.linspace(-1.0, 1.0, n, dtype=np.float32)
    field = np.empty((n, n, n), dtype=np.float32)
    for i in range(0, n, 32):
        x, y, z = np.meshgrid(g[i: i + 32], g, g, indexing="ij")

        def capsule(a, b, r):
            a, b = np.asarray(a, np.float32), np.asarray(b, np.float32)
            ab = b - a
            t = np.clip(((x - a[0]) * ab[0] + (y - a[1]) * ab[1] + (z - a[2]) * ab[2]) / float(ab @ ab), 0, 1)
            return np.sqrt((x - a[0] - t * ab[0]) ** 2 + (y - a[1] - t * ab[1]) ** 2 + (z - a[2] - t * ab[2]) ** 2) - r

        parts = [
            np.maximum(np.sqrt(x ** 2 + z ** 2) - 0.45, np.abs(y + 0.88) - 0.06),  # base
            capsule((-0.12, -0.8, 0), (-0.1, -0.15, 0), 0.08), capsule((0.12, -0.8, 0), (0.1, -0.15, 0), 0.08),
            capsule((0, -0.15, 0), (0, 0.4, 0), 0.2),  # body
            capsule((-0.22, 0.35, 0), (-0.45, -0.05, 0.1), 0.06), capsule((0.22, 0.35, 0), (0.45, 0.0, 0.15), 0.06),
            np.sqrt(x ** 2 + (y - 0.62) ** 2 + z ** 2) - 0.16,  # head
            capsule((0.47, -0.05, 0.16), (0.5, 0.8, 0.2), 0.025),  # sword
        ]
        slab = parts[0]
        for p in parts[1:]:
            slab = np.minimum(slab, p)
        # a little voxel grain, as a decoder leaves it
        field[i: i + 32] = slab + 0.002 * np.sin(40 * x) * np.sin(40 * y) * np.sin(40 * z)
    return field


def make_inputs(faces, folder):
    import numpy as np
    import trimesh
    from PIL import Image
    from skimage import measure

    t = tool()
    # faces grow with the square of the grid: two guesses land within a few percent
    n = int(330 * (faces / 267000) ** 0.5)
    for _ in range(2):
        # a level off the grid values, so no vertex sits exactly on a grid point and two never merge
        verts, tris, _, _ = measure.marching_cubes(figure_field(n), 1e-4)
        if abs(len(tris) - faces) <= 0.03 * faces:
            break
        n = int(round(n * (faces / len(tris)) ** 0.5))
    mesh = trimesh.Trimesh(verts, tris, process=True)
    glb = os.path.join(folder, "figure.glb")
    with open(glb, "wb") as f:
        f.write(mesh.export(file_type="glb"))
    # the picture: the figure's own front outline, grey on white
    small = mesh.simplify_quadric_decimation(face_count=60000)
    v = np.asarray(small.vertices)
    scale = 900 / max(np.ptp(v[:, 0]), np.ptp(v[:, 1]))
    xy = np.stack([60 + (v[:, 0] - v[:, 0].min()) * scale, 60 + (v[:, 1].max() - v[:, 1]) * scale], axis=1)
    mask = t._raster(xy[np.asarray(small.faces)], 1024)
    picture = np.where(mask[..., None], 128, 255).astype(np.uint8).repeat(3, axis=2)
    png = os.path.join(folder, "front.png")
    Image.fromarray(picture).save(png)
    return glb, png, len(mesh.faces), mesh.is_watertight


def measure_one(what, glb, png):
    t = tool()
    with open(glb, "rb") as f:
        data = f.read()
    t0 = time.perf_counter()
    if what == "prepare":
        out = t._prepare_for_print(data, 152, 1000000, 100000)
        detail = "faces %d, watertight %s, removed %d, size %s" % (
            out["faces"], out["watertight"], out["removed_parts"], out["size_mm"])
    else:
        with open(png, "rb") as f:
            check = t._mesh_check(data, f.read())
        detail = "check %s" % check
    seconds = time.perf_counter() - t0
    peak_mib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print("%s: %.1f s, peak %.0f MiB; %s" % (what, seconds, peak_mib, detail))


def main():
    if len(sys.argv) > 1 and sys.argv[1] in ("prepare", "check"):
        measure_one(*sys.argv[1:4])
        return
    if len(sys.argv) > 1 and sys.argv[1] == "make":
        glb, png, made, closed = make_inputs(int(sys.argv[2]), sys.argv[3])
        print("mesh: %d faces, closed %s" % (made, closed))
        return
    faces = int(sys.argv[1]) if len(sys.argv) > 1 else 1000000
    # each step in a process of its own, started from this small one: the peak memory of a child starts
    # from its parent's at the fork
    me = [sys.executable, os.path.abspath(__file__)]
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run(me + ["make", str(faces), folder], check=True)
        glb, png = os.path.join(folder, "figure.glb"), os.path.join(folder, "front.png")
        for what in ("prepare", "check"):
            subprocess.run(me + [what, glb, png], check=True)
    print("goals: preparation under 60 s and 3 GiB, check under 10 s")


if __name__ == "__main__":
    main()
