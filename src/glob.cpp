/*
 * Turns a glob into a list of tokens once, then matches texts against that list by backtracking.
 * compile reads the pattern from left to right and rejects malformed wildcards and classes, so
 * match_from can rely on well-formed tokens. The Options come in at match time, so one compiled
 * Pattern can be used under different rules. escape writes special characters in the class form
 * that compile reads back as literals.
 */
#include "glob.h"

namespace parlowen::glob {

namespace {

// Folds ASCII letters only; other bytes, those of UTF-8 sequences included, compare exactly.
char fold(char c, const Options& o) {
  if (o.case_sensitive) return c;
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

Expected<Pattern> Pattern::compile(std::string_view text) {
  Pattern p;
  p.text_ = std::string(text);
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '?') {
      p.tokens_.push_back(Token{Token::Kind::AnyChar, 0, false, {}});
      ++i;
    } else if (c == '*') {
      std::size_t n = 0;
      while (i + n < text.size() && text[i + n] == '*') ++n;
      if (n > 2) return std::unexpected("wildcards are either regular `*` or recursive `**`");
      if (n == 2) {
        const bool starts = i == 0 || text[i - 1] == '/';
        const bool ends = i + 2 == text.size() || text[i + 2] == '/';
        if (!starts || !ends) return std::unexpected("recursive wildcards must form a single path component");
        p.tokens_.push_back(Token{Token::Kind::DoubleStar, 0, false, {}});
      } else {
        p.tokens_.push_back(Token{Token::Kind::Star, 0, false, {}});
      }
      i += n;
    } else if (c == '[') {
      Token t{Token::Kind::Class, 0, false, {}};
      std::size_t j = i + 1;
      if (j < text.size() && text[j] == '!') {
        t.negated = true;
        ++j;
      }
      bool first = true;
      bool closed = false;
      while (j < text.size()) {
        const char m = text[j];
        // A "]" right after "[" or "[!" is a member: "[]]" holds "]", while "[]" runs to the end
        // unclosed and is refused.
        if (m == ']' && !first) {
          closed = true;
          ++j;
          break;
        }
        first = false;
        // A "-" makes a range only with a member after it: "[a-c]" stores a to c, "[a-]" stores
        // "a" and "-" separately.
        if (j + 2 < text.size() && text[j + 1] == '-' && text[j + 2] != ']') {
          t.ranges.emplace_back(m, text[j + 2]);
          j += 3;
        } else {
          t.ranges.emplace_back(m, m);
          ++j;
        }
      }
      if (!closed) return std::unexpected("invalid range pattern at " + std::to_string(i));
      p.tokens_.push_back(std::move(t));
      i = j;
    } else if (c == ']') {
      return std::unexpected("unmatched `]` at " + std::to_string(i));
    } else {
      p.tokens_.push_back(Token{Token::Kind::Char, c, false, {}});
      ++i;
    }
  }
  return p;
}

bool Pattern::matches(std::string_view text, const Options& options) const { return match_from(0, text, 0, options); }

// Whether the tokens from `ti` on match all of `s` from `si` on. Single-character tokens advance
// in place; a star calls this again for the rest at each possible end, so several stars over a
// long text can cost many retries.
bool Pattern::match_from(std::size_t ti, std::string_view s, std::size_t si, const Options& o) const {
  // Whether a wildcard may take the character at `i`.
  auto wild_ok = [&](std::size_t i, bool crosses) {
    const char c = s[i];
    if (c == '/' && (o.require_literal_separator && !crosses)) return false;
    if (c == '.' && o.require_literal_leading_dot && (i == 0 || s[i - 1] == '/')) return false;
    return true;
  };
  for (; ti < tokens_.size(); ++ti) {
    const Token& t = tokens_[ti];
    switch (t.kind) {
      case Token::Kind::Char:
        if (si >= s.size() || fold(s[si], o) != fold(t.ch, o)) return false;
        ++si;
        break;
      case Token::Kind::AnyChar:
        if (si >= s.size() || !wild_ok(si, false)) return false;
        ++si;
        break;
      case Token::Kind::Class: {
        if (si >= s.size() || !wild_ok(si, false)) return false;
        const char c = fold(s[si], o);
        bool in = false;
        for (const auto& [lo, hi] : t.ranges) {
          // Without case sensitivity a range is tried both folded and as written: for "[A-z]" the
          // character "_" lies outside a to z but inside the unfolded range, so it matches.
          if (o.case_sensitive ? (c >= lo && c <= hi)
                               : (c >= fold(lo, o) && c <= fold(hi, o)) || (s[si] >= lo && s[si] <= hi)) {
            in = true;
            break;
          }
        }
        if (in == t.negated) return false;
        ++si;
        break;
      }
      case Token::Kind::Star:
      case Token::Kind::DoubleStar: {
        const bool crosses = t.kind == Token::Kind::DoubleStar;
        // "a/**/b" also matches "a/b": the component and its separator may be empty.
        if (crosses && ti + 1 < tokens_.size() && tokens_[ti + 1].kind == Token::Kind::Char &&
            tokens_[ti + 1].ch == '/' && match_from(ti + 2, s, si, o))
          return true;
        // Tries the shortest run first, the empty one included: for "*.txt" on "a.txt" the rest
        // fails at 0 and matches at 1. A character that the wildcard may not take ends the search.
        for (std::size_t end = si;; ++end) {
          if (match_from(ti + 1, s, end, o)) return true;
          if (end >= s.size() || !wild_ok(end, crosses)) return false;
        }
      }
    }
  }
  return si == s.size();
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace parlowen::glob
