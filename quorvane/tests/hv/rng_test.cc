/*
 * Checks the random generators behind Rng against fixed outputs, then against each other: block
 * functions, bulk fill and restored states must all agree with plain one-at-a-time draws. Most
 * tests build two generators in the same state, move them forward by different routes and compare
 * what comes next, so the order of draws on each side matters. The environment tests work
 * differently, because the default hint is fixed once per process: the binary starts itself again
 * with a chosen variable value and judges the child by its exit status. The last test brackets the
 * time seed between two clock readings.
 */
#include "quorvane/hv/rng.h"

#include <gtest/gtest.h>

#include "base/testing/stop_testing.h"
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/platform.h"
#include "base/stop.h"

// POSIX leaves this declaration to the program; run_child copies the parent's environment from it.
extern char** environ;

namespace quorvane::hv {
namespace hv_rng_test {

// Unknown is left out on purpose: constructing an Rng with it stops, so loops over this array may
// build a generator from each entry.
constexpr RngHint kAllHints[] = {RngHint::Xoshiro256pp, RngHint::PcgDxsm, RngHint::Philox4x64,
                                 RngHint::Xoroshiro128pp};

// Takes the generator by reference and leaves it n words further on, so a second call continues
// the stream instead of repeating it. With n = 0 the generator is untouched.
std::vector<uint64_t> draws(Rng& r, size_t n) {
  std::vector<uint64_t> out(n);
  for (auto& v : out) v = r.next_u64();
  return out;
}

// Builds the expected form of state_bytes(): each word as eight big-endian bytes, joined without
// padding, so two words make 16 bytes and four make 32.
base::Bytes be_words(std::initializer_list<uint64_t> words) {
  base::Bytes out;
  for (uint64_t w : words) base::append_be64(out, w);
  return out;
}

// ---- known answers ----

TEST(Rng, FirstThreeOutputsForSeedOneTwo) {
  struct Row {
    RngHint hint;
    uint64_t expect[3];
  };
  const Row rows[] = {
      {RngHint::Xoshiro256pp, {0x6FD9469AEA9045B5, 0x33AAB948D5076727, 0x206FF598A82B7EE7}},
      {RngHint::PcgDxsm, {0xC4F5A58656EEF510, 0x9DCEC3AD077DEC6C, 0xC8D04605312F8088}},
      {RngHint::Philox4x64, {0x46FDF329C224985E, 0x49EBD8A28E9EC134, 0x528E3EF07E630D40}},
      {RngHint::Xoroshiro128pp, {0x4B9375D938052A08, 0xB64DE08FF2FE853A, 0xC5B13927C1F77E91}},
  };
  for (const auto& r : rows) {
    // Seed 1 is the high word and 2 the low one. Swapping them would change the expected values,
    // since the two words play different parts in seeding.
    Rng g(r.hint, 1, 2);
    EXPECT_EQ(g.hint(), r.hint);
    EXPECT_EQ(draws(g, 3), std::vector<uint64_t>(r.expect, r.expect + 3)) << rng_hint_code(r.hint);
  }
}

// Zero seeds are the risky case for the xoshiro family, whose all-zero state would yield zeros
// forever. SplitMix64 expands the zero seed into nonzero state words, so the first output is an
// ordinary value.
TEST(Rng, FirstOutputForZeroSeeds) {
  struct Row {
    RngHint hint;
    uint64_t expect;
  };
  const Row rows[] = {
      {RngHint::Xoshiro256pp, 0x53175D61490B23DF},
      {RngHint::PcgDxsm, 0x38FFFF682123E08A},
      {RngHint::Philox4x64, 0x16554D9ECA36314C},
      {RngHint::Xoroshiro128pp, 0x6F68E1E7E2646EE1},
  };
  for (const auto& r : rows) {
    Rng g(r.hint, 0, 0);
    EXPECT_EQ(g.next_u64(), r.expect) << rng_hint_code(r.hint);
  }
}

// One Philox block supplies four draws, handed out from word 0 to word 3. The key is the seed pair
// and the counter is the block number, so draw number i (from 0) is word i % 4 of block i / 4.
TEST(Rng, PhiloxZeroKeyGivesTheZeroBlockInOrder) {
  Rng g(RngHint::Philox4x64, 0, 0);
  EXPECT_EQ(draws(g, 4),
            (std::vector<uint64_t>{0x16554D9ECA36314C, 0xDB20FE9D672D0FDC, 0xD7E772CEE186176B, 0x7E68B68AEC7BA23B}));
  // The fifth word opens block 1: counter (1, 0, 0, 0).
  EXPECT_EQ(g.next_u64(), philox4x64_10({1, 0, 0, 0}, {0, 0})[0]);
}

// A block of four streams at once is what each stream draws at that block's place.
TEST(Rng, PhiloxBlocksOfFourStreamsAreTheirDraws) {
  // The seed pairs include both extremes, all zero bits and all one bits, and a pair whose two
  // halves differ.
  const uint64_t high[4] = {0, 1, 0xDEADBEEF, ~uint64_t(0)};
  const uint64_t low[4] = {0, 2, 7, ~uint64_t(0)};
  for (uint64_t block : {uint64_t(0), uint64_t(1), uint64_t(5), uint64_t(4095)}) {
    SCOPED_TRACE(block);
    uint64_t words[16];
    philox_blocks4(block, high, low, words);
    for (int i = 0; i < 4; ++i) {
      Rng g(RngHint::Philox4x64, high[i], low[i]);
      // Draws up to and including the wanted block, so its words are the last four. For block 5
      // that is 4 * 6 = 24 draws, of which numbers 20 to 23 are compared.
      std::vector<uint64_t> all = draws(g, size_t(4 * (block + 1)));
      // The output is grouped by stream, not by word position: stream i owns words[4 * i] to
      // words[4 * i + 3], so stream 2 is found at 8 to 11.
      EXPECT_EQ(std::vector<uint64_t>(words + 4 * i, words + 4 * i + 4),
                std::vector<uint64_t>(all.end() - 4, all.end()))
          << i;
    }
  }
}

// Published Random123 known-answer vectors for Philox4x64-10.
TEST(Rng, PhiloxRandom123KnownAnswers) {
  struct Row {
    std::array<uint64_t, 4> ctr;
    std::array<uint64_t, 2> key;
    std::array<uint64_t, 4> expect;
  };
  const Row rows[] = {
      {{0, 0, 0, 0}, {0, 0}, {0x16554d9eca36314c, 0xdb20fe9d672d0fdc, 0xd7e772cee186176b, 0x7e68b68aec7ba23b}},
      {{~0ull, ~0ull, ~0ull, ~0ull},
       {~0ull, ~0ull},
       {0x87b092c3013fe90b, 0x438c3c67be8d0224, 0x9cc7d7c69cd777b6, 0xa09caebf594f0ba0}},
      {{0x243f6a8885a308d3, 0x13198a2e03707344, 0xa4093822299f31d0, 0x082efa98ec4e6c89},
       {0x452821e638d01377, 0xbe5466cf34e90c6c},
       {0xa528f45403e61d95, 0x38c72dbd566e9788, 0xa5a1610e72fd18b5, 0x57bd43b5e52b7fe6}},
  };
  // Calls the block function directly with a full four-word counter, which reaches counter values
  // that drawing from a fresh Rng could not get to in a test.
  for (const auto& r : rows) EXPECT_EQ(philox4x64_10(r.ctr, r.key), r.expect);
}

TEST(Rng, SplitMixSeedingOfXoshiroState) {
  // Seeds (0, 0) give SplitMix64 state 0, whose first four outputs are the well-known values.
  Rng g(RngHint::Xoshiro256pp, 0, 0);
  EXPECT_EQ(g.state_bytes(), be_words({0xE220A8397B1DCDAF, 0x6E789E6AA1B965F4, 0x06C45D188009454F,
                                       0xF88BB8A8724C81EC}));
  // Xoroshiro has half the state, so it takes just the first two SplitMix64 outputs, the same two
  // that open the xoshiro state above.
  Rng x(RngHint::Xoroshiro128pp, 0, 0);
  EXPECT_EQ(x.state_bytes(), be_words({0xE220A8397B1DCDAF, 0x6E789E6AA1B965F4}));
}

TEST(Rng, SeedingRules) {
  // PCG and Philox take the seed words unmixed; xoshiro/xoroshiro mix them as hi ^ lo * golden.
  EXPECT_EQ(Rng(RngHint::PcgDxsm, 1, 2).state_bytes(), be_words({1, 2}));
  // The third Philox word is the number of words drawn so far, which is 0 for a new generator.
  EXPECT_EQ(Rng(RngHint::Philox4x64, 1, 2).state_bytes(), be_words({1, 2, 0}));
  const uint64_t hi = 0x0123456789ABCDEF, lo = 0xFEDCBA9876543210;
  // The product wraps modulo 2^64, as unsigned arithmetic does; the seeding relies on that wrap.
  const uint64_t mixed = hi ^ (lo * 0x9E3779B97F4A7C15ull);
  for (RngHint h : {RngHint::Xoshiro256pp, RngHint::Xoroshiro128pp}) {
    // With a low word of 0 the product is 0 and the high word passes through unchanged, so b
    // starts from exactly the value that a has to compute from hi and lo.
    Rng a(h, hi, lo), b(h, mixed, 0);
    EXPECT_EQ(a.state_bytes(), b.state_bytes());
  }
}

// An enum variable can hold values with no enumerator, so the constructor must refuse 5 and -1 as
// well as Unknown instead of falling through to some generator.
TEST(Rng, UnknownHintStops) {
  EXPECT_EQ(stop_message([] { Rng g(RngHint::Unknown, 1, 2); }), "unknown RNG hint");
  EXPECT_EQ(stop_message([] { Rng g(static_cast<RngHint>(5), 1, 2); }), "unknown RNG hint");
  EXPECT_EQ(stop_message([] { Rng g(static_cast<RngHint>(-1), 1, 2); }), "unknown RNG hint");
}

// Codes 1 to 4 convert to a hint and back. Code 0 is refused by the conversion even though Unknown
// has a text name, so the two lookups do not accept the same set of values.
TEST(Rng, HintCodesAndNames) {
  EXPECT_FALSE(rng_hint_from_i32(0));
  EXPECT_FALSE(rng_hint_from_i32(5));
  EXPECT_FALSE(rng_hint_from_i32(-1));
  EXPECT_FALSE(rng_hint_from_i32(INT_MIN));
  for (RngHint h : kAllHints) EXPECT_EQ(rng_hint_from_i32(rng_hint_code(h)), h);
  // The number itself is pinned because other tests here pass 3 as a bare integer, and a round
  // trip alone would not notice renumbering.
  EXPECT_EQ(rng_hint_code(RngHint::Philox4x64), 3);
  EXPECT_EQ(rng_hint_text_name(RngHint::Unknown), "Unknown");
  EXPECT_EQ(rng_hint_text_name(RngHint::Xoshiro256pp), "Xoshiro256pp");
  EXPECT_EQ(rng_hint_text_name(RngHint::PcgDxsm), "PcgDxsm");
  EXPECT_EQ(rng_hint_text_name(RngHint::Philox4x64), "Philox4x64");
  EXPECT_EQ(rng_hint_text_name(RngHint::Xoroshiro128pp), "Xoroshiro128pp");
  EXPECT_FALSE(rng_hint_text_name(static_cast<RngHint>(9)));
}

// ---- fill ----

TEST(Rng, FillMatchesSingleDraws) {
  for (RngHint h : kAllHints) {
    // Skips of 1, 3 and 5 leave Philox inside a four-word block, while 0 and 4 leave it on a block
    // edge, so fill has to cope with a partly used block at its start.
    for (size_t skip : {0, 1, 3, 4, 5}) {
      Rng a(h, 77, 99), b(h, 77, 99);
      draws(a, skip);
      draws(b, skip);
      // The generators are not reset between the two lengths. With skip 1, the first pass uses 23
      // words plus the single draw below, so the fill of 70 starts at word 25, again one word into
      // a block.
      for (size_t n : {23, 70}) {
        std::vector<uint64_t> filled(n);
        a.fill(filled);
        EXPECT_EQ(filled, draws(b, n)) << rng_hint_code(h) << " skip " << skip;
        // Equal contents are not enough: fill must also leave the generator exactly where single
        // draws would, or every later value would shift.
        EXPECT_EQ(a.next_u64(), b.next_u64());
      }
    }
    Rng a(h, 5, 6), b(h, 5, 6);
    // Filling an empty span must consume nothing, so the next draw is still the first word of the
    // stream.
    a.fill({});
    EXPECT_EQ(a.next_u64(), b.next_u64());
  }
}

// ---- state bytes ----

TEST(Rng, StateBytesLayout) {
  Rng x(RngHint::Xoshiro256pp, 1, 2);
  EXPECT_EQ(x.state_bytes().size(), 32u);
  Rng p(RngHint::PcgDxsm, 0xAABBCCDD00112233, 0x4455667788990011);
  EXPECT_EQ(p.state_bytes(), be_words({0xAABBCCDD00112233, 0x4455667788990011}));
  Rng ph(RngHint::Philox4x64, 7, 8);
  draws(ph, 5);
  // The count is in words, not blocks: after five draws it is 5, which places the next draw at
  // word 1 of block 1. The seed words 7 and 8 stay unchanged.
  EXPECT_EQ(ph.state_bytes(), be_words({7, 8, 5}));
  Rng xo(RngHint::Xoroshiro128pp, 1, 2);
  EXPECT_EQ(xo.state_bytes().size(), 16u);
}

TEST(Rng, RestoreContinuesExactly) {
  for (RngHint h : kAllHints) {
    // The counts fall before, on and after the block edges at 4 and 8, so a Philox state is
    // restored both from whole and from partly used blocks.
    for (size_t n : {0, 1, 3, 4, 5, 8, 11}) {
      Rng g(h, 123, 456);
      draws(g, n);
      auto restored = Rng::from_state_bytes(rng_hint_code(h), g.state_bytes());
      ASSERT_TRUE(restored) << rng_hint_code(h);
      EXPECT_EQ(restored->hint(), h);
      // Equality has to be checked before the next line, which moves both generators on.
      EXPECT_TRUE(*restored == g);
      EXPECT_EQ(draws(*restored, 13), draws(g, 13)) << rng_hint_code(h) << " after " << n;
    }
  }
}

TEST(Rng, PhiloxRestoreAfterFiveDrawsGivesWordOneOfBlockOne) {
  Rng g(RngHint::Philox4x64, 1, 2);
  const auto all = draws(g, 12);
  for (size_t n : {4, 5}) {
    Rng s(RngHint::Philox4x64, 1, 2);
    draws(s, n);
    auto r = Rng::from_state_bytes(3, s.state_bytes());
    ASSERT_TRUE(r);
    // After 4 draws the next word is word 0 of block 1, after 5 it is word 1, hence the index n -
    // 4.
    EXPECT_EQ(r->next_u64(), philox4x64_10({1, 0, 0, 0}, {1, 2})[n - 4]);
    // The draw above was all[n], so this one is all[n + 1]: all[5] after four draws and all[6]
    // after five.
    EXPECT_EQ(r->next_u64(), all[n + 1]);
  }
}

TEST(Rng, FromStateBytesWithHint) {
  // Each buffer has its own fill byte and length. The 20-byte one is as long as a tagged PCG state
  // but does not begin with the tag, so length alone must not get it accepted.
  const base::Bytes b16(16, 0x11), b24(24, 0x22), b32(32, 0x33), b20(20, 0x44);
  base::Bytes pcg20 = {'p', 'c', 'g', ':'};
  pcg20.insert(pcg20.end(), b16.begin(), b16.end());
  base::Bytes pcg20_wrong = pcg20;
  // The tag is matched byte for byte, so a capital letter is enough to have the state refused.
  pcg20_wrong[0] = 'P';

  struct Row {
    int32_t hint;
    const base::Bytes* bytes;
    std::optional<RngHint> expect;
  };
  // A declared hint demands its own length, and the tagged form is accepted for PcgDxsm but not
  // for Xoroshiro128pp. Values outside 1 to 4, negative ones included, count as no hint.
  const Row rows[] = {
      {1, &b32, RngHint::Xoshiro256pp}, {1, &b16, std::nullopt}, {1, &b24, std::nullopt},
      {2, &b16, RngHint::PcgDxsm},      {2, &pcg20, RngHint::PcgDxsm}, {2, &pcg20_wrong, std::nullopt},
      {2, &b20, std::nullopt},          {2, &b32, std::nullopt},       {3, &b24, RngHint::Philox4x64},
      {3, &b16, std::nullopt},          {3, &b32, std::nullopt},       {4, &b16, RngHint::Xoroshiro128pp},
      {4, &pcg20, std::nullopt},        {4, &b32, std::nullopt},
      // No hint: the length decides, and 16 bytes always mean PcgDxsm.
      {0, &b16, RngHint::PcgDxsm},      {0, &pcg20, RngHint::PcgDxsm}, {0, &b20, std::nullopt},
      {0, &b24, RngHint::Philox4x64},   {0, &b32, RngHint::Xoshiro256pp}, {-1, &b16, RngHint::PcgDxsm},
      {5, &b24, RngHint::Philox4x64},   {INT_MIN, &b32, RngHint::Xoshiro256pp}, {INT_MAX, &b16, RngHint::PcgDxsm},
  };
  for (const auto& r : rows) {
    auto g = Rng::from_state_bytes(r.hint, *r.bytes);
    // Must be an ASSERT: the expected hint is dereferenced below, which is valid just when both
    // sides hold a value.
    ASSERT_EQ(g.has_value(), r.expect.has_value()) << r.hint << " len " << r.bytes->size();
    if (g) {
      EXPECT_EQ(g->hint(), *r.expect);
    }
  }
  // These lengths match no state size under any hint. They include the empty input and the
  // neighbours of 16, 24 and 32, such as 15, 17, 23 and 25.
  for (int32_t hint : {0, 1, 2, 3, 4, 9}) {
    for (size_t len : {0, 1, 8, 15, 17, 23, 25, 31, 33, 64}) {
      EXPECT_FALSE(Rng::from_state_bytes(hint, base::Bytes(len, 0))) << hint << " " << len;
    }
  }
}

TEST(Rng, PcgTagRestoresFromTheRemainingBytes) {
  Rng g(RngHint::PcgDxsm, 5, 9);
  draws(g, 3);
  base::Bytes tagged = {'p', 'c', 'g', ':'};
  const auto st = g.state_bytes();
  tagged.insert(tagged.end(), st.begin(), st.end());
  auto r = Rng::from_state_bytes(2, tagged);
  ASSERT_TRUE(r);
  EXPECT_EQ(draws(*r, 5), draws(g, 5));
}

// Both generators have 16-byte states, so the bytes alone cannot tell them apart. Whoever stores a
// Xoroshiro128pp state has to keep its hint too, or it comes back as a different generator with
// the same bytes.
TEST(Rng, HintlessSixteenBytesFromXoroshiroRestorePcg) {
  Rng xo(RngHint::Xoroshiro128pp, 1, 2);
  auto r = Rng::from_state_bytes(0, xo.state_bytes());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->hint(), RngHint::PcgDxsm);
  EXPECT_EQ(r->state_bytes(), xo.state_bytes());
}

// ---- default hint from the environment ----

TEST(RngEnv, ValueRule) {
  struct Row {
    std::optional<std::string_view> value;
    RngHint expect;
  };
  // The match is exact, with no trimming or case folding, and everything else falls back to
  // Philox4x64. The row with an embedded NUL gives its length explicitly, since otherwise the view
  // would end at "pcg" and match.
  const Row rows[] = {
      {"xoshiro++", RngHint::Xoshiro256pp},
      {"pcg", RngHint::PcgDxsm},
      {"xoroshiro++", RngHint::Xoroshiro128pp},
      {std::nullopt, RngHint::Philox4x64},
      {"", RngHint::Philox4x64},
      {"Pcg", RngHint::Philox4x64},
      {"pcg ", RngHint::Philox4x64},
      {" pcg", RngHint::Philox4x64},
      {"philox", RngHint::Philox4x64},
      {"xoshiro", RngHint::Philox4x64},
      {"XOSHIRO++", RngHint::Philox4x64},
      {std::string_view("pcg\0", 4), RngHint::Philox4x64},
      {"\xff\xfe", RngHint::Philox4x64},
  };
  for (const auto& r : rows) EXPECT_EQ(rng_hint_from_env_value(r.value), r.expect) << (r.value ? *r.value : "<unset>");
}

TEST(RngEnv, DefaultFollowsThisProcessEnvironment) {
  // The three names, spelled out here rather than read through the parser under test.
  const char* v = std::getenv(kRngEnvVar);
  // Unset and empty may share one value here because both lead to Philox4x64.
  const std::string value = v ? v : "";
  const RngHint expect = value == "xoshiro++"     ? RngHint::Xoshiro256pp
                         : value == "pcg"         ? RngHint::PcgDxsm
                         : value == "xoroshiro++" ? RngHint::Xoroshiro128pp
                                                  : RngHint::Philox4x64;
  EXPECT_EQ(default_rng_hint(), expect);
  EXPECT_EQ(global_env().default_rng_hint, expect);
  // Two calls must return the same object, not two equal copies.
  EXPECT_EQ(&global_env(), &global_env());
}

// Runs only inside the child processes started below: checks the default hint of a fresh
// process, and that a later change of the variable has no effect.
TEST(RngEnv, ChildProcessCheck) {
  // The variable is set by run_child, so its presence marks a child process; its value is the
  // expected hint code in decimal.
  const char* expect = std::getenv("QV_RNG_TEST_EXPECT");
  if (!expect) GTEST_SKIP() << "runs only as a child of DefaultReadOncePerProcess";
  // This has to come before the changes below, so that the default is first read from the
  // environment the parent prepared.
  EXPECT_EQ(rng_hint_code(default_rng_hint()), std::atoi(expect));
  setenv(kRngEnvVar, "xoshiro++", 1);
  unsetenv(kRngEnvVar);
  setenv(kRngEnvVar, "pcg", 1);
  EXPECT_EQ(rng_hint_code(default_rng_hint()), std::atoi(expect));
  EXPECT_EQ(rng_hint_code(global_env().default_rng_hint), std::atoi(expect));
}

// Runs ChildProcessCheck in a new process with the given variable value, or with the variable
// unset for nullopt. Returns the child's exit status, 0 when its checks pass, or -1 if it could
// not be started or waited for, or was ended by a signal.
int run_child(const std::optional<std::string>& rng_value, int expect) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    // Both variables are dropped so that the ones added below are not duplicates. The GTEST_
    // settings go too, because an inherited shard or output setting could change what the child
    // runs or writes.
    if (kv.starts_with("QUORVANE_RNG=") || kv.starts_with("QV_RNG_TEST_EXPECT=") || kv.starts_with("GTEST_"))
      continue;
    env.emplace_back(kv);
  }
  if (rng_value) env.push_back("QUORVANE_RNG=" + *rng_value);
  env.push_back("QV_RNG_TEST_EXPECT=" + std::to_string(expect));
  // The array borrows pointers into the strings of env, so env must be complete before this loop
  // and stay unchanged until the spawn; growing it could move the strings.
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);

  // On Linux this path names the running executable, so the child is this same test binary
  // wherever it was started from.
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=RngEnv.ChildProcessCheck";
  std::string brief = "--gtest_brief=1";
  char* argv[] = {self.data(), filter.data(), brief.data(), nullptr};
  pid_t pid;
  // posix_spawn reports failure through a nonzero return value, and pid is then not usable.
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each row needs a process of its own, since the first read settles the default for good. The
// expected numbers are hint codes, for example 3 for Philox4x64.
TEST(RngEnv, DefaultReadOncePerProcess) {
  struct Row {
    std::optional<std::string> value;
    int expect;
  };
  const Row rows[] = {
      {"xoshiro++", 1}, {"pcg", 2}, {"xoroshiro++", 4}, {std::nullopt, 3},
      {"Pcg", 3},       {"pcg ", 3}, {"philox", 3},     {"", 3},
  };
  for (const auto& r : rows) EXPECT_EQ(run_child(r.value, r.expect), 0) << (r.value ? *r.value : "<unset>");
}

// ---- time seed ----

TEST(Rng, TimeSeedIsTheWallClockInNanoseconds) {
  // The order of these three calls is the test: the seed must lie between the readings. Equality
  // is allowed because a coarse clock may return the same value twice.
  const uint64_t before = base::platform::wall_clock_nanos();
  const uint64_t seed = curr_time_as_seed();
  const uint64_t after = base::platform::wall_clock_nanos();
  EXPECT_LE(before, seed);
  EXPECT_LE(seed, after);
  // Guards the unit: the bound is 1.6e18, which fits in 64 bits, while a clock counting
  // microseconds would give a value about a thousand times too small.
  EXPECT_GT(seed, 1600000000ull * 1000000000ull);  // after September 2020
}

}  // namespace hv_rng_test
}  // namespace quorvane::hv
