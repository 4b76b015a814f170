#include "common/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "common/text.h"
#include "common/unique_fd.h"

namespace agent {

int WriteAll(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return 0;
}

void SyncDir(const std::string& dir) {
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() >= 0) ::fsync(d.get());
}

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error PathError(const std::string& op, const std::string& path, int errnum) {
  return Error(op + " " + path + ": " + ErrnoText(errnum));
}

Status MkdirAll(const std::string& dir, unsigned mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return OK();
    return PathError("mkdir", dir, ENOTDIR);
  }
  std::size_t i = dir.size();
  while (i > 0 && dir[i - 1] == '/') --i;
  std::size_t j = i;
  while (j > 0 && dir[j - 1] != '/') --j;
  if (j > 1) {
    if (auto parent = MkdirAll(dir.substr(0, j - 1), mode); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return OK();
    return PathError("mkdir", dir, err);
  }
  return OK();
}

namespace {

// Removes the temporary files of earlier writes of `base` that a killed
// process left in dir; an agent restarted after every crash would otherwise
// pile up a copy of the file per crash. Only this process writes the file, so
// every such name is stale. Errors are ignored: the write does not need it.
void removeStaleTemps(const std::string& dir, const std::string& base) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return;
  const std::string prefix = "." + base + ".tmp-";
  while (dirent* e = ::readdir(d.get())) {
    std::string_view name(e->d_name);
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) {
      ::unlinkat(::dirfd(d.get()), e->d_name, 0);
    }
  }
}

}  // namespace

Status WriteFileAtomic(const std::string& path, const std::string& content) {
  struct stat old;
  bool replacing = ::stat(path.c_str(), &old) == 0;
  if (!replacing && errno != ENOENT) return PathError("stat", path, errno);

  const std::string dir = DirOf(path);
  const std::string base = path.substr(path.rfind('/') + 1);
  // mkostemp creates with O_CREAT|O_EXCL, so a link planted at the name is
  // never followed, and the fresh file starts with mode 0600.
  removeStaleTemps(dir, base);
  std::string tmp = dir + "/." + base + ".tmp-XXXXXX";
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.get() < 0) return PathError("open", tmp, errno);

  auto fail = [&](const char* op, int err) {
    fd.reset(-1);
    ::unlink(tmp.c_str());
    return PathError(op, tmp, err);
  };
  if (int err = WriteAll(fd.get(), content.data(), content.size())) return fail("write", err);
  if (replacing) {
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return fail("chmod", errno);
    if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
        ::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
      return fail("chown", errno);
    }
  }
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  if (int err = fd.close()) {
    ::unlink(tmp.c_str());
    return PathError("close", tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return PathError("rename", tmp + " " + path, err);
  }
  SyncDir(dir);
  return OK();
}

}  // namespace agent
