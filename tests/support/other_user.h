// Another local user for the tests of what the program takes from folders and files that are not
// its user's: made with useradd for one test process (no home, no login) and removed with the
// object. Only root can make one; without root the tests that need one are skipped.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace quorix::test {

class OtherUser {
 public:
  // A fresh user, or nullopt (with the reason in `why`) when this process is not root or
  // useradd failed.
  static std::optional<OtherUser> make(std::string* why);
  OtherUser(OtherUser&& o) noexcept;
  OtherUser& operator=(OtherUser&&) = delete;
  OtherUser(const OtherUser&) = delete;
  ~OtherUser();

  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  // Runs `script` with /bin/sh as this user (setpriv: their user and group, no others),
  // its arguments as $1, $2, ...
  ProcessResult sh(const std::string& script, const std::vector<std::string>& args = {}) const;

 private:
  OtherUser(std::string name, uid_t uid, gid_t gid)
      : name_(std::move(name)), uid_(uid), gid_(gid) {}
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace quorix::test
