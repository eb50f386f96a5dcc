#include "quorvane/hv/svg/svg.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "base/platform.h"
#include "base/stop.h"
#include "quorvane/hv/model.h"
#include "quorvane/hv/rng.h"
#include "quorvane/hv/sparse_segmented.h"

namespace quorvane::hv::svg {

namespace {

// Fresh for every rendering; the generator is seeded once per thread from the OS.
uint32_t draw_pattern_id() {
  thread_local Rng rng(RngHint::Xoshiro256pp, base::platform::os_random_u64(), base::platform::os_random_u64());
  return uint32_t(rng.next_u64() >> 32);
}

// An attribute value as XML character data: markup characters as entities, the white space
// that attribute normalisation would turn into blanks as character references, and what
// XML 1.0 cannot carry at all (the other control characters, U+FFFE and U+FFFF) as U+FFFD.
void put_escaped(std::string& s, std::string_view text) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (text.substr(i, 3) == "\xEF\xBF\xBE" || text.substr(i, 3) == "\xEF\xBF\xBF") {
      s += kReplacement;
      i += 2;
      continue;
    }
    switch (c) {
      case '&': s += "&amp;"; break;
      case '<': s += "&lt;"; break;
      case '>': s += "&gt;"; break;
      case '"': s += "&quot;"; break;
      case '\'': s += "&apos;"; break;
      case '\t': s += "&#9;"; break;
      case '\n': s += "&#10;"; break;
      case '\r': s += "&#13;"; break;
      default:
        if (uint8_t(c) < 0x20)
          s += kReplacement;
        else
          s += c;
    }
  }
}

struct Geometry {
  uint32_t h;     // b / 2
  uint32_t side;  // S = 2^(b+1) + 1
  uint32_t tile;  // T = 2^(h+1)

  explicit Geometry(Model m) {
    const uint32_t b = sparsity_bits(m);  // stops with "invalid model" for model 0
    h = b / 2;
    side = (uint32_t(1) << (b + 1)) + 1;
    tile = uint32_t(1) << (h + 1);
  }
  uint32_t x(uint32_t segment, uint32_t offset) const {
    const uint32_t mask = (uint32_t(1) << h) - 1;
    return 2 * ((segment & mask) * (uint32_t(1) << h) + (offset & mask));
  }
  uint32_t y(uint32_t segment, uint32_t offset) const {
    const uint32_t mask = (uint32_t(1) << h) - 1;
    return 2 * ((segment - (segment & mask)) + (offset >> h));
  }
};

void open_document(std::string& s, const Geometry& g, uint32_t id) {
  fmt::format_to(std::back_inserter(s),
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {0} {0}\" width=\"{0}\" height=\"{0}\">\n",
                 g.side);
  svg_defs(s, g.tile, id);
  fmt::format_to(std::back_inserter(s), "<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{0}\" fill=\"url(#grid{1})\"/>\n",
                 g.side, id);
}

// Line sizes with positions of up to six digits, for reserving a document's text at once. A
// group line is 41 bytes and two positions.
constexpr size_t kGroupLineBytes = 41 + 2 * 6;
constexpr size_t kCircleLineBytes = 52;  // without the fill
constexpr size_t kHeaderBytes = 1024;

// The hot loop of every drawing: one line per segment, written through a cursor into room
// made once (a line is at most kGroupLineBytes) and trimmed to what was written.
void write_group(std::string& s, const Geometry& g, const std::vector<uint32_t>& offsets, std::string_view colour) {
  s += "<g fill=\"";
  s += colour;
  s += "\">\n";
  const size_t start = s.size();
  s.resize(start + offsets.size() * kGroupLineBytes);
  char* p = s.data() + start;
  char* const end = s.data() + s.size();
  auto put_literal = [&p](std::string_view text) {
    std::memcpy(p, text.data(), text.size());
    p += text.size();
  };
  for (uint32_t i = 0; i < offsets.size(); ++i) {
    put_literal("<rect x=\"");
    p = std::to_chars(p, end, g.x(i, offsets[i])).ptr;
    put_literal("\" y=\"");
    p = std::to_chars(p, end, g.y(i, offsets[i])).ptr;
    put_literal("\" width=\"2\" height=\"2\"/>\n");
  }
  s.resize(size_t(p - s.data()));
  s += "</g>\n";
}

