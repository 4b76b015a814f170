// The gzip body decoder over split and concatenated members. The first byte
// picks the mode. Members mode: the rest makes plain parts, each gzipped on
// its own and concatenated, then maybe cut short; an intact series decodes
// to the parts in order, and a series cut inside a member is refused while
// one cut at a member boundary decodes to the members before the cut. Raw
// mode: the rest is the body itself. In both, feeding the body in pieces
// split anywhere gives exactly what feeding it whole gives.
#include <fuzzer/FuzzedDataProvider.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/gzip_decoder.h"
#include "fuzz_support.h"

namespace {

// At most this much decoded text is kept; the rest is only counted.
constexpr std::size_t kKeep = 1u << 20;

struct Outcome {
  std::string text;
  std::size_t total = 0;
  bool ok = true;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

// Feeds body in pieces ending at `cuts` (ascending offsets).
Outcome Decode(std::string_view body, const std::vector<std::size_t>& cuts) {
  agent::GzipDecoder d;
  Outcome o;
  auto sink = [&](char* p, std::size_t n) {
    if (n == 0) fuzz::Fail("empty piece handed on");
    o.total += n;
    if (o.text.size() < kKeep) o.text.append(p, std::min(n, kKeep - o.text.size()));
    return true;
  };
  agent::Status st = agent::OK();
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    if (!st) break;
    st = d.Write(body.substr(at, cut - at), sink);
    at = cut;
  }
  if (st) st = d.Write(body.substr(at), sink);
  if (st) st = d.Finish();
  if (!st) {
    o.ok = false;
    o.error = st.error().message();
    if (o.error.rfind("gzip: ", 0) != 0) fuzz::Fail("error without the decoder's prefix");
  }
  return o;
}

std::string Gzip(std::string_view data, int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    fuzz::Fail("deflateInit2");
  }
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) fuzz::Fail("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::vector<std::size_t> Cuts(FuzzedDataProvider& in, std::size_t size) {
  std::vector<std::size_t> cuts;
  const int n = in.ConsumeIntegralInRange(0, 8);
  for (int i = 0; i < n && size > 0; ++i)
    cuts.push_back(in.ConsumeIntegralInRange<std::size_t>(0, size));
  std::sort(cuts.begin(), cuts.end());
  return cuts;
}

void CheckSplitAgrees(std::string_view body, const std::vector<std::size_t>& cuts,
                      const Outcome& whole) {
  if (!(Decode(body, cuts) == whole)) fuzz::Fail("split body decodes differently");
}

void Members(FuzzedDataProvider& in) {
  std::vector<std::string> parts;
  const int count = in.ConsumeIntegralInRange(1, 5);
  for (int i = 0; i < count; ++i) parts.push_back(in.ConsumeRandomLengthString(512));
  std::string body, plain;
  std::vector<std::size_t> ends;  // where each member ends in the body
  std::vector<std::size_t> plain_ends;
  for (const std::string& p : parts) {
    body += Gzip(p, in.ConsumeIntegralInRange(0, 9));
    plain += p;
    ends.push_back(body.size());
    plain_ends.push_back(plain.size());
  }
  std::size_t keep = body.size();
  if (in.ConsumeBool()) keep = in.ConsumeIntegralInRange<std::size_t>(0, body.size());
  const std::string_view sent(body.data(), keep);
  const std::vector<std::size_t> cuts = Cuts(in, keep);
  const Outcome whole = Decode(sent, {});

  const auto boundary = std::find(ends.begin(), ends.end(), keep);
  if (keep == 0 || boundary != ends.end()) {
    const std::size_t upto = keep == 0 ? 0 : plain_ends[boundary - ends.begin()];
    if (!whole.ok) fuzz::Fail("members refused");
    if (whole.text != plain.substr(0, upto)) fuzz::Fail("members decoded to other text");
  } else if (whole.ok) {
    fuzz::Fail("body cut inside a member accepted");
  } else if (plain.compare(0, whole.text.size(), whole.text) != 0) {
    fuzz::Fail("cut body handed on text that is not its start");
  }
  CheckSplitAgrees(sent, cuts, whole);
}

// Split points for a raw body, drawn from the mode byte and the size so that
// the whole of the rest stays the body.
std::vector<std::size_t> RawCuts(std::uint8_t mode, std::size_t size) {
  std::uint64_t x = (static_cast<std::uint64_t>(mode) << 32 | size) * 0x9E3779B97F4A7C15u + 1;
  std::vector<std::size_t> cuts;
  for (int i = 0, n = (mode >> 1) % 9; i < n && size > 0; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    cuts.push_back(static_cast<std::size_t>(x % (size + 1)));
  }
  std::sort(cuts.begin(), cuts.end());
  return cuts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    FuzzedDataProvider in(data + 1, size - 1);
    Members(in);
  } else {
    CheckSplitAgrees(rest, RawCuts(data[0], rest.size()), Decode(rest, {}));
  }
  return 0;
}
