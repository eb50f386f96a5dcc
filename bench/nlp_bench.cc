// Figures for the NLP trainer: sentences trained per second over a generated corpus, beside the
// time the same store takes to take the trainer's output cells as plain writes (one committed
// view per sentence); and the memory of one language's learner pool (65536 members).
//   nlp_bench [--sentences=N]   (default 40: every bundle queries a pool of 65536 members)
//             [--dump=FILE]     writes every stored cell after the first training, in key order
//                               (key length, key, value length, value, expiry), to compare runs
//             [--response=FILE] writes the corpus as the encoded ParseResponse (for the same
//                               training from Python, bench/nlp_python.py)
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "quorvane/memory/in_memory.h"
#include "quorvane/memory/key_matcher.h"
#include "quorvane/memory/testing/memory_testing.h"
#include "quorvane/nlp/trainer.h"
#include "quorvane/nlp/training.h"

namespace {

using namespace quorvane;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Resident set size in bytes.
size_t rss() {
  size_t pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%zu %zu", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Sentences of 4 to 16 words over a 2000-word vocabulary, a random dependency tree each (word
// k's head drawn among the words before it, word 1 the root), one in eight Chinese, one in four
// with a one-word PERSON entity.
proto::ParseResponse corpus(int sentences) {
  std::mt19937_64 rng(7);
  auto pick = [&](int n) { return static_cast<int32_t>(rng() % static_cast<uint64_t>(n)); };
  proto::ParseResponse r;
  for (int s = 0; s < sentences; ++s) {
    proto::SentenceProto sentence;
    sentence.lang = s % 8 == 7 ? 2 : 1;
    const int32_t n = 4 + pick(13);
    for (int32_t k = 1; k <= n; ++k) {
      proto::TokenProto t;
      t.this_idx = k;
      t.head_idx = k == 1 ? 0 : 1 + pick(k - 1);
      t.deprel = k == 1 ? 36 : 1 + pick(35);
      const int32_t w = pick(2000);
      t.text = fmt::format("w{}", w);
      t.lemma = fmt::format("l{}", w / 2);
      t.feats = proto::FeatsProto{};
      t.feats->upos = 1 + w % 17;
      t.feats->number = w % 3;
      t.feats->deprel = t.deprel;
      sentence.tokens.push_back(std::move(t));
    }
    if (s % 4 == 0) {
      proto::EntityProto e;
      e.ner = 1;
      const int32_t m = 1 + pick(n);
      e.text = sentence.tokens[static_cast<size_t>(m - 1)].text;
      e.members = {m};
      sentence.entities.push_back(std::move(e));
    }
    r.sentences.push_back(std::move(sentence));
  }
  return r;
}

// Every cell of the store in key order, as length-prefixed key and value and the expiry.
bool dump_cells(memory::InMemorySubstrate& store, const std::string& path) {
  auto view = std::move(store.new_view(std::nullopt)).value();
  memory::testing::RecordingSink sink;
  if (!view->scan_prefix(memory::KeyPrefix({}), sink).ok()) return false;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  for (const memory::ScanEntry& e : sink.entries) {
    const uint32_t k = uint32_t(e.key.size()), v = uint32_t(e.value.size());
    std::fwrite(&k, 4, 1, f);
    std::fwrite(e.key.data(), 1, k, f);
    std::fwrite(&v, 4, 1, f);
    std::fwrite(e.value.data(), 1, v, f);
    std::fwrite(&e.expires_at, sizeof e.expires_at, 1, f);
  }
  return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int sentences = 40;
  std::string dump, response;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--sentences=", 12) == 0) sentences = std::atoi(argv[i] + 12);
    if (std::strncmp(argv[i], "--dump=", 7) == 0) dump = argv[i] + 7;
    if (std::strncmp(argv[i], "--response=", 11) == 0) response = argv[i] + 11;
  }
  const auto model = hv::Model::MODEL_64K_8BIT;

  // One language's pool, built and initialised.
  {
    const size_t before = rss();
    const auto t = Clock::now();
    nlp::NlpTrainer trainer = nlp::NlpTrainer::make(model, nlp::Language::English, nlp::TrainConfig::built_in());
    memory::InMemorySubstrate scratch(model, 0, 0);
    auto view = std::move(scratch.new_mutable_view(0)).value();
    if (!trainer.init_sentinels(*view, scratch.index()).ok()) return 1;
    const double took = seconds_since(t);
    fmt::print("learner pool of one language: {} members, {:.1f} MiB resident, {:.0f} ms to build and initialise\n",
               trainer.pool().total(), double(rss() - before) / (1 << 20), took * 1e3);
  }

  const proto::ParseResponse r = corpus(sentences);
  if (!response.empty()) {
    const base::Bytes encoded = r.encode_to_vec();
    FILE* f = std::fopen(response.c_str(), "wb");
    if (f == nullptr || std::fwrite(encoded.data(), 1, encoded.size(), f) != encoded.size() || std::fclose(f) != 0) return 1;
  }
  memory::InMemorySubstrate store(model, 0, 0);
  auto t = Clock::now();
  auto counts = nlp::train_parse_response(store, r);
  const double first = seconds_since(t);
  if (!counts.ok()) {
    fmt::print("training failed: {}\n", counts.error().to_string());
    return 1;
  }
  if (!dump.empty() && !dump_cells(store, dump)) return 1;
  t = Clock::now();
  if (!nlp::train_parse_response(store, r).ok()) return 1;
  const double second = seconds_since(t);

  // The reference: the same cells written plainly into a fresh store, as many views as sentences.
  std::vector<memory::ScanEntry> cells;
  {
    auto view = std::move(store.new_view(std::nullopt)).value();
    memory::testing::RecordingSink sink;
    if (!view->scan_prefix(memory::KeyPrefix({}), sink).ok()) return 1;
    cells = std::move(sink.entries);
  }
  memory::InMemorySubstrate plain(model, 0, 0);
  t = Clock::now();
  const size_t per_view = cells.size() / static_cast<size_t>(sentences) + 1;
  for (size_t i = 0; i < cells.size(); i += per_view) {
    auto view = std::move(plain.new_mutable_view(0)).value();
    for (size_t k = i; k < std::min(cells.size(), i + per_view); ++k)
      if (!view->set(cells[k].key, cells[k].value, 0).ok()) return 1;
    if (!view->commit().ok()) return 1;
  }
  const double reference = seconds_since(t);

  fmt::print("corpus: {} sentences ({} trained, {} failed), {} cells stored\n", sentences, counts->trained,
             counts->failed, cells.size());
  fmt::print("first training:  {:.2f} sentences/s ({:.2f} s, two pools initialised)\n", sentences / first, first);
  fmt::print("second training: {:.2f} sentences/s ({:.2f} s, every chunk found)\n", sentences / second, second);
  fmt::print("plain writes of the same cells: {:.3f} s; first training / plain writes = {:.1f}x\n", reference,
             first / reference);
  return 0;
}
