#include "quorvane/proto/any.h"

namespace quorvane::proto {

namespace {

template <typename S>
void emit(S& s, const Any& m) {
  put_string(s, 1, m.type_url);
  put_bytes(s, 2, m.value);
}

}  // namespace

size_t Any::encoded_len() const { return measure(*this); }
void Any::count(SizeCounter& c) const { emit(c, *this); }
void Any::write_to(Writer& w) const { emit(w, *this); }

Result<Any> Any::decode(base::ByteView in) { return decode_message<Any>(in); }

bool Any::merge_field(uint32_t tag, WireType wt, Reader& r, int budget) {
  switch (tag) {
    case 1: return r.in_field(merge_string(r, wt, type_url), kName, "type_url");
    case 2: return r.in_field(merge_bytes(r, wt, value), kName, "value");
    default: return r.skip_field(wt, tag, budget);
  }
}

}  // namespace quorvane::proto
