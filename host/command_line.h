#pragma once
// The program's arguments as the application receives them.
#include <string>
#include <string_view>
#include <vector>

namespace host {

// The text when it is valid UTF-8, else "" (so the argument keeps its place in the list).
std::string toUtf8(std::string_view text);
// argv without the program name, each through toUtf8.
std::vector<std::string> commandLineAsUtf8(int argc, char** argv);

}  // namespace host
