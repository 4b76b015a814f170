"""Stand-ins for a new agent build: real executables compiled at fixture time
from a few lines of C, each answering --version in its own way."""
import pathlib
import subprocess

# LINE: what it prints; STATUS: its exit status; ABORT: it aborts instead;
# HANG: it starts a child and both sleep that many seconds, printing nothing.
# START_STATUS: started without arguments (as the agent), it exits so at once;
# START_STOP: so started, it stops itself (SIGSTOP) and then waits for ever.
# MARK: it leaves a process behind, which creates the file MARK and sleeps a
# minute: started with setsid() (SETSID) or double-forked (DOUBLE_FORK); it
# answers once the file exists.
# SNOOP: it writes to the file SNOOP what it could do: read the environment
# of AGENT_PID, create a file in BESIDE, and its uid, capabilities and
# no_new_privs.
_SOURCE = r"""
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  (void)argv;
#ifdef START_STATUS
  if (argc < 2) return START_STATUS;
#endif
#ifdef START_STOP
  if (argc < 2) {
    raise(SIGSTOP);
    pause();
  }
#endif
#ifdef HANG
  fork();
  sleep(HANG);
#endif
#ifdef MARK
  if (fork() == 0) {
#ifdef SETSID
    setsid();
#else
    if (fork() != 0) _exit(0);
#endif
    close(open(MARK, O_WRONLY | O_CREAT, 0666));
    sleep(60);
    _exit(0);
  }
  while (access(MARK, F_OK) != 0) usleep(10000);
#endif
#ifdef SNOOP
  FILE* out = fopen(SNOOP, "w");
  char buf[65536];
  int fd = open("/proc/" AGENT_PID "/environ", O_RDONLY);
  ssize_t n = fd < 0 ? -1 : read(fd, buf, sizeof buf - 1);
  if (n < 0) {
    fprintf(out, "environ: %s\n", strerror(errno));
  } else {
    buf[n] = 0;
    for (ssize_t i = 0; i < n; i++) if (!buf[i]) buf[i] = '\n';
    fprintf(out, "environ: read\n%s\n", buf);
  }
  fd = open(BESIDE "/planted", O_WRONLY | O_CREAT, 0644);
  fprintf(out, "write: %s\n", fd < 0 ? strerror(errno) : "created");
  fprintf(out, "uid: %d\n", (int)getuid());
  FILE* st = fopen("/proc/self/status", "r");
  while (fgets(buf, sizeof buf, st))
    if (!strncmp(buf, "CapEff:", 7) || !strncmp(buf, "NoNewPrivs:", 11)) fputs(buf, out);
  fclose(out);
#endif
#ifdef ABORT
  abort();
#endif
  puts(LINE);
  return STATUS;
}
"""

EM_OFFSET = 18  # e_machine in the ELF header
EM_X86_64, EM_AARCH64 = 62, 183


class ReleaseBuilds:
    def __init__(self, directory):
        self.dir = pathlib.Path(directory)
        self.source = self.dir / "release.c"
        self.source.write_text(_SOURCE)

    def build(self, name, line="node-agent 2", status=0, abort=False, hang=0, mark=None,
              setsid=False, snoop=None, start_status=None, start_stop=False):
        """The bytes of an executable that prints line and exits with status.
        snoop: (report file, the agent's pid, the folder to write in)."""
        out = self.dir / name
        defines = [f'-DLINE="{line}"', f"-DSTATUS={status}"]
        if start_stop:
            defines.append("-DSTART_STOP")
        if start_status is not None:
            defines.append(f"-DSTART_STATUS={start_status}")
        if mark:
            defines += [f'-DMARK="{mark}"'] + (["-DSETSID"] if setsid else [])
        if snoop:
            report, pid, beside = snoop
            defines += [f'-DSNOOP="{report}"', f'-DAGENT_PID="{pid}"', f'-DBESIDE="{beside}"']
        if abort:
            defines.append("-DABORT")
        if hang:
            defines.append(f"-DHANG={hang}")
        subprocess.run(["cc", "-O1", "-o", str(out), str(self.source), *defines], check=True)
        return out.read_bytes()

    def foreign(self, name):
        """A working build whose ELF header names another machine."""
        data = bytearray(self.build(name))
        machine = int.from_bytes(data[EM_OFFSET:EM_OFFSET + 2], "little")
        other = EM_AARCH64 if machine != EM_AARCH64 else EM_X86_64
        data[EM_OFFSET:EM_OFFSET + 2] = other.to_bytes(2, "little")
        return bytes(data)
