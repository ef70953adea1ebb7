"""A check script of scripts/ run on a made-up tree of files in a temporary folder."""
import os
import subprocess
import sys
import tempfile

SOURCE = os.environ.get("PELUM_SOURCE_DIR",
                        os.path.join(os.path.dirname(__file__), "..", ".."))


def write_files(root, files):
    for path, text in files.items():
        os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
        with open(os.path.join(root, path), "w") as out:
            out.write(text)


def run_check(script, files, *extra, prepare=None):
    """(exit status, output) of scripts/SCRIPT over the files; prepare(root) may add more."""
    with tempfile.TemporaryDirectory() as root:
        if prepare is not None:
            prepare(root)
        write_files(root, files)
        done = subprocess.run([sys.executable, os.path.join(SOURCE, "scripts", script), root, *extra],
                              capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout
