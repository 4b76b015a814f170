/*
 * Turns a request body into name/value pairs in the order received, duplicates included.
 * Classifying the Content-Type and reading the body are separate steps: no reader checks the
 * format itself. Both form readers cut the body up through string views that borrow from it, while
 * XML goes through expat, whose callbacks fill a state struct on the reader's stack. The pairs
 * returned are copies, so they don't depend on the body staying alive.
 */
#include "http/http_body.h"

#include <expat.h>

#include <boost/beast/core/string.hpp>
#include <memory>

#include "http/detail/text.h"

namespace agent::http {

namespace {

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Gives -1 for a character that is no hex digit, so the sign must be tested before two digits are
// combined.
int hexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Works in one pass, so decoded text is not decoded again: "%2541" becomes "%41". An escape cut
// short or with a non-hex digit, such as "%4" or "%zz", is copied as plain characters.
std::string unescapeForm(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if (ch == '+') {
      out.push_back(' ');
    } else if (ch == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, which is "/".
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// The value of parameter name in a header value such as
// `form-data; name="cols"`; quoted values lose their quotes and escapes.
// found is false when the parameter is absent.
std::string headerParam(std::string_view value, std::string_view name, bool& found) {
  // An empty result alone can't tell an absent parameter from name="", hence the flag, which is
  // reset on each call.
  found = false;
  std::size_t semi = value.find(';');
  while (semi != std::string_view::npos) {
    std::string_view rest = value.substr(semi + 1);
    std::size_t eq = rest.find('=');
    std::size_t next_semi = rest.find(';');
    // A segment with no "=" before its ";" is no parameter: in "form-data; x; name=a" the "x" is
    // stepped over.
    if (eq == std::string_view::npos || (next_semi != std::string_view::npos && next_semi < eq)) {
      semi = next_semi == std::string_view::npos ? next_semi : semi + 1 + next_semi;
      continue;
    }
    std::string_view key = trimBlanks(rest.substr(0, eq));
    std::string_view after = rest.substr(eq + 1);
    while (!after.empty() && (after.front() == ' ' || after.front() == '\t'))
      after.remove_prefix(1);
    std::string val;
    std::size_t consumed = 0;
    if (!after.empty() && after.front() == '"') {
      std::size_t i = 1;
      for (; i < after.size() && after[i] != '"'; ++i) {
        // A backslash is dropped and the character after it taken literally, so an escaped quote
        // doesn't end the value.
        if (after[i] == '\\' && i + 1 < after.size()) ++i;
        val.push_back(after[i]);
      }
      // Includes the closing quote when there is one; an unterminated value runs to the end of the
      // header.
      consumed = i < after.size() ? i + 1 : i;
    } else {
      std::size_t end = after.find(';');
      val = std::string(trimBlanks(after.substr(0, end)));
      consumed = end == std::string_view::npos ? after.size() : end;
    }
    if (boost::beast::iequals(key, name)) {
      found = true;
      return val;
    }
    // The view still points into value, so the pointer difference is its offset there. Searching
    // from behind the consumed text keeps a ";" inside quotes from starting a new parameter.
    std::size_t offset = static_cast<std::size_t>(after.data() - value.data()) + consumed;
    semi = value.find(';', offset);
  }
  return {};
}

}  // namespace

BodyFormat ClassifyContentType(std::string_view content_type) {
  std::string ct;
  for (char ch : content_type.substr(0, content_type.find(';'))) ct.push_back(AsciiLower(ch));
  ct = std::string(trimBlanks(ct));
  std::size_t slash = ct.find('/');
  std::size_t plus = ct.rfind('+');
  // "application/atom+xml" becomes "application/xml" and so counts as XML. A "+" before the slash
  // is left alone.
  if (slash != std::string::npos && plus != std::string::npos && plus > slash) {
    ct = ct.substr(0, slash + 1) + ct.substr(plus + 1);
  }
  std::string_view t = ct;
  if (t.size() >= 4 && t.substr(t.size() - 4) == "json") return BodyFormat::kJSON;
  if (t == "application/x-www-form-urlencoded") return BodyFormat::kForm;
  if (t == "multipart/form-data") return BodyFormat::kMultipart;
  if (t == "text/xml" || t == "application/xml") return BodyFormat::kXML;
  return BodyFormat::kUnsupported;
}

// Pairs are split before they are decoded, so an escaped "&" or "=" stays part of its name or
// value. "a=1&&b" gives ("a", "1") and ("b", ""); the empty pair is dropped.
Fields ParseURLEncoded(std::string_view body) {
  Fields out;
  while (!body.empty()) {
    std::size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
    if (pair.empty()) continue;
    // The first "=" separates, so "a=b=c" is "a" with the value "b=c".
    std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(unescapeForm(pair), std::string());
    } else {
      out.emplace_back(unescapeForm(pair.substr(0, eq)), unescapeForm(pair.substr(eq + 1)));
    }
  }
  return out;
}

Result<Fields> ParseMultipart(std::string_view content_type, std::string_view body) {
  bool found = false;
  const std::string boundary = headerParam(content_type, "boundary", found);
  // An absent boundary and an empty one end here alike; an empty one would make every line
  // starting with "--" a candidate delimiter.
  if (boundary.empty()) return Error("multipart: no boundary");
  const std::string delim = "--" + boundary;

  // A delimiter line: the delimiter at a line start, then "--" (the last one)
  // or optional blanks and CRLF. Returns the offset just past the delimiter.
  auto endsDelimiter = [&](std::size_t end) {
    // Guards against a boundary that is a prefix of other text: with the boundary "ab", a line
    // "--abc" is content, because "c" is not blank.
    std::string_view rest = body.substr(end);
    if (rest.substr(0, 2) == "--") return true;
    std::size_t eol = rest.find("\r\n");
    return eol != std::string_view::npos && trimBlanks(rest.substr(0, eol)).empty();
  };
  auto delimiterAt = [&](std::size_t from) -> std::size_t {
    // A delimiter at the very start of the body has no CRLF before it, so the search below would
    // miss it.
    if (from == 0 && body.substr(0, delim.size()) == delim && endsDelimiter(delim.size())) {
      return delim.size();
    }
    for (;;) {
      // Text before the first delimiter is skipped, since the search accepts a match at any
      // offset.
      std::size_t at = body.find("\r\n" + delim, from);
      if (at == std::string_view::npos) return at;
      std::size_t end = at + 2 + delim.size();
      if (endsDelimiter(end)) return end;
      from = at + 2;
    }
  };

  Fields out;
  std::size_t pos = delimiterAt(0);
  if (pos == std::string_view::npos) return Error("multipart: no delimiter");
  for (;;) {
    // pos stands just past a delimiter, so "--" here marks the last one; what follows it is
    // ignored.
    if (body.substr(pos, 2) == "--") return out;
    std::size_t eol = body.find("\r\n", pos);
    if (eol == std::string_view::npos) return Error("multipart: truncated part");
    std::size_t head = eol + 2;
    std::size_t content;
    std::string_view headers;
    if (body.substr(head, 2) == "\r\n") {
      content = head + 2;
    } else {
      std::size_t blank = body.find("\r\n\r\n", head);
      if (blank == std::string_view::npos) return Error("multipart: truncated part headers");
      // Keeps the CRLF of the last header line, so that each line ends the same way for the loop
      // below.
      headers = body.substr(head, blank + 2 - head);
      content = blank + 4;
    }
    std::size_t next = delimiterAt(content);
    if (next == std::string_view::npos) return Error("multipart: unexpected end of body");
    // Steps back over the delimiter and its CRLF, which is not part of the value. With the
    // boundary "X" and "42" at offset 50, next is 57 and the content ends at 57 - 3 - 2 = 52.
    std::size_t content_end = next - delim.size() - 2;
    if (content_end < content) return Error("multipart: malformed part");

    std::string name, disposition_type;
    bool is_file = false;
    while (!headers.empty()) {
      std::size_t e = headers.find("\r\n");
      std::string_view line = headers.substr(0, e);
      headers = e == std::string_view::npos ? std::string_view{} : headers.substr(e + 2);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return Error("multipart: malformed part header");
      if (!boost::beast::iequals(trimBlanks(line.substr(0, colon)), "content-disposition"))
        continue;
      std::string_view value = trimBlanks(line.substr(colon + 1));
      disposition_type = std::string(trimBlanks(value.substr(0, value.find(';'))));
      bool has_name = false;
      name = headerParam(value, "name", has_name);
      // Just the presence of a filename matters, so an empty one marks a file too.
      headerParam(value, "filename", is_file);
    }
    // Parts of another disposition, without a name or with a file are left out without an error.
    if (boost::beast::iequals(disposition_type, "form-data") && !name.empty() && !is_file) {
      out.emplace_back(std::move(name), std::string(body.substr(content, content_end - content)));
    }
    // The delimiter that ended this part also opens the next one.
    pos = next;
  }
}

namespace {

// Reaches the callbacks through expat's user data pointer. depth is 1 inside the root and 2 inside
// its direct children; parser is a borrowed handle for stopping the parse; refused tells a refusal
// from a syntax error.
struct XMLState {
  XML_Parser parser = nullptr;
  int depth = 0;
  Fields fields;
  bool refused = false;
};

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char**) {
  auto* st = static_cast<XMLState*>(data);
  // The pair is added at the start tag, so an element without text still yields an empty value.
  if (++st->depth == 2) st->fields.emplace_back(name, std::string());
}

void XMLCALL onEnd(void* data, const XML_Char*) { --static_cast<XMLState*>(data)->depth; }

void XMLCALL onText(void* data, const XML_Char* s, int len) {
  auto* st = static_cast<XMLState*>(data);
  // expat may deliver one run of text in several calls, hence the append. Deeper elements add no
  // pair, so back() is still the open child: <r><a>x<b>y</b>z</a></r> gives "xz" for "a".
  if (st->depth == 2) st->fields.back().second.append(s, static_cast<std::size_t>(len));
}

// A declared entity could expand without bound (or name an outside file):
// the document is refused at its first declaration, before any use.
void XMLCALL onEntityDecl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                          const XML_Char*, const XML_Char*, const XML_Char*) {
  auto* st = static_cast<XMLState*>(data);
  st->refused = true;
  // XML_FALSE makes the stop final, so XML_Parse returns an error instead of a suspended state.
  XML_StopParser(st->parser, XML_FALSE);
}

// References to entities that are neither predefined nor declared are
// skipped by the parser when the DTD is external; they are refused as well.
void XMLCALL onSkippedEntity(void* data, const XML_Char*, int) {
  auto* st = static_cast<XMLState*>(data);
  st->refused = true;
  XML_StopParser(st->parser, XML_FALSE);
}

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

}  // namespace

