/*
 * Creates a system account named after the process id, runs scripts under it and deletes it again.
 * A name that is not empty marks the object that must delete the account, so a move empties the
 * source's name. Commands go through run_process, and creating the account needs root.
 */
#include "other_user.h"

#include <pwd.h>
#include <unistd.h>

#include <utility>

namespace quorix::test {

std::optional<OtherUser> OtherUser::make(std::string* why) {
  if (::geteuid() != 0) {
    *why = "another user can be made only by root";
    return std::nullopt;
  }
  const std::string name = "qx-other-" + std::to_string(::getpid());
  ProcessResult made;
  // useradd waits for the lock of the user files; another test process may hold it a moment.
  for (int attempt = 0; attempt < 5; ++attempt) {
    made = run_process({"useradd", "--system", "--no-create-home", "--user-group", "--shell",
                        "/usr/sbin/nologin", name});
    if (made.exit_code == 0 || made.exit_code == 9) break;  // 9: the name is there already
  }
  // This lookup, not the exit code, decides success, so exit code 9 leads to the account that
  // already has the name.
  const passwd* pw = ::getpwnam(name.c_str());
  if (!pw) {
    *why = "useradd " + name + " failed: " + made.err;
    return std::nullopt;
  }
  return OtherUser(name, pw->pw_uid, pw->pw_gid);
}

OtherUser::OtherUser(OtherUser&& o) noexcept
    : name_(std::exchange(o.name_, std::string())), uid_(o.uid_), gid_(o.gid_) {}

OtherUser::~OtherUser() {
  if (!name_.empty()) (void)run_process({"userdel", name_});
}

ProcessResult OtherUser::sh(const std::string& script, const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"setpriv",
                                   "--reuid=" + std::to_string(uid_),
                                   "--regid=" + std::to_string(gid_),
                                   "--clear-groups",
                                   "--",
                                   "/bin/sh",
                                   "-c",
                                   script,
                                   "sh"};
  // The "sh" before these becomes $0 of the script, so args {"a", "b"} arrive as $1 = a and $2 =
  // b.
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv);
}

}  // namespace quorix::test
