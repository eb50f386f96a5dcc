// SVG drawings of hypervectors: the bit square of a model as a grid of tiles, one tile per
// segment, with each segment's ON bit as a small filled square in its tile.
//
// A model with parameter b, h = b / 2, is drawn on a side of S = 2^(b+1) + 1 units with tiles
// of T = 2^(h+1) units; the ON bit of segment i at offset e is the 2 x 2 cell at
//   x = 2 * ((i mod 2^h) * 2^h + (e mod 2^h)),  y = 2 * ((i - i mod 2^h) + (e div 2^h)).
// A document is one element per line, no indentation, every line ended by a line feed, the
// attributes in a fixed order. Every rendering draws a fresh pattern id (a 32-bit number from
// a per-thread generator that the operating system seeds), so two renderings of one value
// differ only in that id.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quorvane/hv/error.h"
#include "quorvane/hv/hyper_binary.h"

namespace quorvane::hv::svg {

// The colour of the k-th vector of an overlap is entry k mod 8; render_svg uses the first.
inline constexpr std::array<std::string_view, 8> kVectorColours = {"red",    "blue",    "green",   "orange",
                                                                   "purple", "cyan",    "magenta", "brown"};
// Fill of an agreement circle of count c: entry min(size - 1, c - 2).
inline constexpr std::array<std::string_view, 7> kDefaultPalette = {"#aaa", "#888", "#666", "#444",
                                                                    "#333", "#222", "#000"};

// The document of one value drawn in red: the root element, the pattern definitions, the
// background grid, the value's group. Computes the value's content.
// Stops: "invalid model" for model 0.
std::string render_svg(const HyperBinary& value);

// The document of several values: the geometry of the first value's model, each value's group
// in order in colour k mod 8, then, with two or more values, at most one circle per segment
// where two or more values put their ON bit at the same offset. The circle sits at the offset
// that most values share (on a tie, the earliest value's) and its fill is the palette entry of
// its count; without `palette` the default palette is used. Each value's content is computed
// once. `palette` texts are escaped for an XML attribute (markup characters as entities, tab
// and line breaks as character references, what XML cannot carry as U+FFFD), so the document
// stays well-formed whatever the caller passes.
// Error InvalidArgument: "palette is empty: give at least one colour" for a present, empty palette.
// Stops: "need at least one vector" for no values; "model mismatch" (with both models) when a
// value's model differs from the first value's; "invalid model" for model 0.
// REQUIRES: no pointer in `values` is null.
Result<std::string> render_svg_overlap(std::span<const HyperBinary* const> values,
                                       std::optional<std::span<const std::string>> palette = std::nullopt);

// The pattern definitions for tile side `tile` and pattern id `id`: a cell pattern "sg<id>"
// (the top and left edge of a 2 x 2 cell) and a tile pattern "grid<id>" (a tile of cells with
// its own top and left edge).
void svg_defs(std::string& sink, uint32_t tile, uint32_t id);

// One value's group: `<g fill="<colour>">`, one 2 x 2 square per segment in segment order,
// `</g>`. `colour` is written as it stands. Computes the value's content.
// Stops: "invalid model" for model 0.
void svg_vector_group(std::string& sink, const HyperBinary& value, std::string_view colour);

}  // namespace quorvane::hv::svg
