"""The work folder on a host, checked and made without following a link,
and the shipped commit unpacked into it, member by member: no other user
can have made it, swapped it or pointed it elsewhere.

Standard library only, as a host has nothing else."""

import grp
import os
import pwd
import stat
import tarfile

DEFAULT_ROOT = ".velmit-fleet"
DIR = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC


class Refused(Exception):
    """What keeps the run from this host: said in one line."""


def user_name(uid):
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return f"user {uid}"


def others_in_group(gid, me):
    """Whether anyone but root and me is in the group."""
    try:
        members = set(grp.getgrgid(gid).gr_mem)
    except KeyError:
        return True
    members |= {p.pw_name for p in pwd.getpwall() if p.pw_gid == gid}
    return bool(members - {"root", user_name(me)})


def check(fd, path, me):
    """A folder no one but root and me can change."""
    st = os.fstat(fd)
    if st.st_uid not in (0, me):
        mine = "root" if me == 0 else f"{user_name(me)} or root"
        raise Refused(f"{path} is owned by {user_name(st.st_uid)}, not by {mine}: "
                      "another user could change what runs there")
    if st.st_mode & stat.S_ISVTX:
        return
    if st.st_mode & stat.S_IWOTH or (st.st_mode & stat.S_IWGRP
                                     and others_in_group(st.st_gid, me)):
        raise Refused(f"{path} is writable by other users, without the sticky bit: "
                      f"another user could change what runs there")


def enter(parent, name, path, me, make=True):
    """The folder name in parent, opened without following a link, made
    (mode 0700) if it is not there, and checked."""
    for _ in range(2):
        try:
            fd = os.open(name, DIR, dir_fd=parent)
            break
        except FileNotFoundError:
            if not make:
                raise
            try:
                os.mkdir(name, 0o700, dir_fd=parent)
            except FileExistsError:
                pass
        except OSError as e:
            try:
                st = os.stat(name, dir_fd=parent, follow_symlinks=False)
            except OSError as e2:
                raise Refused(f"{path}: {e2.strerror}") from None
            if stat.S_ISLNK(st.st_mode):
                raise Refused(f"{path} is a symbolic link: give the folder itself") from None
            if stat.S_ISDIR(st.st_mode):
                raise Refused(f"{path} cannot be opened: {e.strerror}") from None
            raise Refused(f"{path} is not a folder") from None
    else:
        raise Refused(f"{path} could not be made")
    try:
        check(fd, path, me)
    except BaseException:
        os.close(fd)
        raise
    return fd


def open_path(path, make=True):
    """Each folder of an absolute path opened in turn from /, checked, and
    the last one's descriptor returned."""
    if not os.path.isabs(path):
        raise Refused(f"{path or 'an empty path'}: the work root must be an absolute path")
    me = os.geteuid()
    fd = os.open("/", DIR)
    check(fd, "/", me)
    at = ""
    for name in os.path.normpath(path).split("/"):
        if not name:
            continue
        at += "/" + name
        try:
            fd2 = enter(fd, name, at, me, make)
        finally:
            os.close(fd)
        fd = fd2
    return fd


def work_folder(root, name, make=True):
    """The host's work folder as a descriptor and a path; refused with why.
    By default under the home folder, as Ansible's own remote temporary
    folder is, so that no other user can have taken its name first."""
    if not name or "/" in name or name in (".", ".."):
        raise Refused(f"{name!r} is not a folder name")
    me = os.geteuid()
    if root:
        top = open_path(root, make)
    else:
        home = os.path.expanduser("~")
        if home == "~" or not os.path.isabs(home):
            raise Refused("the remote user has no home folder for the default work root: "
                          "give --remote-dir")
        root = os.path.join(home, DEFAULT_ROOT)
        try:
            fd = open_path(home, make=False)
        except FileNotFoundError:
            raise Refused(f"the remote user has no usable home ({home} is missing): "
                          "give --remote-dir") from None
        except PermissionError as e:
            raise Refused(f"the remote user has no usable home ({home}: {e.strerror}): "
                          "give --remote-dir") from None
        try:
            top = enter(fd, DEFAULT_ROOT, os.path.normpath(root), me, make)
        except PermissionError as e:
            raise Refused(f"the remote user has no usable home ({root} cannot be made: "
                          f"{e.strerror}): give --remote-dir") from None
        finally:
            os.close(fd)
    try:
        path = os.path.join(os.path.normpath(root), name)
        return enter(top, name, path, me, make), path
    finally:
        os.close(top)


def remove(parent, name):
    """A tree of ours removed through descriptors, never through a link."""
    try:
        fd = os.open(name, DIR, dir_fd=parent)
    except FileNotFoundError:
        return
    except OSError:
        os.unlink(name, dir_fd=parent)
        return
    try:
        with os.scandir(fd) as entries:
            for e in list(entries):
                if e.is_dir(follow_symlinks=False):
                    remove(fd, e.name)
                else:
                    os.unlink(e.name, dir_fd=fd)
    finally:
        os.close(fd)
    os.rmdir(name, dir_fd=parent)


def members(archive):
    """The archive's members, refused whole if any is not a plain file or
    folder below where it is unpacked."""
    out = []
    for m in archive.getmembers():
        parts = m.name.split("/")
        if m.name.startswith("/") or ".." in parts:
            raise Refused(f"the shipped source holds {m.name!r}, outside its folder: "
                          "nothing unpacked")
        if not (m.isfile() or m.isdir()):
            raise Refused(f"the shipped source holds {m.name!r}, which is not a plain file "
                          "or folder: nothing unpacked")
        parts = [p for p in parts if p not in ("", ".")]
        if parts:
            out.append((m, parts))
    return out


def unpack(archive_path, work):
    """The shipped commit into work/src, made anew; each folder opened
    without following links, each file made where none was."""
    with tarfile.open(archive_path) as archive:
        wanted = members(archive)
        # Nothing of an earlier run may pass for this one's.
        remove(work, "src")
        remove(work, "out")
        os.mkdir("src", 0o755, dir_fd=work)
        src = os.open("src", DIR, dir_fd=work)
        try:
            for m, parts in wanted:
                fd = src
                try:
                    for part in parts[:-1] + ([parts[-1]] if m.isdir() else []):
                        try:
                            os.mkdir(part, 0o755, dir_fd=fd)
                        except FileExistsError:
                            pass
                        nxt = os.open(part, DIR, dir_fd=fd)
                        if fd != src:
                            os.close(fd)
                        fd = nxt
                    if m.isfile():
                        mode = 0o755 if m.mode & 0o111 else 0o644
                        out = os.open(parts[-1], os.O_WRONLY | os.O_CREAT | os.O_EXCL
                                      | os.O_NOFOLLOW | os.O_CLOEXEC, mode, dir_fd=fd)
                        with os.fdopen(out, "wb") as f, archive.extractfile(m) as data:
                            while chunk := data.read(1 << 16):
                                f.write(chunk)
                finally:
                    if fd != src:
                        os.close(fd)
        finally:
            os.close(src)


def write_in(folder, name, text):
    """A file of BOX written whole, then renamed into place."""
    tmp = os.path.join(folder, f".{name}.tmp")
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, os.path.join(folder, name))
