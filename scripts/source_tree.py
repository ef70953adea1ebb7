"""The top folders of a source tree that the checks read: in a git checkout the folders that
hold tracked files, so that build trees, a tmp/ and other folders left inside a worktree are not
read as the project's; elsewhere (a made-up tree) every folder but build trees and dot, build
and tmp folders."""
import os
import subprocess


def _tracked_folders(root):
    if not os.path.exists(os.path.join(root, ".git")):
        return None
    done = subprocess.run(["git", "-C", root, "ls-files", "-z"], capture_output=True, timeout=60)
    if done.returncode != 0:
        return None
    names = done.stdout.decode(errors="replace").split("\0")
    return {name.split("/", 1)[0] for name in names if "/" in name}


def top_folders(root):
    """The names of root's folders to read, sorted."""
    tracked = _tracked_folders(root)
    found = []
    for name in sorted(os.listdir(root)):
        path = os.path.join(root, name)
        if not os.path.isdir(path) or os.path.exists(os.path.join(path, "CMakeCache.txt")):
            continue
        if tracked is not None:
            if name in tracked:
                found.append(name)
        elif not name.startswith((".", "build", "tmp")):
            found.append(name)
    return found
