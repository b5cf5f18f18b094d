#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace kalmora::regtool {

// The program kalmora-reg, arguments after the program's name: questions are read from in, the usage,
// the listing and the questions go to out, a one-line error to err. store is the registry store's file
// ("": no home to find it in). Returns the exit status: 0 success, 1 any failure.
int RegMain(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
            const std::string& store);

}  // namespace kalmora::regtool
