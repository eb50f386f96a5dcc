#include "quorvane/proto/memory_messages.h"

namespace quorvane::proto {

namespace {

template <typename S>
void emit(S& s, const Chunk& m) {
  put_optional(s, 2, m.code);
  put_string(s, 3, m.note);
  put_optional(s, 4, m.extra);
  put_bool(s, 6, m.enable_semantic_indexing);
  put_bool(s, 7, m.disable_id_indexing);
}

template <typename S>
void emit(S& s, const SubstrateOpt& m) {
  put_int32(s, 1, m.gc_interval_secs);
  put_int32(s, 2, m.index_ttl_secs);
  put_fixed32(s, 3, m.realm);
}

template <typename S>
void emit(S& s, const MemoryOpt& m) {
  put_string(s, 1, m.name);
  put_int32(s, 2, m.model);
  put_fixed64(s, 3, m.seed1);
  put_fixed64(s, 4, m.seed2);
  put_optional(s, 5, m.substrate_opt);
}

}  // namespace

size_t Chunk::encoded_len() const { return measure(*this); }
void Chunk::count(SizeCounter& c) const { emit(c, *this); }
void Chunk::write_to(Writer& w) const { emit(w, *this); }
size_t SubstrateOpt::encoded_len() const { return measure(*this); }
void SubstrateOpt::count(SizeCounter& c) const { emit(c, *this); }
void SubstrateOpt::write_to(Writer& w) const { emit(w, *this); }
size_t MemoryOpt::encoded_len() const { return measure(*this); }
void MemoryOpt::count(SizeCounter& c) const { emit(c, *this); }
void MemoryOpt::write_to(Writer& w) const { emit(w, *this); }

Result<Chunk> Chunk::decode(base::ByteView in) { return decode_message<Chunk>(in); }
Result<SubstrateOpt> SubstrateOpt::decode(base::ByteView in) { return decode_message<SubstrateOpt>(in); }
Result<MemoryOpt> MemoryOpt::decode(base::ByteView in) { return decode_message<MemoryOpt>(in); }

bool Chunk::merge_field(uint32_t tag, WireType wt, Reader& r, int budget) {
  switch (tag) {
    case 2: return r.in_field(merge_optional(r, wt, code, budget), kName, "code");
    case 3: return r.in_field(merge_string(r, wt, note), kName, "note");
    case 4: return r.in_field(merge_optional(r, wt, extra, budget), kName, "extra");
    case 6: return r.in_field(merge_bool(r, wt, enable_semantic_indexing), kName, "enable_semantic_indexing");
    case 7: return r.in_field(merge_bool(r, wt, disable_id_indexing), kName, "disable_id_indexing");
    default: return r.skip_field(wt, tag, budget);
  }
}

bool SubstrateOpt::merge_field(uint32_t tag, WireType wt, Reader& r, int budget) {
  switch (tag) {
    case 1: return r.in_field(merge_int32(r, wt, gc_interval_secs), kName, "gc_interval_secs");
    case 2: return r.in_field(merge_int32(r, wt, index_ttl_secs), kName, "index_ttl_secs");
    case 3: return r.in_field(merge_fixed32(r, wt, realm), kName, "realm");
    default: return r.skip_field(wt, tag, budget);
  }
}

bool MemoryOpt::merge_field(uint32_t tag, WireType wt, Reader& r, int budget) {
  switch (tag) {
    case 1: return r.in_field(merge_string(r, wt, name), kName, "name");
    case 2: return r.in_field(merge_int32(r, wt, model), kName, "model");
    case 3: return r.in_field(merge_fixed64(r, wt, seed1), kName, "seed1");
    case 4: return r.in_field(merge_fixed64(r, wt, seed2), kName, "seed2");
    case 5: return r.in_field(merge_optional(r, wt, substrate_opt, budget), kName, "substrate_opt");
    default: return r.skip_field(wt, tag, budget);
  }
}

}  // namespace quorvane::proto
