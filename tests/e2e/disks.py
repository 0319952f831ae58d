"""Small real file systems for the end-to-end tests.

Each disk is made fresh for one test and mounted inside the suite's own mount
namespace (tests/e2e/in_namespace), so nothing of it is seen outside:
- tmpfs, size-limited;
- ext4, xfs and btrfs: a sparse image on a loop device (mount -o loop);
- exFAT through Debian's FUSE driver (exfat-fuse, on a loop device: it wants
  a block device) and NTFS through ntfs-3g (on the image itself).

A kind the machine cannot mount (no tool, no kernel file system, no
/dev/fuse, no loop device, a mount that fails) skips the test or the row
with the reason. Every way out of the test unmounts the disk (lazily as a
last resort, once the server is gone: its own clean-up runs first, being
registered later) and lets go of the loop device.

Only the Python standard library and the commands of the packages that
scripts/setup installs for the tests are used.
"""

import ctypes
import os
import shutil
import subprocess

import harness

MiB = 1 << 20
COMMAND_TIMEOUT = 60

# Each kind: the least size it is made with (bytes), the commands it needs
# beyond mount and umount, the kernel file system it needs, and whether it
# is mounted through a FUSE driver.
KINDS = {
    "tmpfs": {"size": 4 * MiB, "tools": [], "kernel": "tmpfs", "fuse": False},
    "ext4": {"size": 16 * MiB, "tools": ["mkfs.ext4"], "kernel": "ext4", "fuse": False},
    # the least sizes mkfs takes
    "xfs": {"size": 300 * MiB, "tools": ["mkfs.xfs"], "kernel": "xfs", "fuse": False},
    "btrfs": {"size": 114 * MiB, "tools": ["mkfs.btrfs"], "kernel": "btrfs", "fuse": False},
    "exfat": {"size": 8 * MiB, "tools": ["mkfs.exfat", "mount.exfat-fuse", "losetup"],
              "kernel": "fuseblk", "fuse": True},
    "ntfs": {"size": 8 * MiB, "tools": ["mkfs.ntfs", "ntfs-3g"], "kernel": "fuse",
             "fuse": True},
}
ALL = tuple(KINDS)
LOOP = ("ext4", "xfs", "btrfs")


_libc = ctypes.CDLL(None, use_errno=True)


def sync_file_system(path):
    """syncfs(2) on the file system that holds `path`: what was written and
    removed there reaches the disk (and its free count) before it returns."""
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        if _libc.syncfs(fd) != 0:
            error = ctypes.get_errno()
            raise OSError(error, os.strerror(error), path)
    finally:
        os.close(fd)


def _kernel_file_systems():
    with open("/proc/filesystems") as f:
        return {line.split()[-1] for line in f if line.strip()}


def unavailable(kind):
    """Why `kind` cannot be mounted here, or None when it may be."""
    kind_tools = KINDS[kind]
    missing = [tool for tool in kind_tools["tools"] if shutil.which(tool) is None]
    if missing:
        return "%s: missing %s (scripts/setup test installs them)" % (kind, ", ".join(missing))
    if os.geteuid() != 0:
        return "%s: mounting needs root" % kind
    if kind_tools["kernel"] not in _kernel_file_systems():
        return "%s: the kernel has no %s file system" % (kind, kind_tools["kernel"])
    if kind_tools["fuse"]:
        try:
            os.close(os.open("/dev/fuse", os.O_RDWR))
        except OSError as error:
            return "%s: /dev/fuse cannot be opened (%s)" % (kind, error.strerror)
    if kind in LOOP or kind == "exfat":
        if not os.path.exists("/dev/loop-control"):
            return "%s: no loop devices (/dev/loop-control)" % kind
    return None


def _run(command, check=True):
    result = subprocess.run(command, capture_output=True, timeout=COMMAND_TIMEOUT)
    if check and result.returncode != 0:
        raise OSError("%s failed (%d): %s" % (" ".join(command), result.returncode,
                                               (result.stderr or result.stdout).decode(
                                                   "utf-8", "replace").strip()))
    return result


