// kalmora-reg: the platform's reg tool on the Linux registry store, for filling and inspecting what a
// "DeleteReg" pass removes.

#include <iostream>
#include <string>
#include <vector>

#include "platform/posix/RegistryPosix.h"
#include "tools/kalmora-reg/Program.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return kalmora::regtool::RegMain(args, std::cin, std::cout, std::cerr,
                                   kalmora::platform::posix::DefaultRegistryPath());
}
