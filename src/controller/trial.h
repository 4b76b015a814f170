// The trial of a self-update. Before the new executable replaces the running
// one, the running one is kept beside it as the last known good one
// (<exe>.good) and the trial is recorded (<exe>.trial). The new version
// commits once its API listens and a heartbeat exchange has succeeded; until
// then it does not tell systemd that it is ready, so a build that crashes,
// hangs or never reaches the control plane runs into the unit's start limit.
// Undoing a failed trial is not this process's job: the unit's update-guard,
// run before every start, reads the same record and puts <exe>.good back. It
// also writes <exe>.reverted, which holds the reverted version back.
//
// The records are short text files of "key=decimal\n" lines in a fixed order,
// read as outside input: anything else is unreadable.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace agent {

struct TrialRecord {
  std::int64_t version = 0;
  std::int64_t began = 0;   // seconds since the epoch
  std::int64_t starts = 0;  // starts of the new version so far (the guard counts them)
};

struct BackoffRecord {
  std::int64_t version = 0;
  std::int64_t until = 0;  // seconds since the epoch
  std::int64_t count = 0;  // reverts of this version in a row
};

Result<TrialRecord> ParseTrialRecord(std::string_view text);
std::string FormatTrialRecord(const TrialRecord& r);
Result<BackoffRecord> ParseBackoffRecord(std::string_view text);

inline std::string TrialPath(const std::string& exe) { return exe + ".trial"; }
inline std::string GoodPath(const std::string& exe) { return exe + ".good"; }
inline std::string BackoffPath(const std::string& exe) { return exe + ".reverted"; }

// Keeps the executable at `exe` as <exe>.good (a second name for the same
// file, so the rename that follows cannot lose it) and records a trial of
// `version` begun at `now`. The error begins "begin trial: ".
Status BeginTrial(const std::string& exe, std::int64_t version, std::time_t now);
// Undoes BeginTrial when the new executable could not be put in place.
void AbandonTrial(const std::string& exe);

// What this process makes of the records beside its executable.
class Trial {
 public:
  // Sends READY=1 to the service manager (replaced in tests).
  using Notify = Status (*)(const char* state);

  // A record for `version` (or one that cannot be read: a trial of whatever
  // runs, the safe reading) makes this process a trial that must commit; a
  // readable record for another version is left over from an update that
  // never took place and is removed, with the kept executable.
  static std::shared_ptr<Trial> Load(const std::string& exe, std::int64_t version,
                                     Notify notify = nullptr);

  bool Pending() const;
  // The API listens: READY=1 now, unless a trial waits for its heartbeat.
  void ApiListening();
  // A heartbeat exchange succeeded: a pending trial commits (once the API
  // listens), then READY=1.
  void HeartbeatSucceeded();
  // Until when `version` is held back after a revert, if it is.
  std::optional<std::time_t> HeldBackUntil(std::int64_t version, std::time_t now) const;

 private:
  Trial(std::string exe, std::int64_t version, bool pending, Notify notify);
  void finishLocked();

  const std::string exe_;
  const std::int64_t version_;
  const Notify notify_;
  mutable std::mutex mu_;
  bool pending_;
  bool listening_ = false;
  bool heartbeat_ = false;
  bool ready_ = false;
};

}  // namespace agent
