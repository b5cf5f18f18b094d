#pragma once

#include <string>

#include "tests/support/scratch.h"

namespace kalmora::bench {

// Whole-file helpers; bytes in and out, failures end the benchmark.
void WriteFile(const std::string& path, const std::string& bytes);
// Written beside and renamed over, so that a cached parse of the old file cannot be taken for this one.
void ReplaceFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
// Flushes the scratch file system, so that one measurement's writeback does not land in the next.
void SyncDirectory(const std::string& path);
[[noreturn]] void Fail(const std::string& what);

// The scratch folder is the tests' own.
using Scratch = testing::ScratchDir;

}  // namespace kalmora::bench
