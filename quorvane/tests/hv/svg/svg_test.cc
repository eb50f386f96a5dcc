/*
 * Checks the SVG drawings of vectors by building the expected document separately and comparing
 * whole strings. header() writes the frame and the two grid patterns, group() the squares of one
 * vector through cell(), and circle() an agreement mark; the tests join them in document order.
 * Renderings differ in their pattern id, so without_id() must turn it into "ID" before two
 * documents are compared. overlap() does this for drawings of several vectors and turns an error
 * result into text, so success and failure are both compared as plain strings.
 */
#include "quorvane/hv/svg/svg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/testing/stop_testing.h"
#include "quorvane/hv/hyper_binary_kind.h"
#include "quorvane/hv/sparkle.h"
#include "quorvane/hv/sparse_segmented.h"

namespace quorvane::hv::svg {
namespace hv_svg_svg_test {

// The document with its pattern id (checked to be decimal digits) replaced by "ID".
std::string without_id(const std::string& doc) {
  // The sg pattern is where the id is read from: the text between the prefix and the closing
  // quote. A document without it, or with an id that is not decimal, gives a short marker text,
  // which cannot equal a document that starts with header().
  const std::string marker = "<pattern id=\"sg";
  const size_t at = doc.find(marker);
  if (at == std::string::npos) return "<no pattern id>";
  const size_t start = at + marker.size();
  const size_t end = doc.find('"', start);
  const std::string id = doc.substr(start, end - start);
  if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) return "<bad pattern id " + id + ">";
  std::string out = doc;
  // The id is replaced only together with its prefix and closing delimiter, so a width or
  // coordinate with the same digits stays as it is. For id 12, "#sg12)" becomes "#sgID)" while
  // width="12" is left alone. Both patterns must carry the same number, or the grid's own number
  // would stay in the text.
  for (const std::string& from : {"#sg" + id + ")", "\"sg" + id + "\"", "#grid" + id + ")", "\"grid" + id + "\""}) {
    const std::string to = from.substr(0, from.find(id)) + "ID" + from.substr(from.find(id) + id.size());
    for (size_t p = out.find(from); p != std::string::npos; p = out.find(from, p + to.size())) out.replace(p, from.size(), to);
  }
  return out;
}

// The expected document, written out from the layout rules with the id "ID".
std::string header(uint32_t side, uint32_t tile) {
  // With n = 2^h, a tile is 2n wide and the side holds n tiles plus 1 for the closing grid line: h
  // = 4 gives a tile of 32 and a side of 16 * 32 + 1 = 513.
  return fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {0} {0}\" width=\"{0}\" height=\"{0}\">\n"
      "<defs>\n"
      "<pattern id=\"sgID\" width=\"2\" height=\"2\" patternUnits=\"userSpaceOnUse\">\n"
      "<path d=\"M 2 0 L 0 0 0 2\" stroke=\"grey\" stroke-width=\"0.5\" fill=\"none\"/>\n"
      "</pattern>\n"
      "<pattern id=\"gridID\" width=\"{1}\" height=\"{1}\" patternUnits=\"userSpaceOnUse\">\n"
      "<rect width=\"{1}\" height=\"{1}\" fill=\"url(#sgID)\"/>\n"
      "<path d=\"M {1} 0 L 0 0 0 {1}\" stroke=\"grey\" stroke-width=\"1\" fill=\"none\"/>\n"
      "</pattern>\n"
      "</defs>\n"
      "<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{0}\" fill=\"url(#gridID)\"/>\n",
      side, tile);
}

// Segment i at offset e of a model with half-parameter h, computed by division rather than masks.
std::pair<uint32_t, uint32_t> cell(uint32_t h, uint32_t i, uint32_t e) {
  // The segment picks the tile and the offset picks the cell inside it, both counted row by row.
  // For h = 4, segment 17 and offset 53: tile column 1, row 1, inner column 53 % 16 = 5, inner row
  // 3, so x = 2 * (16 + 5) = 42 and y = 2 * (16 + 3) = 38.
  const uint32_t n = 1u << h;
  return {2 * ((i % n) * n + e % n), 2 * ((i / n) * n + e / n)};
}

