// Test helper: renders hypervector messages as YAML and SVG.
//
// Reads lines from standard input and answers each with "OK <byte count>" on a line of its own
// followed by exactly that many bytes of text, or with one line "ERR <error text>":
//   yaml <hex of a HyperBinaryProto>                 its YAML text
//   svg <hex of a HyperBinaryProto>                  the SVG of the value it converts to
//   overlap <palette> <hex> <hex> ...                the overlap SVG of the values; <palette> is
//                                                    "-" for the default one, else the colours as
//                                                    hex of their UTF-8 bytes joined by ","
// ("," alone is the empty palette).
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/testing/text_testing.h"
#include "base/stop.h"
#include "quorvane/hv/svg/svg.h"
#include "quorvane/hv/types/convert.h"
#include "quorvane/hv/yaml/text.h"

namespace {

namespace hv = quorvane::hv;
namespace proto = quorvane::proto;

std::string ok(const std::string& text) { return "OK " + std::to_string(text.size()) + "\n" + text; }

// The value of a message given as hex, or the error text.
hv::Result<hv::HyperBinaryKind> value_of(std::string_view hex) {
  std::optional<base::Bytes> bytes = parse_hex(hex);
  if (!bytes) return hv::HvError::invalid_argument("bad hex");
  hv::Result<proto::HyperBinaryProto> m = proto::HyperBinaryProto::decode(*bytes);
  if (!m.ok()) return base::err(m.error());
  return hv::types::from_proto(*m);
}

std::string answer(const std::string& line) {
  std::istringstream in(line);
  std::string command;
  in >> command;
  if (command == "yaml") {
    std::string hex;
    in >> hex;
    std::optional<base::Bytes> bytes = parse_hex(hex);
    if (!bytes) return "ERR bad hex\n";
    hv::Result<proto::HyperBinaryProto> m = proto::HyperBinaryProto::decode(*bytes);
    if (!m.ok()) return "ERR " + m.error().message + "\n";
    return ok(hv::yaml::to_yaml_text(*m));
  }
  if (command == "svg") {
    std::string hex;
    in >> hex;
    hv::Result<hv::HyperBinaryKind> v = value_of(hex);
    if (!v.ok()) return "ERR " + v.error().to_string() + "\n";
    return ok(hv::svg::render_svg(*v));
  }
  if (command == "overlap") {
    std::string palette_arg, hex;
    in >> palette_arg;
    std::optional<std::vector<std::string>> palette;
    if (palette_arg != "-") {
      palette.emplace();
      std::istringstream colours(palette_arg == "," ? std::string() : palette_arg);
      for (std::string c; std::getline(colours, c, ',');) {
        std::optional<base::Bytes> b = parse_hex(c);
        if (!b) return "ERR bad hex\n";
        palette->emplace_back(base::as_chars(*b));
      }
    }
    std::vector<hv::HyperBinaryKind> values;
    while (in >> hex) {
      hv::Result<hv::HyperBinaryKind> v = value_of(hex);
      if (!v.ok()) return "ERR " + v.error().to_string() + "\n";
      values.push_back(std::move(*v));
    }
    std::vector<const hv::HyperBinary*> ptrs;
    for (const hv::HyperBinaryKind& v : values) ptrs.push_back(&v);
    std::optional<std::span<const std::string>> pal;
    if (palette) pal = *palette;
    try {
      hv::Result<std::string> doc = hv::svg::render_svg_overlap(ptrs, pal);
      if (!doc.ok()) return "ERR " + doc.error().to_string() + "\n";
      return ok(*doc);
    } catch (const base::Stop& s) {
      return "ERR stop: " + s.message() + "\n";
    }
  }
  return "ERR unknown command " + command + "\n";
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) std::cout << answer(line);
  return 0;
}
