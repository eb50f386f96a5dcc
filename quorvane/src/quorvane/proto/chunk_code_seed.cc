// The seed fields of a Chunk message, read apart from its decode (memory_messages.cc), so that
// this walk's code leaves the inlining of the whole decode as it was.
#include "quorvane/proto/memory_messages.h"
#include "quorvane/proto/message_codec.h"

namespace quorvane::proto {

namespace {

constexpr uint32_t kCodeTag = tag_of(&Chunk::code);
constexpr uint32_t kDomainTag = tag_of(&HyperBinaryProto::domain);
constexpr uint32_t kPodTag = tag_of(&HyperBinaryProto::pod);
static_assert(kCodeTag != 0 && kDomainTag != 0 && kPodTag != 0);

// Every occurrence of `code` merges into one message, as its decode does, and so do its
// `domain` and `pod` occurrences. A failure's text is left to the decode.
bool merge_code_seed(Reader& r, ChunkCodeSeed& out) {
  auto code_field = [&](uint32_t tag, WireType wt, int budget) -> std::optional<bool> {
    if (tag == kDomainTag) return merge_field(r, wt, out.domain, budget, kind::Message{});
    if (tag == kPodTag) return merge_field(r, wt, out.pod, budget, kind::Message{});
    return std::nullopt;
  };
  auto chunk_field = [&](uint32_t tag, WireType wt, int budget) -> std::optional<bool> {
    if (tag != kCodeTag) return std::nullopt;
    out.has_code = true;
    return read_message(r, wt, budget, [&](const uint8_t* limit, int inner) {
      return merge_some_fields<HyperBinaryProto>(r, limit, inner, code_field);
    });
  };
  return merge_some_fields<Chunk>(r, r.end(), kRecursionLimit, chunk_field);
}

}  // namespace

Result<ChunkCodeSeed> decode_chunk_code_seed(base::ByteView in) {
  ChunkCodeSeed out;
  Reader r(in);
  if (merge_code_seed(r, out)) [[likely]]
    return out;
  // The check refuses every input the decode refuses, and a few more that repeat a boxed
  // payload near the storage allowance: the decode tells, and gives its own error.
  Result<Chunk> whole = Chunk::decode(in);
  if (!whole.ok()) return base::err(std::move(whole).error());
  ChunkCodeSeed seed;
  if (whole->code) seed = ChunkCodeSeed{true, std::move(whole->code->domain), std::move(whole->code->pod)};
  return seed;
}

}  // namespace quorvane::proto