std::string group(uint32_t h, const std::vector<uint32_t>& offsets, const char* colour) {
  std::string s = fmt::format("<g fill=\"{}\">\n", colour);
  for (uint32_t i = 0; i < offsets.size(); ++i) {
    auto [x, y] = cell(h, i, offsets[i]);
    s += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"2\" height=\"2\"/>\n", x, y);
  }
  return s + "</g>\n";
}

// The steps used by the tests are odd, so modulo a power of two no two segments of a vector share
// an offset, and a mixed-up segment shows in the drawing. With step 37 on 8 bits the offsets run
// 7, 44, 81, and segment 7 wraps from 266 to 10.
std::vector<uint32_t> counting_offsets(Model m, uint32_t step) {
  std::vector<uint32_t> o(cardinality(m));
  for (uint32_t i = 0; i < o.size(); ++i) o[i] = (i * step + 7) & segment_mask(m);
  return o;
}

TEST(RenderSvg, WholeDocumentOfAModelOneVector) {
  const std::vector<uint32_t> offsets = counting_offsets(Model::MODEL_64K_8BIT, 37);
  const SparseSegmented v = SparseSegmented::from_offsets(Model::MODEL_64K_8BIT, offsets);
  EXPECT_EQ(without_id(render_svg(v)), header(513, 32) + group(4, offsets, "red") + "</svg>\n");
}

TEST(RenderSvg, GeometryOfEveryModel) {
  struct Case {
    Model m;
    uint32_t side, tile;
  };
  const Case cases[] = {{Model::MODEL_64K_8BIT, 513, 32},
                        {Model::MODEL_1M_10BIT, 2049, 64},
                        {Model::MODEL_16M_12BIT, 8193, 128},
                        {Model::MODEL_256M_14BIT, 32769, 256},
                        {Model::MODEL_4G_16BIT, 131073, 512}};
  for (const Case& c : cases) {
    const std::vector<uint32_t> offsets = counting_offsets(c.m, 40503);
    const std::string doc = without_id(render_svg(SparseSegmented::from_offsets(c.m, offsets)));
    const uint32_t h = sparsity_bits(c.m) / 2;
    EXPECT_EQ(doc, header(c.side, c.tile) + group(h, offsets, "red") + "</svg>\n") << int(c.m);
  }
}

TEST(RenderSvg, KnownPositions) {
  // The identity puts every square at the top-left cell of its tile.
  const std::string identity = render_svg(SparseSegmented::identity(Model::MODEL_1M_10BIT));
  EXPECT_NE(identity.find("<rect x=\"0\" y=\"0\" width=\"2\" height=\"2\"/>\n"), std::string::npos);
  EXPECT_NE(identity.find("<rect x=\"64\" y=\"0\" width=\"2\" height=\"2\"/>\n"), std::string::npos);  // segment 1
  EXPECT_NE(identity.find("<rect x=\"1984\" y=\"0\" width=\"2\" height=\"2\"/>\n"), std::string::npos);  // segment 31
  EXPECT_NE(identity.find("<rect x=\"0\" y=\"64\" width=\"2\" height=\"2\"/>\n"), std::string::npos);  // segment 32
  EXPECT_NE(identity.find("<rect x=\"1984\" y=\"1984\" width=\"2\" height=\"2\"/>\n"), std::string::npos);

  // Segment 17 of model 1 at offset 0x35: tile column 1, row 1, inside column 5, row 3.
  std::vector<uint32_t> offsets(256, 0);
  offsets[17] = 0x35;
  const std::string doc = render_svg(SparseSegmented::from_offsets(Model::MODEL_64K_8BIT, offsets));
  EXPECT_NE(doc.find("<rect x=\"42\" y=\"38\" width=\"2\" height=\"2\"/>\n"), std::string::npos);
}

