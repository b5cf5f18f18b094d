#include "tests/support/nobody.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kalmora::testing {

bool BecomeNobody() {
  // The groups and the group first: once the user is nobody, nothing more can be given up.
  return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobodyGroup, kNobodyGroup, kNobodyGroup) == 0 &&
         ::setresuid(kNobody, kNobody, kNobody) == 0;
}

bool InChild(const std::function<bool()>& body, bool as_nobody) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) ::_exit((!as_nobody || BecomeNobody()) && body() ? 0 : 1);
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kalmora::testing
