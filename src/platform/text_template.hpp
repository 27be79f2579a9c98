// Plain-text templates: a small engine for pages built from named templates.
//
// No maintained C++ engine offers templates named after their files plus
// named templates defined inside files, so this one is written here. It
// knows plain text, comments {{/* ... */}}, {{define "name"}} ... {{end}},
// {{template "name"}} (optionally followed by "."), {{block "name" .}} ...
// {{end}}, and the trim markers "{{- " and " -}}", which remove the white
// space before or after the action. Anything else is a parse error. There
// is no escaping of any kind and no data.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace platform::text_template {

struct Node {
  enum class Kind { kText, kCall } kind;
  std::string text;  // the text, or the name of the template to call
  int line = 0;
};

struct Template {
  std::vector<Node> nodes;
};

struct Set {
  std::string name;  // name of the first file loaded (the set's own name)
  std::map<std::string, Template> templates;
};

// Parses one source text as the template `name`, adding it and the
// templates it defines to the set. Errors read
// "template: <name>:<line>: <what>".
Error Parse(Set& set, const std::string& name, std::string_view source);

// Loads every entry matching the pattern (a folder followed by "/*"), in
// name order, each file a template named after its file name. A pattern
// that matches nothing, an entry that cannot be read as a file, or a parse
// error ends the loading with an error.
std::pair<Set, Error> ParseGlob(const std::string& pattern);

// Executes the named template without data. Returns what was produced,
// up to the failure when there is one, and the error.
std::pair<std::string, Error> Execute(const Set& set, const std::string& name);

}  // namespace platform::text_template
