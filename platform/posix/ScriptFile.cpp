/*
 * Gives the INI script's path.
 */
#include "platform/profile.h"

namespace kalmora::platform {

// Relative, so a chdir changes which file it means.
std::string ScriptFileName() { return "./Kalmora.ini"; }

}  // namespace kalmora::platform
