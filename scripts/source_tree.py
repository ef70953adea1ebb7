"""The top folders of a source tree that the checks read: in a git checkout the folders that
hold tracked files, so that build trees, a tmp/ and other folders left inside a worktree are not
read as the project's; elsewhere (a made-up tree) every folder but build trees and dot, build
and tmp folders."""
import os
import subprocess


def git_files(root):
    """The files git tracks below root, or None when root is no checkout."""
    if not os.path.exists(os.path.join(root, ".git")):
        return None
    done = subprocess.run(["git", "-C", root, "ls-files", "-z"], capture_output=True, timeout=60)
    if done.returncode != 0:
        return None
    return [name for name in done.stdout.decode(errors="replace").split("\0") if name]


def tracked(root):
    """The tree's files: those git tracks, else every file below root but in build trees."""
    names = git_files(root)
    if names is not None:
        return names
    names = []
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = [d for d in subfolders if d != ".git" and
                         not os.path.exists(os.path.join(folder, d, "CMakeCache.txt"))]
        names += [os.path.relpath(os.path.join(folder, f), root) for f in files]
    return sorted(names)


def top_folders(root):
    """The names of root's folders to read, sorted."""
    files = git_files(root)
    tracked = None if files is None else {name.split("/", 1)[0] for name in files if "/" in name}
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
