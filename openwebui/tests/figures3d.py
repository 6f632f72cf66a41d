"""Figures made as a mesh generator's decoder makes them: marching cubes over a signed distance, Y up, one
closed surface whose limbs, weapons and thin parts lie close to the grid's own spacing."""
import numpy as np
import trimesh


def _segment(p, a, b, r):
    a, b = np.asarray(a, float), np.asarray(b, float)
    pa, ba = p - a, b - a
    h = np.clip((pa @ ba) / (ba @ ba), 0.0, 1.0)
    return np.linalg.norm(pa - h[..., None] * ba, axis=-1) - r


def _box(p, centre, half):
    q = np.abs(p - np.asarray(centre, float)) - np.asarray(half, float)
    return np.linalg.norm(np.maximum(q, 0.0), axis=-1) + np.minimum(q.max(axis=-1), 0.0)


def decoder_figure(cells):
    """A figure about 2 units tall on a plinth, Y up: legs, torso, head, an arm held out with an upright sword
    and an arm down with a staff; `cells` grid steps along its widest side."""
    from skimage.measure import marching_cubes

    lo, hi = np.array([-1.3, -0.05, -0.5]), np.array([1.3, 2.1, 0.5])
    step = float((hi - lo).max()) / cells
    p = np.stack(np.meshgrid(*[np.arange(lo[i], hi[i] + step, step) for i in range(3)], indexing="ij"), axis=-1)
    d = np.minimum.reduce([
        _box(p, (0, 0.08, 0), (0.45, 0.08, 0.35)),                   # plinth
        _segment(p, (-0.12, 0.16, 0), (-0.12, 0.95, 0), 0.09),        # legs
        _segment(p, (0.12, 0.16, 0), (0.12, 0.95, 0), 0.09),
        _segment(p, (0, 0.95, 0), (0, 1.5, 0), 0.2),                  # torso
        _segment(p, (0, 1.72, 0), (0, 1.78, 0), 0.13),                # head
        _segment(p, (0.2, 1.45, 0), (0.75, 1.45, 0), 0.06),           # the arm held out
        _segment(p, (0.75, 1.2, 0), (0.75, 1.9, 0), 0.03),            # its sword
        _segment(p, (-0.2, 1.45, 0), (-0.45, 1.05, 0.1), 0.06),       # the arm down
        _segment(p, (-0.48, 0.2, 0.12), (-0.48, 1.95, 0.12), 0.025),  # its staff
    ])
    v, f, _, _ = marching_cubes(d, 0.0, spacing=(step,) * 3)
    mesh = trimesh.Trimesh(v + lo, f, process=True)
    if mesh.volume < 0:
        mesh.invert()
    return mesh


def with_holes(mesh, count, radius, seed=5):
    """The mesh with `count` small holes where a scanner saw nothing: the triangles within `radius` of spots
    spread at random over it taken out."""
    rng = np.random.default_rng(seed)
    centres = mesh.triangles_center
    gone = np.zeros(len(mesh.faces), dtype=bool)
    for c in rng.choice(len(mesh.faces), count, replace=False):
        gone |= np.linalg.norm(centres - centres[c], axis=1) < radius
    return mesh.submesh([np.flatnonzero(~gone)], append=True)
