// Strict reading of received JSON into records. Members bind to fields by
// exact name, else by name under Unicode simple case folding; unknown members
// are ignored; null and missing leave a field empty; a wrong kind, a fraction
// or exponent for an integer, or an out-of-range number fails the whole read.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace agent::json {

using Value = boost::json::value;

Result<Value> Parse(std::string_view text);

// Readers for the field kinds. A null value leaves `out` unchanged.
Status ReadJson(const Value& v, std::string& out);
Status ReadJson(const Value& v, std::int64_t& out);
Status ReadJson(const Value& v, bool& out);

struct Field {
  std::string_view name;
  std::function<Status(const Value&)> read;
};

// Binds the members of an object to fields; null leaves the target untouched.
Status ReadObject(const Value& v, std::initializer_list<Field> fields);

Status ExpectArray(const Value& v);

template <class T>
Status ReadJson(const Value& v, std::vector<T>& out) {
  if (v.is_null()) return OK();
  if (Status s = ExpectArray(v); !s) return s;
  std::vector<T> items;
  items.reserve(v.get_array().size());
  for (const Value& e : v.get_array()) {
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
std::function<Status(const Value&)> Into(T& target) {
  return [&target](const Value& v) -> Status { return ReadJson(v, target); };
}

// Parses text and reads it into out.
template <class T>
Status Decode(std::string_view text, T& out) {
  Result<Value> v = Parse(text);
  if (!v) return v.error();
  return ReadJson(*v, out);
}

}  // namespace agent::json
