#pragma once
// Test support: another local user, for a test that runs something as one.
//
// An account the machine already has (nobody) is used as it is: nothing of
// it is changed or removed. What a test starts as it through prefix() or
// become() is killed when the thread that started it ends, so that a stopped
// test leaves none of it running.
//
// Where a test needs a user of its own (a private place no other test
// touches, say), it takes one of kSuiteUids: the suite's account
// "zarim-place-<uid>", or the bare uid where a test needs a user the password
// database does not know. While the object lives that user is this test's
// alone (its lock, /run/zarim-test-user-<uid>.lock, which a second run's
// test waits for, goes with it). Before it is
// used, whatever an earlier stopped run left of it is removed: its processes
// are killed, what it owns in /tmp, /var/tmp and /dev/shm is removed, and so
// is its private place /tmp/zarim-<uid> whatever stands there; then the
// account is made. When the object goes, all of that is removed again, the
// account with it. A run stopped at any moment thus costs the machine at
// most until the next test that takes the user, or the next
// zarim-test-leftovers (which scripts/test runs first). A uid or a name that
// an account other than the suite's holds is never touched: the user is then
// not ready, and says why.

#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "desktop/src/lib/unique_fd.h"

namespace zarim::testing {

// What runs a command as `uid` (its group, no supplementary groups), killed
// when the thread that started it ends.
inline std::vector<std::string> as_user_prefix(uid_t uid) {
  const std::string id = std::to_string(uid);
  return {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--pdeathsig=KILL"};
}

// In a child forked to become `uid` (async-signal-safe calls only): its
// groups, gid and uid set, and killed when the thread that forked it ends
// (set after the ids, whose change would clear it); false when it could not.
inline bool become_user(uid_t uid) noexcept {
  const pid_t parent = ::getppid();
  if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) return false;
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return false;
  return ::getppid() == parent;
}

// The account machines have that tests run as when any user will do.
inline constexpr uid_t kNobody = 65534;

// The users the suite owns, one per test that needs a user of its own.
inline constexpr uid_t kPlantedPlaceUser = 48172;    // private place driver tests: a planted place
inline constexpr uid_t kRemovedPlaceUser = 48174;    // private place driver tests: a removed place
inline constexpr uid_t kPlantedStartUser = 48175;    // a browser start refused by a planted place
inline constexpr uid_t kLeftoversUser = 48176;       // this module's own tests
inline constexpr uid_t kPlantedRunSessionUid = 47223;  // scripts/run-session's refusal: no account
inline constexpr uid_t kSuiteUids[] = {kPlantedPlaceUser, kRemovedPlaceUser, kPlantedStartUser, kLeftoversUser,
                                       kPlantedRunSessionUid};
// Those of kSuiteUids that have no account.
inline constexpr uid_t kSuiteUidsWithoutAccount[] = {kPlantedRunSessionUid};

// "zarim-place-<uid>".
std::string suite_account_name(uid_t uid);

class OtherUser {
 public:
  // The account of `uid` the machine has; not ready when there is none.
  static OtherUser existing(uid_t uid);
  // One of kSuiteUids, made this test's as above (needs root).
  static OtherUser suite(uid_t uid);

  OtherUser(OtherUser&& other) noexcept;
  OtherUser& operator=(OtherUser&&) = delete;
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;
  ~OtherUser();

  // Whether the user can be run as; problem() says why not.
  bool ready() const { return problem_.empty(); }
  const std::string& problem() const { return problem_; }
  uid_t uid() const { return uid_; }
  // The account's name ("uid <n>" for a user without one).
  const std::string& name() const { return name_; }
  std::vector<std::string> prefix() const { return as_user_prefix(uid_); }
  // become_user() of this user.
  bool become() const noexcept { return become_user(uid_); }
  // Its processes running now (none that have ended).
  std::vector<pid_t> processes() const;

 private:
  explicit OtherUser(uid_t uid) : uid_(uid) {}
  uid_t uid_;
  std::string name_;
  std::string problem_;
  bool owned_ = false;
  bool has_account_ = false;
  UniqueFd lock_;
};

// What zarim-test-leftovers does for the users: for each of kSuiteUids that
// no running test holds, removes what a stopped run left of it as
// OtherUser::suite does before its use, its account included (needs root).
// A line for each thing removed.
std::vector<std::string> remove_left_suite_users();

}  // namespace zarim::testing
