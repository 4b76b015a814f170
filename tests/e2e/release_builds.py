"""Stand-ins for a new agent build: real executables compiled at fixture time
from a few lines of C, each answering --version in its own way."""
import pathlib
import subprocess

# LINE: what it prints; STATUS: its exit status; ABORT: it aborts instead;
# HANG: it starts a child and both sleep that many seconds, printing nothing.
_SOURCE = r"""
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(void) {
#ifdef HANG
  fork();
  sleep(HANG);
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

    def build(self, name, line="node-agent 2", status=0, abort=False, hang=0):
        """The bytes of an executable that prints line and exits with status."""
        out = self.dir / name
        defines = [f'-DLINE="{line}"', f"-DSTATUS={status}"]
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
