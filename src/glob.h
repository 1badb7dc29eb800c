#pragma once

// Glob patterns, for the grant's window labels and the asset scope's paths.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace parlowen::glob {

struct Options {
  bool case_sensitive = true;
  // "*", "?" and "[...]" never match "/"; only "**" crosses folders.
  bool require_literal_separator = false;
  // No wildcard matches a "." at the start of a file or folder name.
  bool require_literal_leading_dot = false;
};

// A compiled glob pattern: "?" one character, "*" any run, "**" (a whole path component)
// any run across folders, "[abc]", "[a-z]", "[!abc]" one character of a class. A class
// whose first member is "]" holds it literally, so "[[]", "[]]", "[*]" and "[?]" escape.
class Pattern {
 public:
  // Fails with the reason on an unclosed or empty class or a "**" that is not a whole
  // component.
  static Expected<Pattern> compile(std::string_view text);

  // Whether the whole of `text` matches.
  bool matches(std::string_view text, const Options& options = {}) const;

  const std::string& text() const { return text_; }
  bool operator==(const Pattern& other) const { return text_ == other.text_; }

 private:
  struct Token {
    enum class Kind { Char, AnyChar, Star, DoubleStar, Class } kind;
    char ch = 0;
    bool negated = false;
    std::vector<std::pair<char, char>> ranges;  // Class members as inclusive ranges
  };

  bool match_from(std::size_t ti, std::string_view s, std::size_t si, const Options& o) const;

  std::string text_;
  std::vector<Token> tokens_;
};

// `text` with every character that a pattern gives a meaning ("*", "?", "[", "]") written
// so that it matches only itself.
std::string escape(std::string_view text);

}  // namespace parlowen::glob