class Disk:
    """One made and mounted file system: `path` is where it is mounted."""

    def __init__(self, kind, folder, size, options):
        self.kind = kind
        self.fuse = KINDS[kind]["fuse"]
        self.size = size
        self.options = list(options)
        self.image = os.path.join(folder, "image")
        self.path = os.path.join(folder, "mounted")
        self.device = None
        self.mounted = False
        os.mkdir(self.path)

    def describe(self):
        return "%s%s" % (self.kind, " (-o %s)" % ",".join(self.options) if self.options else "")

    # Making and mounting --------------------------------------------------

    def make(self):
        if self.kind == "tmpfs":
            return
        with open(self.image, "wb") as f:
            f.truncate(self.size)
        make = {
            "ext4": ["mkfs.ext4", "-q", "-F", "-m", "0", "-E", "nodiscard", self.image],
            "xfs": ["mkfs.xfs", "-q", "-K", self.image],
            "btrfs": ["mkfs.btrfs", "-q", "-K", self.image],
            "exfat": ["mkfs.exfat", self.image],
            "ntfs": ["mkfs.ntfs", "-F", "-Q", self.image],
        }[self.kind]
        _run(make)

    def mount(self):
        options = ",".join(self.options)
        if self.kind == "tmpfs":
            command = ["mount", "-t", "tmpfs", "-o",
                       "size=%d" % self.size + ("," + options if options else ""),
                       "tmpfs", self.path]
        elif self.kind in LOOP:
            command = ["mount", "-o", "loop" + ("," + options if options else ""),
                       self.image, self.path]
        elif self.kind == "exfat":
            if self.device is None:
                self.device = _run(["losetup", "--find", "--show", self.image]).stdout.decode(
                    ).strip()
            command = ["mount.exfat-fuse"] + (["-o", options] if options else []) + [
                self.device, self.path]
        else:
            command = ["ntfs-3g"] + (["-o", options] if options else []) + [
                self.image, self.path]
        _run(command)
        self.mounted = True

    # While the test runs -------------------------------------------------

    def unmount(self):
        """A plain unmount, as a person does before pulling the disk out:
        None when done, else what umount said (the disk stays mounted)."""
        result = _run(["umount", self.path], check=False)
        if result.returncode != 0:
            return (result.stderr or result.stdout).decode("utf-8", "replace").strip()
        self.mounted = False
        return None

    def remount(self, *options):
        """`mount -o remount,OPTIONS` of the mounted disk."""
        # -i: the kernel's remount, without the FUSE drivers' helpers
        _run(["mount", "-i", "-o", ",".join(("remount",) + options), self.path])

    def free_bytes(self):
        """The bytes free for root, once what was written and removed is on
        the disk (btrfs counts space freed only at its next commit)."""
        sync_file_system(self.path)
        st = os.statvfs(self.path)
        return st.f_bfree * st.f_frsize

    def fill(self, name="filler", leave=0):
        """Fills the disk with a new file `name` until a write of even 512
        bytes finds no space, then gives `leave` bytes of it back; returns
        its path. Most of it is allocated at once where the driver has
        fallocate, the rest is written, and written again after each flush
        until no byte more fits (a file system may hold back room for
        writes not yet flushed, and give some back at the flush)."""
        path = os.path.join(self.path, name)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        try:
            room = self.free_bytes() - MiB
            if room > 0:
                try:
                    os.posix_fallocate(fd, 0, room)
                except OSError:
                    pass
            os.lseek(fd, 0, os.SEEK_END)
            for _ in range(10):
                size = os.fstat(fd).st_size
                for chunk in (MiB, 64 * 1024, 4096, 512):
                    try:
                        while True:
                            os.write(fd, b"\0" * chunk)
                    except OSError:
                        pass
                os.fsync(fd)
                if os.fstat(fd).st_size == size:
                    break
            if leave:
                os.ftruncate(fd, max(0, os.fstat(fd).st_size - leave))
                os.fsync(fd)
        finally:
            os.close(fd)
        return path

    # Clean-up --------------------------------------------------------------

    def release(self):
        """Unmounts (lazily if it must) and lets go of the loop device."""
        if self.mounted and self.unmount() is not None:
            _run(["umount", "-l", self.path], check=False)
            self.mounted = False
        if self.device is not None:
            _run(["losetup", "-d", self.device], check=False)
            self.device = None


def mount(test, kind, cleanup=None, size=None, options=()):
    """A fresh disk of `kind` mounted for `test`, at least `size` bytes (the
    kind's least size by default), with mount `options`; unmounted through
    `cleanup` (test.addCleanup by default, or an ExitStack's callback for a
    row). Skips the test (or the row, inside a subTest) with the reason when
    the machine cannot mount that kind."""
    cleanup = cleanup or test.addCleanup
    reason = unavailable(kind)
    if reason is not None:
        test.skipTest(reason)
    folder = harness.make_temp_dir(cleanup, "disk-" + kind)
    disk = Disk(kind, folder, max(size or 0, KINDS[kind]["size"]), options)
    cleanup(disk.release)
    try:
        disk.make()
        disk.mount()
    except (OSError, subprocess.TimeoutExpired) as error:
        test.skipTest("%s: cannot be mounted here: %s" % (disk.describe(), error))
    return disk


def supports_symlinks(folder):
    """Whether a symbolic link can be made in `folder`."""
    probe = os.path.join(folder, ".symlink-probe")
    try:
        os.symlink("nowhere", probe)
    except OSError:
        return False
    os.unlink(probe)
    return True

