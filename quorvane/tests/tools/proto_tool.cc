// Test helper: decodes messages with our codec and re-encodes them.
//
// Reads lines "<MessageName> <hex bytes>" from standard input and answers each with one line:
// "OK <hex of the re-encoding>" or "ERR <decode error text>". The names are the short message
// names (HyperBinaryProto, Chunk, Any ...). Unknown names answer "ERR unknown message <name>".
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/testing/text_testing.h"
#include "quorvane/proto/any.h"
#include "quorvane/proto/hv_messages.h"
#include "quorvane/proto/memory_messages.h"
#include "quorvane/proto/nlp_messages.h"

namespace {

using quorvane::proto::Result;
using Codec = std::string (*)(base::ByteView);

// Decodes `in` as an M and encodes the result again. Each instantiation is a plain function, so
// its address fits the Codec table in main(); the answer has no newline, which main() adds.
template <typename M>
std::string round_trip(base::ByteView in) {
  Result<M> m = M::decode(in);
  if (!m.ok()) return "ERR " + m.error().message;
  base::Bytes out = m->encode_to_vec();
  // encoded_len() is checked against the bytes really written; a mismatch is answered as an error
  // in place of the encoding.
  if (out.size() != m->encoded_len()) return "ERR encoded_len disagrees with encode";
  return "OK " + base::to_hex(out);
}

}  // namespace

int main() {
  namespace p = quorvane::proto;
  // std::less<> lets find() take the string_view cut from the line without building a std::string
  // for each lookup.
  const std::map<std::string, Codec, std::less<>> codecs = {
      {"HyperBinaryProto", round_trip<p::HyperBinaryProto>},
      {"Domain", round_trip<p::Domain>},
      {"Pod", round_trip<p::Pod>},
      {"Exponent", round_trip<p::Exponent>},
      {"SetPayload", round_trip<p::SetPayload>},
      {"KnotPayload", round_trip<p::KnotPayload>},
      {"CyclonePayload", round_trip<p::CyclonePayload>},
      {"ParcelPayload", round_trip<p::ParcelPayload>},
      {"OctopusPayload", round_trip<p::OctopusPayload>},
      {"SequencePayload", round_trip<p::SequencePayload>},
      {"DartPayload", round_trip<p::DartPayload>},
      {"LearnerPayload", round_trip<p::LearnerPayload>},
      {"LearnerPoolProto", round_trip<p::LearnerPoolProto>},
      {"GlobalEnv", round_trip<p::GlobalEnv>},
      {"Chunk", round_trip<p::Chunk>},
      {"Any", round_trip<p::Any>},
      {"MemoryOpt", round_trip<p::MemoryOpt>},
      {"SubstrateOpt", round_trip<p::SubstrateOpt>},
      {"ParseResponse", round_trip<p::ParseResponse>},
      {"SentenceProto", round_trip<p::SentenceProto>},
      {"TokenProto", round_trip<p::TokenProto>},
      {"EntityProto", round_trip<p::EntityProto>},
      {"FeatsProto", round_trip<p::FeatsProto>},
      {"EntityFeats", round_trip<p::EntityFeats>},
      {"TokenKey", round_trip<p::TokenKey>},
      {"EdgeProto", round_trip<p::EdgeProto>},
  };
  std::ios::sync_with_stdio(false);
  std::string line;
  // std::cin stays tied to std::cout, so answers ended with '\n' are flushed before the next read
  // waits, and a caller can exchange lines one at a time.
  while (std::getline(std::cin, line)) {
    std::string_view l(line);
    size_t sp = l.find(' ');
    std::string_view name = l.substr(0, sp);
    // A line without a space needs its own case: npos + 1 wraps to 0, and substr would then take
    // the name itself as the hex.
    std::string_view hex = sp == std::string_view::npos ? std::string_view() : l.substr(sp + 1);
    auto it = codecs.find(name);
    std::optional<base::Bytes> bytes = parse_hex(hex);
    // The name is judged first, so a line with an unknown name and bad hex gets the answer about
    // the name. `it` and `bytes` are dereferenced only once both have passed.
    if (it == codecs.end()) {
      std::cout << "ERR unknown message " << name << '\n';
    } else if (!bytes) {
      std::cout << "ERR bad hex\n";
    } else {
      std::cout << it->second(*bytes) << '\n';
    }
  }
  return 0;
}
