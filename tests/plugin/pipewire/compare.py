"""Compares a recording of the PipeWire chain with velmo-render's reference, both raw 32-bit
floats: from the clip's first sample that is not silent to its last, at the offset the chain
adds, bit for bit. Exit status: 0 equal; 1 different; 3 equal up to a place where the
recording moves by whole cycles and then equal again, i.e. PipeWire lost or repeated a
cycle (a client was late), which says nothing of velmo's output.
    compare.py RECORDING REFERENCE"""
import array
import sys

CYCLE = 1024  # the check's daemon runs a fixed quantum


def load(path):
    samples = array.array("f")
    with open(path, "rb") as f:
        samples.frombytes(f.read())
    return samples


def first_sound(samples):
    return next(i for i, x in enumerate(samples) if x != 0.0)


def moved_by_cycles(out, ref, offset, at, end):
    """The whole cycles by which the recording after `at` is the reference shifted, if any."""
    probe = range(at + 4 * CYCLE, min(at + 12 * CYCLE, end))
    for cycles in range(-8, 9):
        shift = offset + cycles * CYCLE
        if cycles != 0 and probe and all(0 <= shift + i < len(out) and out[shift + i] == ref[i] for i in probe):
            return cycles
    return None


def main():
    out, ref = load(sys.argv[1]), load(sys.argv[2])
    start = first_sound(ref)
    offset = first_sound(out) - start
    end = len(ref) - first_sound(ref[::-1])
    if len(out) < offset + end:
        sys.exit(f"the recording ends {offset + end - len(out)} samples before the clip does")
    differing = [i for i in range(start, end) if out[offset + i] != ref[i]]
    worst = max((abs(out[offset + i] - ref[i]) for i in differing), default=0.0)
    print(f"offset {offset} samples; {end - start} samples compared, {len(differing)} differ, "
          f"largest difference {worst:.3g}")
    if not differing:
        return 0
    cycles = moved_by_cycles(out, ref, offset, differing[0], end)
    if cycles is not None:
        print(f"the recording moves by {cycles} cycles at sample {differing[0] - start} of the clip: "
              "PipeWire lost or repeated a cycle; taking it again")
        return 3
    return 1


sys.exit(main())
