// The text bash prints for a function (declare -f, typeset -f, type): its definition in bash's
// layout, which reads back as the same function. Pure; thread-safe.
#pragma once

#include <string>

#include "shell/parse/ast.hpp"

namespace kivo::shell {

// "NAME () \n{ \n    ...\n}\n" for a Function command.
std::string function_definition(const ast::Command& fn);

}  // namespace kivo::shell