TEST(RenderSvg, LazyValuesAreComputed) {
  // Nothing has asked this Sparkle for its content before the drawing, so render_svg() has to
  // compute it. core() is called only afterwards, for the expected text.
  const HyperBinaryKind s(Sparkle::from_word(Model::MODEL_64K_8BIT, Domain::from_name("d"), "w"));
  const std::string doc = without_id(render_svg(s));
  EXPECT_EQ(doc, header(513, 32) + group(4, s.core().offsets(), "red") + "</svg>\n");
}

TEST(RenderSvg, EveryRenderingDrawsAFreshId) {
  const SparseSegmented v = SparseSegmented::identity(Model::MODEL_64K_8BIT);
  const std::string a = render_svg(v), b = render_svg(v);
  EXPECT_NE(a, b);
  EXPECT_EQ(without_id(a), without_id(b));
}

TEST(RenderSvg, ModelZeroStops) {
  std::string sink;
  EXPECT_EQ(stop_message([&] { svg_vector_group(sink, SparseSegmented::identity(Model::MODEL_UNKNOWN), "red"); }),
            "invalid model");
}

std::string overlap(std::vector<SparseSegmented> values, std::optional<std::vector<std::string>> palette = {}) {
  std::vector<const HyperBinary*> ptrs;
  for (const SparseSegmented& v : values) ptrs.push_back(&v);
  // The palette stays an empty optional when the caller gives none, which selects the built-in
  // greys. An empty list is a different input: it is passed on and refused.
  std::optional<std::span<const std::string>> pal;
  if (palette) pal = *palette;
  Result<std::string> doc = render_svg_overlap(ptrs, pal);
  if (!doc.ok()) return doc.error().to_string();
  return without_id(*doc);
}

// The circle lines of a document, in order.
std::vector<std::string> circles(const std::string& doc) {
  std::vector<std::string> out;
  for (size_t p = doc.find("<circle"); p != std::string::npos; p = doc.find("<circle", p + 1))
    out.push_back(doc.substr(p, doc.find('\n', p) - p));
  return out;
}

std::string circle(uint32_t x, uint32_t y, const char* fill) {
  return fmt::format("<circle cx=\"{}\" cy=\"{}\" r=\"2\" fill=\"{}\"/>", x, y, fill);
}

// Segments not listed hold offset 0, so values made here agree on the whole tail. Tests that count
// circles have to include those segments.
SparseSegmented model1(std::vector<uint32_t> offsets) {
  offsets.resize(256, 0);
  return SparseSegmented::from_offsets(Model::MODEL_64K_8BIT, offsets);
}

TEST(RenderSvgOverlap, OneValueIsTheSingleDrawing) {
  const SparseSegmented v = model1({5, 6, 7});
  EXPECT_EQ(overlap({v}), without_id(render_svg(v)));
}

TEST(RenderSvgOverlap, EqualValuesAgreeEverywhere) {
  const std::vector<uint32_t> offsets = counting_offsets(Model::MODEL_64K_8BIT, 3);
  const SparseSegmented v = SparseSegmented::from_offsets(Model::MODEL_64K_8BIT, offsets);
  std::string want = header(513, 32) + group(4, offsets, "red") + group(4, offsets, "blue");
  // The circles follow the last group, in segment order, centred on the top-left corner of the
  // shared square. Two agreeing values give the first grey.
  for (uint32_t i = 0; i < 256; ++i) {
    auto [x, y] = cell(4, i, offsets[i]);
    want += circle(x, y, "#aaa") + "\n";
  }
  EXPECT_EQ(overlap({v, v}), want + "</svg>\n");
}