// One circle per segment where two or more values agree, at the offset with the highest count
// (the earliest value's on a tie), filled by that count's palette entry.
void write_agreement(std::string& s, const Geometry& g, const std::vector<std::vector<uint32_t>>& offsets,
                     std::span<const std::string_view> palette) {
  const size_t n = offsets.size();
  const size_t segments = offsets[0].size();
  for (uint32_t i = 0; i < segments; ++i) {
    size_t best_count = 0;
    uint32_t best = 0;
    for (size_t a = 0; a < n; ++a) {
      const uint32_t e = offsets[a][i];
      size_t count = 0;
      for (size_t k = 0; k < n; ++k) count += offsets[k][i] == e;
      if (count > best_count) {
        best_count = count;
        best = e;
      }
    }
    if (best_count < 2) continue;
    fmt::format_to(std::back_inserter(s), "<circle cx=\"{}\" cy=\"{}\" r=\"2\" fill=\"{}\"/>\n", g.x(i, best), g.y(i, best),
                   palette[std::min(palette.size() - 1, best_count - 2)]);
  }
}

}  // namespace

void svg_defs(std::string& s, uint32_t tile, uint32_t id) {
  fmt::format_to(std::back_inserter(s),
                 "<defs>\n"
                 "<pattern id=\"sg{id}\" width=\"2\" height=\"2\" patternUnits=\"userSpaceOnUse\">\n"
                 "<path d=\"M 2 0 L 0 0 0 2\" stroke=\"grey\" stroke-width=\"0.5\" fill=\"none\"/>\n"
                 "</pattern>\n"
                 "<pattern id=\"grid{id}\" width=\"{t}\" height=\"{t}\" patternUnits=\"userSpaceOnUse\">\n"
                 "<rect width=\"{t}\" height=\"{t}\" fill=\"url(#sg{id})\"/>\n"
                 "<path d=\"M {t} 0 L 0 0 0 {t}\" stroke=\"grey\" stroke-width=\"1\" fill=\"none\"/>\n"
                 "</pattern>\n"
                 "</defs>\n",
                 fmt::arg("id", id), fmt::arg("t", tile));
}

void svg_vector_group(std::string& sink, const HyperBinary& value, std::string_view colour) {
  const Geometry g(value.model());
  write_group(sink, g, value.core().offsets(), colour);
}

std::string render_svg(const HyperBinary& value) {
  const uint32_t id = draw_pattern_id();
  const Geometry g(value.model());
  std::string s;
  s.reserve(kHeaderBytes + cardinality(value.model()) * kGroupLineBytes);
  open_document(s, g, id);
  svg_vector_group(s, value, kVectorColours[0]);
  s += "</svg>\n";
  return s;
}

Result<std::string> render_svg_overlap(std::span<const HyperBinary* const> values,
                                       std::optional<std::span<const std::string>> palette) {
  QV_CHECK(!values.empty(), "need at least one vector");
  if (palette && palette->empty())
    return base::err(HvError::invalid_argument("palette is empty: give at least one colour"));
  const Model model = values[0]->model();
  for (const HyperBinary* v : values) QV_CHECK_EQ(v->model(), model, "model mismatch");

  // The fills, escaped once.
  std::vector<std::string> escaped;
  std::vector<std::string_view> fills(kDefaultPalette.begin(), kDefaultPalette.end());
  if (palette) {
    escaped.resize(palette->size());
    for (size_t i = 0; i < palette->size(); ++i) put_escaped(escaped[i], (*palette)[i]);
    fills.assign(escaped.begin(), escaped.end());
  }

  const uint32_t id = draw_pattern_id();
  const Geometry g(model);
  std::vector<std::vector<uint32_t>> offsets;
  offsets.reserve(values.size());
  for (const HyperBinary* v : values) offsets.push_back(v->core().offsets());

  std::string s;
  size_t fill_bytes = 0;
  for (std::string_view f : fills) fill_bytes = std::max(fill_bytes, f.size());
  s.reserve(kHeaderBytes + cardinality(model) * (values.size() * kGroupLineBytes +
                                                 (values.size() >= 2 ? kCircleLineBytes + fill_bytes : 0)));
  open_document(s, g, id);
  for (size_t k = 0; k < values.size(); ++k) write_group(s, g, offsets[k], kVectorColours[k % kVectorColours.size()]);
  if (values.size() >= 2) write_agreement(s, g, offsets, fills);
  s += "</svg>\n";
  return s;
}

}  // namespace quorvane::hv::svg
