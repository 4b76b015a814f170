// The one JSON writer for everything the agent sends: compact, members in the
// order written, HTML-safe escapes, shortest round-trip numbers.
#pragma once

#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace agent::json {

// Appends s as a JSON string literal: invalid UTF-8 becomes \ufffd; < > & and
// U+2028/U+2029 are escaped; control characters use short forms or \u00XX.
void AppendString(std::string& out, std::string_view s);

// Appends a float in its shortest round-trip form; exponent form only below
// 1e-6 or from 1e21. Fails (appending nothing) for NaN and infinities.
Status AppendDouble(std::string& out, double v);

class Writer {
 public:
  // Room for a usual reply from the start, which then grows no further.
  Writer() { out_.reserve(256); }

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& int64(std::int64_t v);
  Writer& uint64(std::uint64_t v);
  Writer& boolean(bool v);
  Writer& null();
  // Already-encoded JSON, placed as one value.
  Writer& raw(std::string_view encoded);
  // A failed number leaves the writer failed: status() reports the first error.
  Writer& number(double v);
  Writer& string_list(const std::vector<std::string>& list);

  const Status& status() const { return status_; }
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  // One flag per open container: true once it holds an element. Documents
  // rarely nest deeper than this, so they allocate nothing here.
  boost::container::small_vector<bool, 16> has_element_;
  bool after_key_ = false;
  Status status_;
};

}  // namespace agent::json
