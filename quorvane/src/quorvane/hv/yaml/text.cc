/*
 * Turns a mirror tree into YAML text by walking it depth first and sending libyaml one event per
 * scalar and one per start or end of a collection. yaml_text makes an Emitter, document() frames
 * the tree with stream and document events, and node() recurses through it, using scalar() for
 * leaves and mapping keys. The emitter's bytes collect in a string through a callback. The first
 * failure is kept and stops the walk, and yaml_text then returns a comment line in place of the
 * partial text.
 */
#include "quorvane/hv/yaml/text.h"

#include <yaml.h>

#include <cstdint>

#include <fmt/format.h>

#include "base/utf8.h"
#include "quorvane/hv/yaml/scalar.h"

namespace quorvane::hv::yaml {

namespace {

// One libyaml emitter writing into a string; released with the object.
class Emitter {
 public:
  Emitter() {
    ok_ = yaml_emitter_initialize(&e_) != 0;
    if (!ok_) {
      error_ = "cannot initialise the emitter";
      return;
    }
    out_.reserve(128);
    // The callback gets `this` as its context, so the object must stay at one address; hence the
    // deleted copies below.
    yaml_emitter_set_output(&e_, &Emitter::write, this);
    // Without this the emitter writes non-ASCII characters, such as the emoji of octopus_key_text,
    // as escapes in double quotes.
    yaml_emitter_set_unicode(&e_, 1);
  }
  ~Emitter() { yaml_emitter_delete(&e_); }
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  std::string& output() { return out_; }

  void document(const YamlNode& root) {
    yaml_event_t ev;
    if (!ok_) return;
    // Each step runs only if the one before it succeeded. The implicit flags of 1 ask for no "---"
    // or "..." lines.
    if (yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING) && emit(ev) &&
        yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1) && emit(ev) && node(root) &&
        yaml_document_end_event_initialize(&ev, 1) && emit(ev) && yaml_stream_end_event_initialize(&ev) && emit(ev) &&
        yaml_emitter_flush(&e_))
      return;
    fail("");
  }

 private:
  static int write(void* self, unsigned char* buffer, size_t size) {
    static_cast<Emitter*>(self)->out_.append(reinterpret_cast<const char*>(buffer), size);
    return 1;
  }

  // The emitter takes the event over (and frees it) whether or not it succeeds.
  bool emit(yaml_event_t& ev) { return yaml_emitter_emit(&e_, &ev) != 0 || fail(""); }

  // Records the first failure: the emitter's own text, else `what`.
  bool fail(std::string_view what) {
    // Callers further up may call fail() again while the walk unwinds; only the first text counts.
    if (ok_) {
      ok_ = false;
      error_ = e_.problem ? std::string(e_.problem) : std::string(what.empty() ? "emitter failed" : what);
    }
    return false;
  }

  bool scalar(std::string_view value, bool quote) {
    yaml_event_t ev;
    auto* data = reinterpret_cast<yaml_char_t*>(const_cast<char*>(value.data()));
    // A quoted text also passes plain_implicit as 0, while the "any" style still lets the emitter
    // choose quotes where a plain scalar cannot hold the text.
    const yaml_scalar_style_t style = quote ? YAML_SINGLE_QUOTED_SCALAR_STYLE : YAML_ANY_SCALAR_STYLE;
    // libyaml takes the length as an int and reads a negative one as "null-terminated", so this
    // must come before the cast.
    if (value.size() > size_t(INT32_MAX)) return fail("text too long");
    // The event copies the text; it refuses text that is not UTF-8.
    if (!yaml_scalar_event_initialize(&ev, nullptr, nullptr, data, int(value.size()), !quote, 1, style))
      return fail("invalid UTF-8 in a text");
    return emit(ev);
  }

  bool node(const YamlNode& n) {
    yaml_event_t ev;
    switch (n.kind()) {
      case YamlNode::Kind::Text:
        // A text such as "no" or "12" is quoted to stay a string; the number kinds below go
        // unquoted to read back as numbers.
        return scalar(n.text_value(), plain_reads_as_non_string(n.text_value()));
      case YamlNode::Kind::Unsigned:
        return scalar(fmt::format("{}", n.unsigned_value()), false);
      case YamlNode::Kind::Signed:
        return scalar(fmt::format("{}", n.signed_value()), false);
      case YamlNode::Kind::Double:
        return scalar(float_text(n.double_value()), false);
      case YamlNode::Kind::Mapping:
        if (!yaml_mapping_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE) || !emit(ev))
          return fail("");
        for (const auto& [key, value] : n.entries())
          if (!scalar(key, false) || !node(value)) return false;
        return (yaml_mapping_end_event_initialize(&ev) && emit(ev)) || fail("");
      case YamlNode::Kind::Sequence:
        if (!yaml_sequence_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE) || !emit(ev))
          return fail("");
        for (const YamlNode& item : n.items())
          if (!node(item)) return false;
        return (yaml_sequence_end_event_initialize(&ev) && emit(ev)) || fail("");
    }
    return fail("unknown node");
  }

  yaml_emitter_t e_;
  bool ok_ = false;
  std::string error_;
  std::string out_;
};

}  // namespace

std::string yaml_text(const YamlNode& mirror) {
  Emitter e;
  e.document(mirror);
  if (e.ok() && !base::is_valid_utf8(e.output())) return "# yaml error: output is not valid UTF-8\n";
  if (!e.ok()) return "# yaml error: " + e.error() + "\n";
  // output() returns a reference, so without the move the whole text would be copied.
  return std::move(e.output());
}

std::string to_yaml_text(const proto::HyperBinaryProto& message) { return yaml_text(yaml_mirror(message)); }

}  // namespace quorvane::hv::yaml
