// The text bash prints for a function (declare -f, typeset -f, type): its definition in bash's
// layout, which reads back as the same function; and for one command ($BASH_COMMAND). Pure;
// thread-safe.
#pragma once

#include <string>

#include "shell/parse/ast.hpp"

namespace kivo::shell {

// "NAME () \n{ \n    ...\n}\n" for a Function command.
std::string function_definition(const ast::Command& fn);

// One command on one line as bash prints it ($BASH_COMMAND): "ls /x 2> /dev/null", "( exit 4 )",
// "[[ 1 == 2 ]]".
std::string command_text(const ast::Command& c);

}  // namespace kivo::shell
