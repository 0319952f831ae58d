"""A receiver that does the least a server can with an upload, run as a
script by the benchmark (peers/sink.py): it reads one request at a time,
answers 100-continue, reads the Content-Length body in 1 MiB pieces and
drops it, or, given a folder, writes it to FOLDER/body.bin and calls fsync
before it answers 200.

Usage: sink_receiver.py HOST PORT FOLDER|-"""

import os
import socket
import sys

PIECE = 1 << 20


def _Head(conn):
  """The request head (bytes) and what of the body came with it."""
  data = b""
  while b"\r\n\r\n" not in data:
    chunk = conn.recv(65536)
    if not chunk:
      return None, b""
    data += chunk
  head, _, rest = data.partition(b"\r\n\r\n")
  return head, rest


def _Length(head):
  for line in head.split(b"\r\n")[1:]:
    name, _, value = line.partition(b":")
    if name.strip().lower() == b"content-length":
      return int(value)
  return 0


def _Serve(conn, folder):
  head, rest = _Head(conn)
  if head is None:
    return
  if b"100-continue" in head.lower():
    conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
  left = _Length(head) - len(rest)
  out = None if folder == "-" else os.open(os.path.join(folder, "body.bin"),
                                           os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
  buffer = bytearray(PIECE)
  view = memoryview(buffer)
  if out is not None:
    os.write(out, rest)
  while left > 0:
    got = conn.recv_into(view, min(PIECE, left))
    if got == 0:
      break
    if out is not None:
      os.write(out, view[:got])
    left -= got
  if out is not None:
    os.fsync(out)
    os.close(out)
  conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n")


def Main(host, port, folder):
  listener = socket.create_server((host, port))
  while True:
    conn, _ = listener.accept()
    with conn:
      _Serve(conn, folder)


if __name__ == "__main__":
  Main(sys.argv[1], int(sys.argv[2]), sys.argv[3])
