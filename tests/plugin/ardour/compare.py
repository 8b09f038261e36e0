"""Compares Ardour's export of the session with velmo-render's output for the same take,
placed as in the session (the silence before and after it included), latency removed.
Usage: compare.py SESSION_DIR FIRST LAST TOTAL VELMO_RENDER [velmo-render options...]: the
take spans frames FIRST to LAST of a session of TOTAL frames. Exit status 1 if they differ."""
import glob
import subprocess
import sys
import tempfile

import numpy as np
import soundfile as sf

session, (first, last, total), render, options = sys.argv[1], map(int, sys.argv[2:5]), sys.argv[5], sys.argv[6:]
take = np.stack([sf.read(glob.glob(f"{session}/interchange/*/audiofiles/*%{side}.wav")[0], dtype="float32")[0]
                 for side in "LR"], axis=1)
exported = sf.read(glob.glob(f"{session}/export/*.wav")[0], dtype="float32")[0]

with tempfile.TemporaryDirectory() as tmp:
    placed = np.zeros((total, 2), dtype="float32")
    placed[first:last] = take[: last - first]
    sf.write(f"{tmp}/in.wav", placed, 48000, subtype="FLOAT")
    subprocess.run([render, "--quiet", *options, f"{tmp}/in.wav", f"{tmp}/out.wav"], check=True)
    reference = sf.read(f"{tmp}/out.wav", dtype="float32")[0]

print(f"export {len(exported)} frames, velmo-render {len(reference)} frames; peak {np.abs(reference).max():.3f}")
n = min(len(exported), len(reference))
differing = np.count_nonzero(exported[:n] != reference[:n])
print(f"samples differing: {differing} of {2 * n}; largest difference {np.abs(exported[:n] - reference[:n]).max():.3g}")
sys.exit(0 if differing == 0 and len(exported) == len(reference) else 1)
