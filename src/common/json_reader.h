// Strict reading of received JSON into records. Members bind to fields by
// exact name, else by name under Unicode simple case folding; unknown members
// are ignored; null and missing leave a field as it is; a wrong kind, a
// fraction or exponent for an integer, or an out-of-range number fails the
// whole read. Members are read in document order, a repeated one every time.
#pragma once

#include <boost/json/kind.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace agent::json {

// A whole document as a value, for readers that look members up by name
// (a repeated member keeps its last value).
using Value = boost::json::value;

Result<Value> Parse(std::string_view text);

// Whether Parse reads text as an object; found without building the value.
bool IsObject(std::string_view text);

// A document as written: every object member in order, repeated names
// included, so that each occurrence is read and checked.
class Node {
 public:
  struct Member;

  Node() = default;
  boost::json::kind kind() const { return kind_; }
  bool is_null() const { return kind_ == boost::json::kind::null; }
  bool is_object() const { return kind_ == boost::json::kind::object; }
  bool is_array() const { return kind_ == boost::json::kind::array; }
  bool is_string() const { return kind_ == boost::json::kind::string; }
  bool is_bool() const { return kind_ == boost::json::kind::bool_; }
  bool get_bool() const { return bool_; }
  std::int64_t get_int64() const { return int64_; }
  std::uint64_t get_uint64() const { return uint64_; }
  double get_double() const { return double_; }
  const std::string& get_string() const { return string_; }
  const std::vector<Node>& get_array() const { return items_; }
  const std::vector<Member>& get_object() const { return members_; }

 private:
  friend class TreeBuilder;
  friend class MemberPicker;
  boost::json::kind kind_ = boost::json::kind::null;
  bool bool_ = false;
  std::int64_t int64_ = 0;
  std::uint64_t uint64_ = 0;
  double double_ = 0;
  std::string string_;
  std::vector<Node> items_;
  std::vector<Member> members_;
};

struct Node::Member {
  std::string key;
  Node value;
};

// Same limits and errors as Parse.
Result<Node> ParseTree(std::string_view text);

// Readers for the field kinds. A null value leaves `out` unchanged.
Status ReadJson(const Node& v, std::string& out);
Status ReadJson(const Node& v, std::int64_t& out);
Status ReadJson(const Node& v, bool& out);

struct Field {
  std::string_view name;
  std::function<Status(const Node&)> read;
};

// Binds the members of an object to fields, in document order; the first
// failing member fails the whole object.
Status ReadObject(const Node& v, std::initializer_list<Field> fields);

Status ExpectArray(const Node& v);

// ReadObject for an object that arrives in pieces, with memory bounded however
// long the text: only the members the fields name are kept, and only their
// scalar values (strings cut after max_string bytes). For records of scalar
// fields: a wanted member whose value is an array or object reaches its
// field as an empty one of that kind. Each field reads as soon as its value
// ends, so on an error some fields may already hold what was read before it.
class ObjectStream {
 public:
  explicit ObjectStream(std::initializer_list<Field> fields, std::size_t max_string = 256);
  ~ObjectStream();
  ObjectStream(const ObjectStream&) = delete;
  ObjectStream& operator=(const ObjectStream&) = delete;

  // The next piece of the text; once the read failed, pieces are skipped.
  void Feed(std::string_view piece);
  // The outcome, after the last piece.
  Status Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

template <class T>
Status ReadJson(const Node& v, std::vector<T>& out) {
  if (v.is_null()) return OK();
  if (Status s = ExpectArray(v); !s) return s;
  std::vector<T> items;
  items.reserve(v.get_array().size());
  for (const Node& e : v.get_array()) {
    T item{};
    if (Status s = ReadJson(e, item); !s) return s;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return OK();
}

// A field reader for any type with a ReadJson overload (found by ADL for
// records of other namespaces).
template <class T>
std::function<Status(const Node&)> Into(T& target) {
  return [&target](const Node& v) -> Status { return ReadJson(v, target); };
}

// Parses text and reads it into out.
template <class T>
Status Decode(std::string_view text, T& out) {
  Result<Node> v = ParseTree(text);
  if (!v) return v.error();
  return ReadJson(*v, out);
}

}  // namespace agent::json
