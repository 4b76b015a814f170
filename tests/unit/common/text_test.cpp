#include "common/text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <string>
#include <system_error>
#include <vector>

namespace agent {
namespace {

TEST(Text, EqualFoldUsesUnicodeSimpleCaseFolding) {
  const struct {
    const char *a, *b;
    bool equal;
  } cases[] = {
      {"authorizedSSHKeys", "AUTHORIZEDsshkeys", true},
      {"keys", "\u212Aeys", true},  // Kelvin sign
      {"\u212Aeys", "Keys", true},
      {"sort", "\u017Fort", true},  // long s
      {"\u03A3", "\u03C2", true},   // capital sigma, final sigma
      {"\u01C5", "\u01C6", true},   // title-case and small dz
      {"\u1E9E", "\u00DF", true},   // capital and small sharp s
      {"\u13A0", "\uAB70", true},   // Cherokee
      {"\u00DF", "ss", false},      // full folding only
      {"\u0130", "i", false},       // dotted capital I folds to itself
      {"\u0131", "i", false},       // dotless small i as well
      {"key", "keys", false},
      {"keys", "key", false},
      {"", "", true},
      {"a\xff", "A\xfe", true},  // invalid bytes read as U+FFFD
      {"a\xff", "ab", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

TEST(Text, ListElementsAndAsciiLower) {
  struct Case {
    std::string_view list;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {" , ,\t,", {}},
      {"gzip", {"gzip"}},
      {"a, b,c", {"a", "b", "c"}},
      // Only SP and HT are blanks; what else stands in an element is kept.
      {",\t Chunked ;x , a b,\v", {"Chunked ;x", "a b", "\v"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    ForEachListElement(c.list, [&](std::string_view e) { got.emplace_back(e); });
    EXPECT_EQ(got, c.want) << c.list;
  }
  // Whatever the locale: only A to Z change.
  EXPECT_EQ(AsciiLower("HTTPS:\xC4\xB0Z@["), "https:\xC4\xB0z@[");
  EXPECT_EQ(AsciiLower('Q'), 'q');
}

TEST(Text, ErrnoTextsAreLowerCase) {
  const struct {
    int errnum;
    const char* text;
  } cases[] = {
      {ENOENT, "no such file or directory"},
      {ELOOP, "too many levels of symbolic links"},
      {EACCES, "permission denied"},
      {EADDRINUSE, "address already in use"},
      {EDOTDOT, "RFS specific error"},  // an initialism keeps its capitals
      {99999, "errno 99999"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrnoText(c.errnum), c.text) << c.errnum;

  EXPECT_EQ(ErrorCodeText(std::error_code(EAGAIN, std::system_category())),
            "resource temporarily unavailable");
  EXPECT_EQ(ErrorCodeText(std::make_error_code(std::errc::permission_denied)), "permission denied");
  EXPECT_EQ(ErrorCodeText(std::make_error_code(std::future_errc::no_state)),
            std::make_error_code(std::future_errc::no_state).message());
}

}  // namespace
}  // namespace agent
