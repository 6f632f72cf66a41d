#!/usr/bin/env bash
# The model file index and the models page's sizes over 5,000 model files in 200
# folders (the shipped catalog's files among them): a cold and a warm scan.
# Target: warm under 20 ms, cold under 300 ms.
# usage: bench/model_index.sh [rounds, default 5]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
rounds="${1:-5}"
cmake -S "$here" -B "$here/build" -G Ninja >/dev/null
cmake --build "$here/build" --target tavro-model-index-bench >/dev/null
work="$(mktemp -d /tmp/tavro-model-index-XXXXXX)"
trap 'rm -rf "$work"' EXIT
cp -r "$here/config" "$work/config"
python3 - "$work" "$here/config/catalog.json" <<'PY'
import json, os, sys
root, catalog = sys.argv[1], sys.argv[2]
models = os.path.join(root, "data", "comfyui", "models")
names = []
cat = json.load(open(catalog))
for m in cat["image"]:
    for f in m["files"] + m.get("loras", []):
        names.append(f["names"][0])
exts = [".safetensors", ".gguf", ".ckpt", ".pt", ".pth"]
n = 0
for d in range(200):
    folder = os.path.join(models, "folder%03d" % d, "sub")
    os.makedirs(folder, exist_ok=True)
    for i in range(25):
        name = names[n] if n < len(names) else "model_%04d%s" % (n, exts[n % len(exts)])
        with open(os.path.join(folder, name), "wb") as fh:
            fh.write(b"x" * 16)
        n += 1
print("fixture: %d files in 200 folders" % n)
PY
"$here/build/bench/tavro-model-index-bench" "$work" "$rounds"
