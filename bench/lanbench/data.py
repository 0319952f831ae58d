"""The files served, created once per run in the temporary folder."""

import os

from .settings import MIB


def WriteBigFile(path, size):
  """A non-sparse file of size bytes (a random MiB repeated)."""
  block = os.urandom(MIB)
  with open(path, "wb") as f:
    left = size
    while left > 0:
      left -= f.write(block[:min(left, MIB)])


def MakeTree(root, files, dirs):
  """files empty files spread evenly over dirs folders under root."""
  os.makedirs(root, exist_ok=True)
  for d in range(dirs):
    folder = os.path.join(root, f"d{d:04d}")
    os.mkdir(folder)
    for i in range(d, files, dirs):
      os.close(os.open(os.path.join(folder, f"f{i:06d}.txt"),
                       os.O_CREAT | os.O_WRONLY, 0o644))


def MakeFlat(root, files):
  os.makedirs(root, exist_ok=True)
  for i in range(files):
    os.close(os.open(os.path.join(root, f"f{i:06d}.txt"),
                     os.O_CREAT | os.O_WRONLY, 0o644))


class Data:
  """The files served, created once per run in the temporary folder."""

  def __init__(self, top, sizes):
    self.top = top
    self.sizes = sizes
    self.root = os.path.join(top, "data")
    self.share = os.path.join(self.root, "share")
    self.save = os.path.join(top, "save")
    self.tree = os.path.join(self.root, "tree")
    self.flat = os.path.join(self.root, "flat")
    self.big = os.path.join(self.share, "big.bin")
    os.makedirs(self.share)
    os.makedirs(self.save)
    with open(os.path.join(self.share, "small.bin"), "wb") as f:
      f.write(os.urandom(4096))

  def EnsureBig(self):
    if not os.path.exists(self.big):
      WriteBigFile(self.big, self.sizes["big"])

  def EnsureTree(self):
    if not os.path.exists(self.tree):
      MakeTree(self.tree, self.sizes["tree_files"], self.sizes["tree_dirs"])

  def EnsureFlat(self):
    if not os.path.exists(self.flat):
      MakeFlat(self.flat, self.sizes["flat_files"])
