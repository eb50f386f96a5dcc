#include "quorvane/nlp/parse_tree.h"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "base/stop.h"
#include "base/unicode_lower.h"

namespace quorvane::nlp {

using proto::EntityFeats;
using proto::EntityProto;
using proto::SentenceProto;
using proto::TokenProto;

namespace {

constexpr int32_t kLangEnglish = 1;
constexpr int32_t kLangChinese = 2;
constexpr int32_t kUposPropn = 2;
constexpr int32_t kNerGpe = 6;
constexpr int32_t kDeprelRoot = 36;

hv::HvError failed(std::string message) { return hv::HvError::failed_precondition(std::move(message)); }

// Whether a head or phrase index names a position of the token list (0..n).
bool in_token_list(int64_t i, size_t token_count) { return i >= 0 && static_cast<uint64_t>(i) < token_count; }

// Outside data that names no token fails the sentence, like every other malformed input.
hv::HvError outside(std::string_view what, int64_t index, size_t token_count) {
  return failed(fmt::format("Token index out of bounds: {} {} outside the sentence's {} tokens", what, index,
                            token_count - 1));
}

int64_t smallest_member(const EntityProto& e) {
  return e.members.empty() ? 0 : *std::min_element(e.members.begin(), e.members.end());
}

// Joins entities of one label (GPE aside) whose members continue each other.
void merge_split_entities(std::vector<EntityProto>& entities) {
  if (entities.size() < 2) return;
  std::stable_sort(entities.begin(), entities.end(),
                   [](const EntityProto& a, const EntityProto& b) { return smallest_member(a) < smallest_member(b); });
  std::vector<EntityProto> merged;
  merged.reserve(entities.size());
  for (EntityProto& e : entities) {
    if (!merged.empty()) {
      EntityProto& last = merged.back();
      const int64_t next = last.members.empty()
                               ? 1
                               : int64_t{*std::max_element(last.members.begin(), last.members.end())} + 1;
      if (last.ner != kNerGpe && last.ner == e.ner && next == smallest_member(e)) {
        last.text += e.text;
        last.members.insert(last.members.end(), e.members.begin(), e.members.end());
        continue;
      }
    }
    merged.push_back(std::move(e));
  }
  entities = std::move(merged);
}

// Fails when following heads from some word leads back to a word on the same path.
hv::Status check_head_cycles(const std::vector<TokenProto>& tokens) {
  enum : uint8_t { kNew, kOnPath, kDone };
  std::vector<uint8_t> state(tokens.size(), kNew);
  std::vector<size_t> path;
  for (size_t start = 1; start < tokens.size(); ++start) {
    size_t m = start;
    while (m != 0 && state[m] == kNew) {
      state[m] = kOnPath;
      path.push_back(m);
      m = static_cast<size_t>(tokens[m].head_idx);  // checked against the list already
    }
    if (m != 0 && state[m] == kOnPath) return base::err(failed("cycle in heads"));
    for (size_t p : path) state[p] = kDone;
    path.clear();
  }
  return {};
}

// Whether the walks can take every index they read: every child of a phrase names a token or a
// filled aux slot (a word's this_idx, which nothing else checks, becomes a child of its head's
// phrase); each phrase is reached at most once from ROOT; and each word reached has its own
// this_idx in 1..n, which training reads as the word's index (0 would take the word for ROOT,
// a negative one for a phrase).
hv::Status check_walk(const ParseTree& tree) {
  const auto tokens = static_cast<int64_t>(tree.tokens.size());
  for (const auto& slot : tree.aux) {
    if (!slot) continue;
    for (int32_t c : slot->children) {
      const int64_t i = c;
      const bool named = i > 0 ? i < tokens : -i < tokens && tree.aux[static_cast<size_t>(-i)].has_value();
      if (!named) return base::err(outside("child", i, tree.tokens.size()));
    }
  }
  std::vector<bool> seen(tree.aux.size(), false);
  std::vector<size_t> pending = {0};
  seen[0] = true;
  while (!pending.empty()) {
    const TokenProto& n = *tree.aux[pending.back()];
    pending.pop_back();
    for (int32_t c : n.children) {
      if (c > 0) {
        const int64_t own = tree.tokens[static_cast<size_t>(c)].this_idx;
        if (own < 1 || own >= tokens) return base::err(outside("word this_idx", own, tree.tokens.size()));
        continue;
      }
      const auto slot = static_cast<size_t>(-int64_t{c});  // a filled slot, checked above
      if (seen[slot]) return base::err(failed("cycle in heads"));
      seen[slot] = true;
      pending.push_back(slot);
    }
  }
  return {};
}

}  // namespace

hv::Result<std::pair<ParseTree, std::vector<EntityProto>>> build_parse_tree(const SentenceProto& sentence) {
  ParseTree tree;
  std::vector<TokenProto>& tokens = tree.tokens;
  tokens.reserve(sentence.tokens.size() + 1);
  tokens.emplace_back();
  tokens.insert(tokens.end(), sentence.tokens.begin(), sentence.tokens.end());
  std::vector<EntityProto> entities = sentence.entities;
  const size_t count = tokens.size();

  // Language preparation.
  if (sentence.lang == kLangChinese) {
    merge_split_entities(entities);
  } else if (sentence.lang == kLangEnglish && count > 1) {
    TokenProto& first = tokens[1];
    if (!(first.feats && first.feats->upos == kUposPropn)) first.text = base::to_lower_full(first.text);
  }

  // Entity heads: the first member whose head lies outside the entity. Every member is checked
  // against the token list (0..n) before the search, so that the offsets below stay inside.
  for (EntityProto& e : entities) {
    if (e.head_idx != 0)
      return base::err(failed(fmt::format("EntityProto.head_idx already set (expected raw parser output): {}", e.text)));
    for (int32_t m : e.members)
      if (!in_token_list(m, count)) return base::err(outside("entity member", m, count));
    const std::unordered_set<int32_t> members(e.members.begin(), e.members.end());
    std::optional<int32_t> head;
    for (int32_t m : e.members) {
      if (!members.contains(tokens[static_cast<size_t>(m)].head_idx)) {
        head = m;
        break;
      }
    }
    if (!head) return base::err(failed(fmt::format("no entity head for: {}", e.text)));
    e.head_idx = *head;
    for (int32_t& m : e.members) m = static_cast<int32_t>(int64_t{m} - *head);  // both in 0..n
  }

  // Children, by head.
  for (size_t m = 0; m < count; ++m) {
    const int32_t h = tokens[m].head_idx;
    if (h == 0) continue;
    if (!in_token_list(h, count)) return base::err(outside("head_idx", h, count));
    tokens[static_cast<size_t>(h)].children.push_back(tokens[m].this_idx);
  }
  QV_TRY_VOID(check_head_cycles(tokens));

  // Entity attachment: the head word holds the entity, every member word its signature.
  for (EntityProto& e : entities) {
    if (e.ner == 0) return base::err(failed(fmt::format("unknown entity: {}", e.text)));
    if (e.head_idx == 0) return base::err(failed(fmt::format("no entity head for: {}", e.text)));
    const size_t head = static_cast<size_t>(e.head_idx);
    e.head_idx = 0;
    tokens[head].entity = e;
    const uint64_t signature = proto::hash_message(e);
    for (int32_t o : e.members) {
      const int64_t at = static_cast<int64_t>(head) + o;  // a member: checked to lie in 0..n above
      QV_CHECK(in_token_list(at, count), "entity member outside the sentence");
      TokenProto& t = tokens[static_cast<size_t>(at)];
      if (t.feats) t.feats->entity = EntityFeats{.text = t.text, .lemma = t.lemma, .entity_signature = signature};
    }
  }

  // Aux nodes: one per word with dependents.
  std::vector<std::optional<TokenProto>>& aux = tree.aux;
  aux.resize(count);
  for (size_t m = 0; m < count; ++m) {
    TokenProto& t = tokens[m];
    if (t.children.empty()) {
      t.head_idx = -t.head_idx;
      continue;
    }
    const int32_t a = t.this_idx;
    if (!in_token_list(a, count)) return base::err(outside("this_idx", a, count));
    const auto slot = static_cast<size_t>(a);
    TokenProto node;
    node.this_idx = -a;
    node.head_idx = -t.head_idx;
    node.children = std::move(t.children);
    node.children.insert(std::find_if(node.children.begin(), node.children.end(), [a](int32_t c) { return c >= a; }), a);
    node.feats = t.feats ? *t.feats : proto::FeatsProto{};
    node.deprel = t.deprel;
    aux[slot] = std::move(node);
    t.head_idx = -a;
    t.children.clear();
  }
  for (size_t a = 0; a < count; ++a) {
    if (!aux[a]) continue;
    for (int32_t& c : aux[a]->children)
      if (c > 0 && static_cast<size_t>(c) != a && static_cast<size_t>(c) < count && aux[static_cast<size_t>(c)]) c = -c;
  }

  // ROOT over the one phrase of deprel root.
  std::optional<size_t> root;
  for (size_t a = 0; a < count; ++a) {
    if (!aux[a] || aux[a]->deprel != kDeprelRoot) continue;
    if (root) return base::err(failed("more than one ROOT?"));
    root = a;
  }
  if (!root) return base::err(failed("no ROOT?"));
  TokenProto top;
  top.children = {-static_cast<int32_t>(*root)};
  aux[0] = std::move(top);
  QV_TRY_VOID(check_walk(tree));
  return std::pair{std::move(tree), std::move(entities)};
}

hv::Result<ParseTree> ParseTree::from_parsed_sentence(const SentenceProto& sentence) {
  return std::move(QV_TRY(build_parse_tree(sentence)).first);
}

const TokenProto* ParseTree::node(int64_t i) const {
  QV_CHECK(i > -static_cast<int64_t>(aux.size()) && i < static_cast<int64_t>(tokens.size()),
           "Token index out of bounds");
  if (i > 0) return &tokens[static_cast<size_t>(i)];
  const auto& slot = aux[static_cast<size_t>(-i)];
  return slot ? &*slot : nullptr;
}

void ParseTree::traverse(int32_t index, std::vector<const TokenProto*>& out) const {
  // Each frame is an aux node and the position of its next child.
  struct Frame {
    const TokenProto* node;
    size_t next;
  };
  const auto enter = [&](int32_t i, std::vector<Frame>& frames, std::vector<bool>& seen) {
    const TokenProto* n = node(i);
    if (i > 0) {
      out.push_back(n);
      return;
    }
    QV_CHECK(n != nullptr, "nil aux in traverse");
    const auto slot = static_cast<size_t>(-int64_t{i});
    QV_CHECK(!seen[slot], "cycle in traverse");
    seen[slot] = true;
    frames.push_back({n, 0});
  };
  std::vector<Frame> frames;
  std::vector<bool> seen(aux.size(), false);
  enter(index, frames, seen);
  while (!frames.empty()) {
    Frame& f = frames.back();
    if (f.next < f.node->children.size()) {
      const int32_t c = f.node->children[f.next++];
      enter(c, frames, seen);  // may invalidate f
    } else {
      out.push_back(f.node);
      frames.pop_back();
    }
  }
}

bool ParseTree::members_share_key(const TokenProto& n, uint64_t key) const {
  for (int32_t c : n.children) {
    const TokenProto* child = c == 0 ? &tokens[0] : node(c);
    if (child == nullptr || !child->feats) return false;
    const auto& entity = child->feats->entity;
    if (!entity ? key != 0 : entity->entity_signature != key) return false;
  }
  return true;
}

}  // namespace quorvane::nlp
