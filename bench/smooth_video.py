#!/usr/bin/env python3
"""Times the images tool's two heavy media steps on worst-case inputs made here.

    .venv/bin/python bench/smooth_video.py [seconds]

1. A 1280×720 16 fps clip (20 s unless given) is smoothed to 32 fps: wall time and peak memory
   (goals: under 60 s and 700 MB).
2. 64 noisy 640×640 frames go from an animated WebP to a GIF under the 8 MiB cap (goal: under 20 s).
"""
import io
import os
import resource
import sys
import time
import types
from fractions import Fraction

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "openwebui"))


def load_tool():
    import build

    text = build.assemble("tools/tavro_images.py", build.load_manifest()["tools/tavro_images.py"])
    mod = types.ModuleType("tavro_bench")
    exec(compile(text, "tavro_images.py", "exec"), mod.__dict__)
    return mod


def clip(seconds, w=1280, h=720, fps=16):
    """A moving scene: a gradient panning under a few drifting discs, so the flow has work to do."""
    import av

    buf = io.BytesIO()
    out = av.open(buf, "w", format="mp4")
    s = out.add_stream("libx264", rate=Fraction(fps, 1))
    s.width, s.height, s.pix_fmt = w, h, "yuv420p"
    s.options = {"preset": "ultrafast"}
    yy, xx = np.mgrid[0:h, 0:w]
    n = int(seconds * fps) + 1
    for i in range(n):
        img = np.stack([(xx + i * 3) % 256, (yy + i) % 256, ((xx + yy) // 4 + i) % 256], 2).astype(np.uint8)
        for k in range(4):
            cx, cy = (200 + k * 250 + i * 4) % w, (150 + k * 120 + i * 2) % h
            img[(xx - cx) ** 2 + (yy - cy) ** 2 < 60 ** 2] = (255, 255 - k * 50, k * 60)
        for p in s.encode(__import__("av").VideoFrame.from_ndarray(img, format="rgb24")):
            out.mux(p)
    for p in s.encode(None):
        out.mux(p)
    out.close()
    return buf.getvalue(), n


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def main(argv):
    seconds = float(argv[1]) if len(argv) > 1 else 20.0
    m = load_tool()
    data, n = clip(seconds)
    base = peak_mb()
    t0 = time.perf_counter()
    out = m._smooth_mp4(data)
    dt = time.perf_counter() - t0
    print("smooth: %d frames of 1280x720 -> %d frames, %.1f s, peak memory %.0f MB (%.0f MB before), %.1f MB out"
          % (n, (n - 1) * 2 + 1, dt, peak_mb(), base, len(out) / 1e6))

    from PIL import Image

    rng = np.random.default_rng(0)
    frames = [Image.fromarray(rng.integers(0, 255, (640, 640, 3), dtype=np.uint8)) for _ in range(64)]
    buf = io.BytesIO()
    frames[0].save(buf, "WEBP", save_all=True, append_images=frames[1:], quality=92)
    t0 = time.perf_counter()
    gif, size, count = m._webp_to_gif(buf.getvalue(), 16, "seamless", None)
    dt = time.perf_counter() - t0
    print("gif: 64 noisy 640x640 frames -> %d frames at %dx%d, %.1f MB, %.1f s" % (count, size[0], size[1],
                                                                                 len(gif) / 1e6, dt))


if __name__ == "__main__":
    main(sys.argv)
