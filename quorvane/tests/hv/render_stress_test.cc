// The renderings called from several threads at once, on shared lazy values: every thread gets
// the same documents (apart from the pattern ids, drawn per thread), and nothing races (this
// suite is also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "quorvane/hv/hyper_binary_kind.h"
#include "quorvane/hv/knot.h"
#include "quorvane/hv/sparkle.h"
#include "quorvane/hv/svg/svg.h"
#include "quorvane/hv/types/convert.h"
#include "quorvane/hv/yaml/text.h"

namespace quorvane::hv {
namespace hv_render_stress_test {

// The document from the first group on: the same for every rendering of one value.
std::string body(const std::string& doc) { return doc.substr(doc.find("<g fill=")); }

TEST(RenderThreads, SharedLazyValuesRenderAlikeOnEveryThread) {
  const Domain d = Domain::from_name("threads");
  const HyperBinaryKind a(Sparkle::from_word(Model::MODEL_1M_10BIT, d, "a"));
  const HyperBinaryKind b(Sparkle::from_word(Model::MODEL_1M_10BIT, d, "b"));
  proto::HyperBinaryProto message = types::to_proto(a);
  message.pod->word = "0123";  // a text the emitter must quote: the resolver runs on every thread
  const std::string want_yaml = yaml::to_yaml_text(message);
  const std::vector<const HyperBinary*> pair = {&a, &b};

  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  std::vector<std::string> svg_bodies(kThreads), overlap_bodies(kThreads);
  std::atomic<int> yaml_mismatches{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();  // start together
      for (int r = 0; r < kRounds; ++r) {
        svg_bodies[t] = body(svg::render_svg(a));
        overlap_bodies[t] = body(*svg::render_svg_overlap(pair));
        if (yaml::to_yaml_text(message) != want_yaml) yaml_mismatches.fetch_add(1);
      }
    });
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(yaml_mismatches.load(), 0);
  EXPECT_NE(want_yaml.find("word: '0123'"), std::string::npos) << want_yaml;
  const std::string want_svg = body(svg::render_svg(a));
  const std::string want_overlap = body(*svg::render_svg_overlap(pair));
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(svg_bodies[t] == want_svg) << t;
    EXPECT_TRUE(overlap_bodies[t] == want_overlap) << t;
  }
}

}  // namespace hv_render_stress_test
}  // namespace quorvane::hv
