#!/usr/bin/env python3
"""The request fuzzer's seed writers against the corpus in the repository:
each writer's seeds, written again into a scratch folder, must be the files
of tests/fuzz/corpus/requests byte for byte, so that a writer changed
without its seeds (or seeds edited by hand) shows.
usage: check_seeds.py [SOURCE_DIR]"""
import os
import subprocess
import sys
import tempfile

# Writers of a folder of NAME-lsb/NAME-msb pairs, and writers of one file
# (OUT, with a second argument for the big-endian one) and their seed name.
FOLDER_WRITERS = ["dbe", "mbuf", "print_xie", "saver_power", "shape_sync"]
FILE_WRITERS = {"glx": "glx", "render": "render", "shm_video": "shm-video", "xinput": "xinput"}


def main():
    source = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    fuzz = os.path.join(source, "tests", "fuzz")
    corpus = os.path.join(fuzz, "corpus", "requests")
    failures = []
    with tempfile.TemporaryDirectory() as out:
        for writer in FOLDER_WRITERS:
            subprocess.run([sys.executable, os.path.join(fuzz, writer + "_seeds.py"), out], check=True)
        for writer, name in FILE_WRITERS.items():
            script = os.path.join(fuzz, writer + "_seeds.py")
            subprocess.run([sys.executable, script, os.path.join(out, name + "-lsb")], check=True)
            subprocess.run([sys.executable, script, os.path.join(out, name + "-msb"), "msb"], check=True)
        written = sorted(os.listdir(out))
        for name in written:
            kept = os.path.join(corpus, name)
            if not os.path.exists(kept):
                failures.append(f"{name}: written, not in the corpus")
                continue
            with open(os.path.join(out, name), "rb") as a, open(kept, "rb") as b:
                if a.read() != b.read():
                    failures.append(f"{name}: differs from the corpus")
    for failure in failures:
        print(failure)
    print(f"{len(written)} seeds written, {len(failures)} wrong")
    return 1 if failures or not written else 0


if __name__ == "__main__":
    sys.exit(main())
