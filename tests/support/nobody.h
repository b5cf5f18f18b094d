#pragma once

// Tests of permissions as an ordinary user: root ignores what they test, so a test made as root gives up
// its rights in a child process.

#include <sys/types.h>

#include <functional>

namespace kalmora::testing {

// The unprivileged user and group, nobody, whose files and runs the tests make.
inline constexpr uid_t kNobody = 65534;
inline constexpr gid_t kNobodyGroup = 65534;

// Makes this process nobody, its supplementary groups dropped; only root can. For a child that must not
// return.
bool BecomeNobody();

// Runs body in a child process and waits for it; true when body returned true there. With as_nobody the
// child first becomes nobody, its supplementary groups dropped (which only root can do: false
// otherwise).
bool InChild(const std::function<bool()>& body, bool as_nobody);

inline bool AsNobody(const std::function<bool()>& body) { return InChild(body, true); }

}  // namespace kalmora::testing
