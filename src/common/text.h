// Text forms shared by the log and error messages: quoting with backslash
// escapes, the log's needs-quoting rule, and UTF-8 helpers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

namespace agent {

// Double-quoted with escapes: \a\b\f\n\r\t\v, \" and \\, \xHH for other
// control bytes, DEL and invalid UTF-8, \uHHHH or \UHHHHHHHH for other
// non-printable characters; printable characters stay as they are.
void AppendQuoted(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

// True when a log text must be quoted: empty, a blank, "=", a double quote,
// a control character, or a non-ASCII space, non-printable character,
// invalid UTF-8 or U+FFFD.
bool NeedsQuoting(std::string_view s);

// Appends s bare, or quoted when NeedsQuoting.
void AppendLogText(std::string& out, std::string_view s);

// Removes ASCII white space (and other Unicode white space) at both ends.
std::string_view TrimSpace(std::string_view s);

// ASCII lower case, as protocol names and tokens compare whatever the locale.
inline char AsciiLower(char ch) {
  return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
}
std::string AsciiLower(std::string_view s);

// Calls `each` with every element of a comma-separated field value, in
// order, the blanks (SP, HT) around it removed; empty elements ("a,,b", a
// leading or trailing comma) count for nothing and are skipped. Elements are
// passed as they stand, tokens or not: a caller decides what a stray
// character means.
template <class F>
void ForEachListElement(std::string_view list, F&& each) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) each(item);
  }
}

// The backslash escape that JSON strings and quoted texts share for c
// (\" \\ \b \f \n \r \t), or nullptr.
const char* ShortEscape(long c);

// Decodes one UTF-8 sequence at s[i]: returns the code point and sets width;
// an invalid or truncated sequence gives -1 with width 1.
long DecodeRune(std::string_view s, std::size_t i, std::size_t& width);

// True when a and b are equal under Unicode simple case folding (the Kelvin
// sign matches "k" and "K"; "ß" does not match "ss"). Invalid UTF-8 bytes
// compare as U+FFFD.
bool EqualFold(std::string_view a, std::string_view b);

// A system text as the middle of a sentence: its first letter lowered unless
// its first word is an initialism ("Killed" gives "killed"; "CPU time limit
// exceeded", "I/O possible" and "RFS specific error" stay as they are).
std::string LowerInitial(std::string text);

// The system's text for an errno value in lower case, as in every error of
// the agent ("no such file or directory"); "errno N" for an unknown value.
std::string ErrnoText(int errnum);

// ErrnoText for system and generic error codes (Boost's convert to these);
// the category's own message for any other.
std::string ErrorCodeText(const std::error_code& ec);

}  // namespace agent
