// Messages of every kind with members, each holding many parts of one model: what the tests and
// the benchmark of a message's cost read and compute. A part is a Sparkle message of the model
// alone (four bytes on the wire, every part alike) or, `distinct`, with pod seed i + 1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quorvane/proto/hv_messages.h"

namespace quorvane::hv::testing {

inline proto::HyperBinaryProto kind_message(int32_t hint, int32_t model) {
  proto::HyperBinaryProto m;
  m.hint = hint;
  m.model = model;
  return m;
}

inline std::vector<proto::HyperBinaryProto> part_messages(int32_t model, int n, bool distinct) {
  std::vector<proto::HyperBinaryProto> out;
  for (int i = 0; i < n; ++i) {
    proto::HyperBinaryProto p = kind_message(0, model);
    if (distinct) p.pod.emplace().seed = uint64_t(i + 1);
    out.push_back(std::move(p));
  }
  return out;
}

// hint 3 Set, 4 Sequence, 6 Knot, 7 Parcel: n members or parts; 5 Octopus: n values under the
// keys "k0", "k1", ...; 9 Dart: Parcels of n / 2 parts as tail and head; 2 Learner: n deferred
// entries of weight 1.
inline proto::HyperBinaryProto many_parts_message(int32_t hint, int32_t model, int n, bool distinct) {
  proto::HyperBinaryProto m = kind_message(hint, model);
  switch (hint) {
    case 3: m.set.emplace().members = part_messages(model, n, distinct); break;
    case 4: m.sequence.emplace().members = part_messages(model, n, distinct); break;
    case 5: {
      auto& o = m.octopus.emplace();
      o.values = part_messages(model, n, distinct);
      for (int i = 0; i < n; ++i) o.keys.emplace_back().word = "k" + std::to_string(i);
      break;
    }
    case 6: m.knot.emplace().parts = part_messages(model, n, distinct); break;
    case 7: m.parcel.emplace().parts = part_messages(model, n, distinct); break;
    case 9: {
      auto& d = m.dart.emplace();
      d.tail.emplace(many_parts_message(7, model, n / 2, distinct));
      d.head.emplace(many_parts_message(7, model, n / 2, distinct));
      break;
    }
    case 2: {
      auto& l = m.learner.emplace();
      l.rng_hint = 3;  // PCG: a 24-byte state
      l.rng_state = proto::SharedBytes(base::Bytes(24, 1));
      l.deferred_data = part_messages(model, n, distinct);
      l.deferred_weights.assign(size_t(n), 1);
      l.age = uint64_t(n);
      break;
    }
    default: break;
  }
  return m;
}

}  // namespace quorvane::hv::testing