Result<Fields> ParseXMLRootChildren(std::string_view body) {
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree> parser(XML_ParserCreate(nullptr));
  if (!parser) return Error("xml: out of memory");
  // Must outlive the XML_Parse call, during which the callbacks write to it.
  XMLState st;
  st.parser = parser.get();
  XML_SetUserData(parser.get(), &st);
  XML_SetElementHandler(parser.get(), onStart, onEnd);
  XML_SetCharacterDataHandler(parser.get(), onText);
  XML_SetEntityDeclHandler(parser.get(), onEntityDecl);
  XML_SetSkippedEntityHandler(parser.get(), onSkippedEntity);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  // XML_Parse takes the length as an int, so a larger size would not survive the cast below.
  if (body.size() > static_cast<std::size_t>(INT32_MAX)) return Error("xml: document too large");
  // XML_TRUE says that this is the whole document, which makes an empty body or an unclosed root
  // an error.
  if (XML_Parse(parser.get(), body.data(), static_cast<int>(body.size()), XML_TRUE) !=
      XML_STATUS_OK) {
    // Tested first, because expat's own code would just say that parsing was aborted.
    if (st.refused) return Error("xml: entity declarations are not accepted");
    return Error(std::string("xml: ") + XML_ErrorString(XML_GetErrorCode(parser.get())));
  }
  return std::move(st.fields);
}

}  // namespace agent::http