TEST(RenderSvgOverlap, CountsAndWinners) {
  // Segment 0: b and c agree, a does not. Segment 1: all three agree. Segment 2: nobody agrees.
  const SparseSegmented a = model1({1, 9, 1}), b = model1({2, 9, 2}), c = model1({2, 9, 3});
  // In segment 0 the offset 2 is held twice, so its circle sits at (4, 0) in the first grey. In
  // segment 1 the offset 9 is held three times: (50, 0) in the second grey. Segment 2 has no pair
  // and adds no circle, so the next one belongs to segment 3.
  const std::vector<std::string> got = circles(overlap({a, b, c}));
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0], circle(cell(4, 0, 2).first, cell(4, 0, 2).second, "#aaa"));
  EXPECT_EQ(got[1], circle(cell(4, 1, 9).first, cell(4, 1, 9).second, "#888"));
  // Segments 3 and on hold offset 0 in all three: count 3 each.
  EXPECT_EQ(got.size(), 2u + 253u);

  // a and b share one offset, c and d another: the tie goes to a's offset.
  const SparseSegmented p = model1({4}), q = model1({4}), r = model1({8}), s = model1({8});
  EXPECT_EQ(circles(overlap({p, q, r, s}))[0], circle(cell(4, 0, 4).first, cell(4, 0, 4).second, "#aaa"));
  EXPECT_EQ(circles(overlap({r, p, q, s}))[0], circle(cell(4, 0, 8).first, cell(4, 0, 8).second, "#aaa"));
  // A later, strictly larger group wins over an earlier pair.
  EXPECT_EQ(circles(overlap({p, q, r, s, r}))[0], circle(cell(4, 0, 8).first, cell(4, 0, 8).second, "#888"));
}

TEST(RenderSvgOverlap, NineValuesCycleColoursAndSaturateThePalette) {
  const SparseSegmented v = model1({});
  const std::string doc = overlap(std::vector<SparseSegmented>(9, v));
  const char* colours[] = {"red", "blue", "green", "orange", "purple", "cyan", "magenta", "brown", "red"};
  size_t at = 0;
  // Searching from behind the previous match checks the order as well as the presence. Eight
  // colours exist, so the ninth group has to be a second "red" after "brown".
  for (const char* c : colours) {
    at = doc.find(fmt::format("<g fill=\"{}\">\n", c), at);
    ASSERT_NE(at, std::string::npos) << c;
    ++at;
  }
  const std::vector<std::string> got = circles(doc);
  ASSERT_EQ(got.size(), 256u);
  EXPECT_EQ(got[0], circle(0, 0, "#000"));  // count 9
  std::vector<SparseSegmented> eight(8, v);
  EXPECT_EQ(circles(overlap(eight))[0], circle(0, 0, "#000"));  // count 8: the last entry
  std::vector<SparseSegmented> seven(7, v);
  EXPECT_EQ(circles(overlap(seven))[0], circle(0, 0, "#222"));
}

TEST(RenderSvgOverlap, Palettes) {
  const SparseSegmented v = model1({});
  // The entry used is count - 2, held at the last one. Three equal values ask for entry 1: "b" of
  // three colours, but "gold" when that is the single entry.
  EXPECT_EQ(circles(overlap({v, v, v}, std::vector<std::string>{"gold"}))[0], circle(0, 0, "gold"));
  EXPECT_EQ(circles(overlap({v, v, v}, std::vector<std::string>{"a", "b", "c"}))[0], circle(0, 0, "b"));
  EXPECT_EQ(circles(overlap({v, v}, std::vector<std::string>{"\"/><script x='&'>\n"}))[0],
            circle(0, 0, "&quot;/&gt;&lt;script x=&apos;&amp;&apos;&gt;&#10;"));
  EXPECT_EQ(overlap({v, v}, std::vector<std::string>{}),
            "InvalidArgument: palette is empty: give at least one colour");
  EXPECT_EQ(overlap({v}, std::vector<std::string>{}), "InvalidArgument: palette is empty: give at least one colour");
}

TEST(RenderSvgOverlap, Stops) {
  // An empty list and mixed models stop the program's normal flow, while a bad palette comes back
  // as an error result.
  EXPECT_EQ(stop_message([] { (void)render_svg_overlap({}); }), "need at least one vector");
  const SparseSegmented a = SparseSegmented::identity(Model::MODEL_64K_8BIT);
  const SparseSegmented b = SparseSegmented::identity(Model::MODEL_1M_10BIT);
  std::vector<const HyperBinary*> mixed = {&a, &b};
  EXPECT_EQ(stop_message([&] { (void)render_svg_overlap(mixed); }), "model mismatch");
}

}  // namespace hv_svg_svg_test
}  // namespace quorvane::hv::svg
