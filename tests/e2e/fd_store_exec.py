"""Puts the descriptors a service manager passes in place, then becomes the
agent: usage fd_store_exec.py PROGRAM FD,FD,... NAME:NAME:... [LISTEN_FDS [LISTEN_PID]]

The descriptors go to 3, 4, ... in the order given; LISTEN_FDS, LISTEN_PID
(this process, which the agent's will be) and LISTEN_FDNAMES describe them,
and every other descriptor above 2 is closed. The optional arguments give
LISTEN_FDS and LISTEN_PID other values ("parent": this process's parent)."""
import fcntl
import os
import sys

program, fd_list, names = sys.argv[1], sys.argv[2], sys.argv[3]
fds = [int(f) for f in fd_list.split(",") if f]
high = [fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 1024) for fd in fds]
for fd in fds:
    os.close(fd)
for i, fd in enumerate(high):
    os.dup2(fd, 3 + i, inheritable=True)
    os.close(fd)
os.closerange(3 + len(fds), 1024)
env = dict(os.environ)
if fds:
    env.update(LISTEN_FDS=str(len(fds)), LISTEN_PID=str(os.getpid()), LISTEN_FDNAMES=names)
if len(sys.argv) > 4:
    env["LISTEN_FDS"] = sys.argv[4]
if len(sys.argv) > 5:
    env["LISTEN_PID"] = str(os.getppid()) if sys.argv[5] == "parent" else sys.argv[5]
os.execve(program, [program], env)
