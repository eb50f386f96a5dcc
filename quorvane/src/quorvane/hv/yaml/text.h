// The YAML text of a hypervector message, for people: what `to_yaml`, `repr` and
// `format_to_yaml` show.
//
// The mirror (quorvane/hv/yaml/mirror.h) is written through libyaml's emitter as one block-style
// document with Unicode output: mapping keys plain, texts plain unless they would read back as
// another type (quorvane/hv/yaml/scalar.h), then single-quoted (the emitter picks double quotes
// where single ones cannot hold the text), integers in decimal, doubles by float_text.
// Indentation, line breaks and escapes are the emitter's defaults.
#pragma once

#include <string>

#include "quorvane/hv/yaml/mirror.h"
#include "quorvane/proto/hv_messages.h"

namespace quorvane::hv::yaml {

// The YAML text of `message`. Never fails: when the emitter refuses (for example a text that
// is not UTF-8 in a message built in memory), the result is the one line
// "# yaml error: <the emitter's text>\n".
std::string to_yaml_text(const proto::HyperBinaryProto& message);

// The YAML text of any mirror, by the same rules.
std::string yaml_text(const YamlNode& mirror);

}  // namespace quorvane::hv::yaml
