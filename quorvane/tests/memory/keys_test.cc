/*
 * Pins the byte layouts of item and index keys, and the way unsupported input is refused. Both
 * kinds begin with a model letter and a kind byte, and both carry the high 32 bits of the domain
 * and pod ids, interleaved in 16-bit pieces. Item keys add the low halves only when both are
 * nonzero; index keys never hold them, so different ids can share an index key. Building a key
 * from bad input stops with a message, whereas the separate realm check returns a status.
 */
#include "quorvane/memory/keys.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/testing/stop_testing.h"
#include "base/testing/text_testing.h"

namespace quorvane::memory {
namespace memory_keys_test {

using hv::Model;

// The four 16-bit pieces of each id all differ, so a swapped or misplaced piece changes the
// expected bytes. Both low halves are nonzero, which selects the 18-byte item key.
constexpr uint64_t kDomain = 0x0123456789ABCDEF;
constexpr uint64_t kPod = 0xFEDCBA9876543210;

std::string h(const base::Bytes& b) { return base::to_hex(b); }

TEST(ItemMemoryKey, Layouts) {
  struct Case {
    const char* what;
    ItemMemoryKey key;
    const char* bytes;
  };
  // After the letter and 6D come domain 0123, pod FEDC, domain 4567, pod BA98, and then the low
  // halves in the same alternation: 89AB, 7654, CDEF, 3210. One zero low half is enough to drop
  // all eight low bytes, so the second row loses the domain's 89ABCDEF as well.
  const Case cases[] = {
      {"model 1, both low halves set", {Model::MODEL_64K_8BIT, kDomain, kPod},
       "38 6D 01 23 FE DC 45 67 BA 98 89 AB 76 54 CD EF 32 10"},
      {"model 2, pod low half 0", {Model::MODEL_1M_10BIT, kDomain, 0xFEDCBA9800000000}, "41 6D 01 23 FE DC 45 67 BA 98"},
      {"domain low half 0", {Model::MODEL_64K_8BIT, 0x0123456700000000, kPod}, "38 6D 01 23 FE DC 45 67 BA 98"},
      {"model 3", {Model::MODEL_16M_12BIT, kDomain, kPod}, "43 6D 01 23 FE DC 45 67 BA 98 89 AB 76 54 CD EF 32 10"},
      {"zero ids", {Model::MODEL_64K_8BIT, 0, 0}, "38 6D 00 00 00 00 00 00 00 00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(h(c.key.to_vec()), h(hex(c.bytes))) << c.what;
    base::Bytes out = {1, 2, 3};
    c.key.encode(out);  // clears first
    EXPECT_EQ(h(out), h(hex(c.bytes))) << c.what;
  }
  EXPECT_EQ(h(ItemMemoryKey::prefix(Model::MODEL_64K_8BIT)), "386d");
  EXPECT_EQ(h(ItemMemoryKey::prefix(Model::MODEL_1M_10BIT)), "416d");
  EXPECT_EQ(h(ItemMemoryKey::prefix(Model::MODEL_16M_12BIT)), "436d");
}

// The 18 bytes of all four halves: the one key of an address with both low halves set, and the
// own key of a short address, which encode never writes for it.
TEST(ItemMemoryKey, FullForm) {
  struct Case {
    const char* what;
    ItemMemoryKey key;
    bool is_short;
    const char* full;
  };
  // The full form keeps what the short encoding drops. Pod 7 in domain 0 encodes to 43 6D and
  // eight zero bytes, the same as pod 0 would, and only the last byte of its full key, 07, tells
  // them apart.
  const Case cases[] = {
      {"both low halves set", {Model::MODEL_64K_8BIT, kDomain, kPod}, false,
       "38 6D 01 23 FE DC 45 67 BA 98 89 AB 76 54 CD EF 32 10"},
      {"pod low half 0", {Model::MODEL_1M_10BIT, kDomain, 0xFEDCBA9800000000}, true,
       "41 6D 01 23 FE DC 45 67 BA 98 89 AB 00 00 CD EF 00 00"},
      {"domain low half 0", {Model::MODEL_64K_8BIT, 0x0123456700000000, kPod}, true,
       "38 6D 01 23 FE DC 45 67 BA 98 00 00 76 54 00 00 32 10"},
      {"default domain, small pod", {Model::MODEL_16M_12BIT, 0, 7}, true,
       "43 6D 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 07"},
      {"zero ids", {Model::MODEL_64K_8BIT, 0, 0}, true, "38 6D 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.key.is_short(), c.is_short) << c.what;
    const base::Bytes full = c.key.full_vec();
    EXPECT_EQ(h(full), h(hex(c.full))) << c.what;
    // The encoding begins the full key (and is it for an address with both low halves set).
    const base::Bytes encoded = c.key.to_vec();
    // Two leading bytes plus eight for the high halves make 10; eight more for the low halves make
    // 18.
    EXPECT_EQ(encoded.size(), c.is_short ? 10u : 18u) << c.what;
    EXPECT_EQ(h(base::Bytes(full.begin(), full.begin() + encoded.size())), h(encoded)) << c.what;
    // The domain's high half is split across bytes 2-3 and 6-7, on either side of a pod piece, so
    // the reader has to join 0123 and 4567.
    EXPECT_EQ(ItemMemoryKey::domain_high_of(full), uint32_t(c.key.domain_id >> 32)) << c.what;
    // The low half sits in bytes 10-11 and 14-15, which a 10-byte key does not have, so it is read
    // from the full key only. The high half can be read from either form, as the next check shows.
    EXPECT_EQ(ItemMemoryKey::domain_low_of(full), uint32_t(c.key.domain_id)) << c.what;
    EXPECT_EQ(ItemMemoryKey::domain_high_of(c.key.to_vec()), uint32_t(c.key.domain_id >> 32)) << c.what;
  }
  // The call is wrapped in a lambda so that the stop happens inside stop_message, which hands back
  // its text for comparison.
  EXPECT_EQ(stop_message([] { (void)ItemMemoryKey{Model::MODEL_256M_14BIT, 0, 0}.full_vec(); }),
            "ItemMemoryKey: unsupported model Model256m14bit");
}

TEST(IndexCompactEntryKey, Layouts) {
  struct Case {
    Model model;
    IndexBand band;
    uint16_t realm;
    uint32_t position;
    const char* bytes;
  };
  // Realm and position share four bytes, split differently by model: 16 and 16 bits for model 1,
  // 12 and 20 for model 2, 8 and 24 for model 3. Realm 5 with position ABCDEF thus gives 05 AB CD
  // EF, and model 2 with both at their maximum fills all 32 bits. The second byte is 69 for Id and
  // 49 for Semantic.
  const Case cases[] = {
      {Model::MODEL_64K_8BIT, IndexBand::Id, 0, 0x1234, "38 69 00 00 12 34 01 23 FE DC 45 67 BA 98"},
      {Model::MODEL_16M_12BIT, IndexBand::Semantic, 5, 0xABCDEF, "43 49 05 AB CD EF 01 23 FE DC 45 67 BA 98"},
      {Model::MODEL_1M_10BIT, IndexBand::Id, 4095, 0xFFFFF, "41 69 FF FF FF FF 01 23 FE DC 45 67 BA 98"},
      {Model::MODEL_64K_8BIT, IndexBand::Semantic, 65535, 0, "38 49 FF FF 00 00 01 23 FE DC 45 67 BA 98"},
  };
  for (const Case& c : cases) {
    IndexCompactEntryKey k = IndexCompactEntryKey::make(c.model, c.band, c.realm, c.position, kDomain, kPod);
    EXPECT_EQ(h(k.to_vec()), h(hex(c.bytes))) << c.bytes;
    EXPECT_EQ(k.to_vec().size(), kIndexKeyLength);
    EXPECT_EQ(k.domain_high(), 0x01234567u);
    EXPECT_EQ(k.pod_high(), 0xFEDCBA98u);
  }
}

TEST(Keys, IdsDifferingOnlyInLowHalves) {
  // Both low halves stay nonzero after the flips, so both item keys keep the 18-byte form. They
  // differ only in byte 15, EF against EE, and byte 16, 32 against 33.
  const uint64_t d2 = kDomain ^ 0x1, p2 = kPod ^ 0x100;
  const base::Bytes a = ItemMemoryKey{Model::MODEL_64K_8BIT, kDomain, kPod}.to_vec();
  const base::Bytes b = ItemMemoryKey{Model::MODEL_64K_8BIT, d2, p2}.to_vec();
  EXPECT_NE(a, b);
  EXPECT_EQ(base::Bytes(a.begin(), a.begin() + 10), base::Bytes(b.begin(), b.begin() + 10));
  // With equal model, band, realm and position, the two addresses get one and the same index key,
  // so an index key alone does not identify its owner.
  EXPECT_EQ(IndexCompactEntryKey::make(Model::MODEL_64K_8BIT, IndexBand::Id, 0, 7, kDomain, kPod).to_vec(),
            IndexCompactEntryKey::make(Model::MODEL_64K_8BIT, IndexBand::Id, 0, 7, d2, p2).to_vec());
  // The index key's last 8 bytes follow [letter]['m'] in the owner's item key.
  const base::Bytes idx = IndexCompactEntryKey::make(Model::MODEL_64K_8BIT, IndexBand::Id, 0, 7, kDomain, kPod).to_vec();
  // The offsets skip six bytes of the index key (letter, band, four of realm and position) and two
  // of the item key.
  EXPECT_EQ(base::Bytes(idx.begin() + 6, idx.end()), base::Bytes(a.begin() + 2, a.begin() + 10));
}

TEST(Keys, UnsupportedInputsStop) {
  struct Case {
    const char* what;
    std::function<void()> f;
    const char* message;
  };
  // Returns a closure instead of calling make at once, so that the stop occurs under stop_message.
  // It captures by value because the parameters are gone by the time it runs.
  auto index = [](Model m, IndexBand b, uint16_t realm, uint32_t pos) {
    return [=] { (void)IndexCompactEntryKey::make(m, b, realm, pos, kDomain, kPod); };
  };
  // The limit rows use the first value that no longer fits, such as 4096 for 12 bits or 1 << 24
  // for 24 bits. Model 1 has no realm row because a uint16_t cannot exceed its 16-bit limit. The
  // last two rows break several rules at once to fix the order of checks: model and band, then
  // realm, then slot.
  const Case cases[] = {
      {"item model 4", [] { (void)ItemMemoryKey{Model::MODEL_256M_14BIT, 1, 1}.to_vec(); },
       "ItemMemoryKey: unsupported model Model256m14bit"},
      {"item model 5", [] { (void)ItemMemoryKey{Model::MODEL_4G_16BIT, 1, 1}.to_vec(); },
       "ItemMemoryKey: unsupported model Model4g16bit"},
      {"item prefix model 0", [] { (void)ItemMemoryKey::prefix(Model::MODEL_UNKNOWN); },
       "ItemMemoryKey: unsupported model Unknown"},
      {"index model 4", index(Model::MODEL_256M_14BIT, IndexBand::Id, 0, 0),
       "IndexCompactEntryKey: unsupported model Model256m14bit / kind Id"},
      {"index band unknown", index(Model::MODEL_64K_8BIT, IndexBand::Unknown, 0, 0),
       "IndexCompactEntryKey: unsupported model Model64k8bit / kind Unknown"},
      {"model 2 realm", index(Model::MODEL_1M_10BIT, IndexBand::Id, 4096, 0),
       "IndexCompactEntryKey realm 4096 exceeds 12-bit max for Model1m10bit"},
      {"model 3 realm", index(Model::MODEL_16M_12BIT, IndexBand::Semantic, 256, 0),
       "IndexCompactEntryKey realm 256 exceeds 8-bit max for Model16m12bit"},
      {"model 1 slot", index(Model::MODEL_64K_8BIT, IndexBand::Id, 0, 65536),
       "IndexCompactEntryKey slot 65536 exceeds 16-bit max for Model64k8bit"},
      {"model 3 slot", index(Model::MODEL_16M_12BIT, IndexBand::Id, 0, 1u << 24),
       "IndexCompactEntryKey slot 16777216 exceeds 24-bit max for Model16m12bit"},
      {"realm checked before slot", index(Model::MODEL_1M_10BIT, IndexBand::Id, 5000, 1u << 20),
       "IndexCompactEntryKey realm 5000 exceeds 12-bit max for Model1m10bit"},
      {"model checked before realm", index(Model::MODEL_4G_16BIT, IndexBand::Semantic, 9999, 1u << 31),
       "IndexCompactEntryKey: unsupported model Model4g16bit / kind Semantic"},
  };
  for (const Case& c : cases) EXPECT_EQ(stop_message(c.f), c.message) << c.what;
}

TEST(Keys, CheckIndexRealm) {
  struct Case {
    Model model;
    uint32_t realm;
    const char* error;  // nullptr: ok
  };
  // The realm is 32 bits wide here, so 65536 reaches the check intact; narrowed to the uint16_t
  // that make takes, it would become 0 and pass. The limits equal those make enforces. The model
  // is judged first: 70000 with model 5 reports the model, not the realm.
  const Case cases[] = {
      {Model::MODEL_64K_8BIT, 65535, nullptr},
      {Model::MODEL_64K_8BIT, 65536, "index realm 65536 exceeds limit 65535 for model Model64k8bit"},
      {Model::MODEL_1M_10BIT, 4095, nullptr},
      {Model::MODEL_1M_10BIT, 4096, "index realm 4096 exceeds limit 4095 for model Model1m10bit"},
      {Model::MODEL_16M_12BIT, 255, nullptr},
      {Model::MODEL_16M_12BIT, 0xFFFFFFFF, "index realm 4294967295 exceeds limit 255 for model Model16m12bit"},
      {Model::MODEL_256M_14BIT, 0, "index does not support model Model256m14bit"},
      {Model::MODEL_4G_16BIT, 70000, "index does not support model Model4g16bit"},
      {Model::MODEL_UNKNOWN, 0, "index does not support model Unknown"},
  };
  for (const Case& c : cases) {
    hv::Status st = check_index_realm(c.model, c.realm);
    if (c.error == nullptr) {
      EXPECT_TRUE(st.ok()) << c.realm;
    } else {
      // ASSERT leaves the test here if the status is ok, so error() is read only when there is an
      // error.
      ASSERT_FALSE(st.ok()) << c.error;
      EXPECT_EQ(st.error().code, hv::StatusCode::FailedPrecondition);
      EXPECT_EQ(st.error().message, c.error);
    }
  }
}

TEST(Keys, LettersAndBandNames) {
  // These are the first bytes of the keys above: '8' is 38, 'A' is 41 and 'C' is 43. A model
  // without a letter yields nullopt, not a placeholder byte.
  EXPECT_EQ(model_letter(Model::MODEL_64K_8BIT), uint8_t('8'));
  EXPECT_EQ(model_letter(Model::MODEL_1M_10BIT), uint8_t('A'));
  EXPECT_EQ(model_letter(Model::MODEL_16M_12BIT), uint8_t('C'));
  EXPECT_EQ(model_letter(Model::MODEL_256M_14BIT), std::nullopt);
  EXPECT_EQ(model_letter(Model::MODEL_UNKNOWN), std::nullopt);
  // STREQ compares the characters, not the pointers. The same names appear after "kind" in the
  // stop messages of make.
  EXPECT_STREQ(band_name(IndexBand::Unknown), "Unknown");
  EXPECT_STREQ(band_name(IndexBand::Id), "Id");
  EXPECT_STREQ(band_name(IndexBand::Semantic), "Semantic");
}

}  // namespace memory_keys_test
}  // namespace quorvane::memory
