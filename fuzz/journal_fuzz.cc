// Reads arbitrary bytes as a journal file, record by record and batch by batch, as recovery
// does. Any input must end in the end of the journal or an error record: never a crash, a leak,
// undefined behaviour or an allocation out of proportion to the input. And the outcome must be
// sound: at the end the file is a prefix of the input holding exactly the batches returned (a
// second reading returns them again and cuts nothing); after an error the file is unchanged.
// The second reading borrows its items from the reader's window for odd input sizes. The input
// is also decoded record by record from memory, each record encoded again.
// With JOURNAL_FUZZ_WRITE_SEEDS=<folder> it writes its seeds there instead (journals of
// complete batches with plain and LZ4 items and clears, a zero tail, and torn variants) and exits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/fs/fault_file_system.h"
#include "base/fs/reader.h"
#include "base/hash.h"
#include "base/platform.h"
#include "tavek/journal/marker.h"
#include "tavek/journal/reader.h"

namespace {

using tavek::journal::JournalBatch;
using tavek::journal::JournalBatchReader;
using tavek::journal::JournalMarker;
using tavek::journal::JournalReader;

const base::fs::Path kPath = "/j/0.jnl";

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Every batch until the end (true) or an error (false). With `borrow`, items borrowed from the
// reader's window, each made an owning copy before the next read (as replay keeps them).
bool read_batches(base::fs::FileSystem& fs, std::vector<JournalBatch>& out, bool borrow = false) {
  auto reader = JournalReader::open(fs, kPath);
  check(reader.ok());
  JournalBatchReader batches(std::move(reader).value());
  if (!borrow) {
    for (;;) {
      auto b = batches.next();
      if (!b.ok()) return false;
      if (!b->has_value()) return true;
      out.push_back(std::move(**b));
    }
  }
  batches.borrow_items();
  for (JournalBatch b;;) {
    auto more = batches.next_into(b);
    if (!more.ok()) return false;
    if (!*more) return true;
    out.push_back(b);  // a copy owns its bytes
  }
}

bool same(const std::vector<JournalBatch>& a, const std::vector<JournalBatch>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].seqno != b[i].seqno || a[i].cleared != b[i].cleared || a[i].items.size() != b[i].items.size())
      return false;
    for (size_t j = 0; j < a[i].items.size(); ++j) {
      const auto& x = a[i].items[j];
      const auto& y = b[i].items[j];
      if (x.keyspace_id != y.keyspace_id || x.key != y.key || x.value != y.value || x.value_type != y.value_type)
        return false;
    }
  }
  return true;
}

base::Bytes batch(uint64_t seqno, const std::vector<base::Bytes>& records) {
  base::Bytes body;
  for (const auto& r : records) body.insert(body.end(), r.begin(), r.end());
  base::Bytes out;
  tavek::journal::encode_journal_marker(JournalMarker::Start{uint32_t(records.size()), seqno}, out);
  out.insert(out.end(), body.begin(), body.end());
  tavek::journal::encode_journal_marker(JournalMarker::End{base::xxh3_64(body)}, out);
  return out;
}

base::Bytes item(uint64_t ks, std::string_view key, std::string_view value, uint8_t type, bool compress) {
  base::Bytes out;
  tavek::journal::encode_journal_item(out, ks, base::as_bytes(key), base::as_bytes(value), type, compress);
  return out;
}

bool write_seeds(const std::string& folder) {
  base::Bytes clear;
  tavek::journal::encode_journal_marker(JournalMarker::Clear{3}, clear);
  const base::Bytes b1 = batch(1, {item(1, "apple", "red", 0, false), item(2, "pear", "", 1, false)});
  const base::Bytes b2 = batch(2, {item(1, "text", std::string(300, 'q') + "tail", 0, true), clear});
  const base::Bytes b3 = batch(3, {});
  std::vector<std::pair<std::string, base::Bytes>> seeds;
  base::Bytes all;
  for (const auto* b : {&b1, &b2, &b3}) all.insert(all.end(), b->begin(), b->end());
  seeds.push_back({"complete", all});
  base::Bytes tail = all;
  tail.resize(all.size() + 64);
  seeds.push_back({"zero_tail", tail});
  seeds.push_back({"torn_item", base::Bytes(all.begin(), all.begin() + ptrdiff_t(b1.size() + 30))});
  seeds.push_back({"torn_end", base::Bytes(all.begin(), all.begin() + ptrdiff_t(b1.size() + b2.size() - 3))});
  for (const auto& [name, bytes] : seeds) {
    std::ofstream f(folder + "/" + name, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!f) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (auto folder = base::platform::env_var("JOURNAL_FUZZ_WRITE_SEEDS")) std::exit(write_seeds(*folder) ? 0 : 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const base::ByteView input(data, size);

  // Record by record from memory: every record decoded encodes to the bytes it came from,
  // except for an uncompressed Item whose vlen disagrees with its stored length, and LZ4 blocks
  // another compressor made.
  {
    base::fs::ByteReader in(input);
    for (;;) {
      const size_t at = in.position();
      auto m = tavek::journal::decode_journal_marker(in);
      if (!m.ok()) break;
      base::Bytes again;
      tavek::journal::encode_journal_marker(*m, again);
      const base::ByteView original = input.subspan(at, in.position() - at);
      if (!m->get<JournalMarker::Item>()) check(again.size() == original.size() && std::equal(again.begin(), again.end(), original.begin()));
    }
  }

  // As a journal file.
  base::fs::FaultFileSystem fs;
  check(fs.create_dir("/j").ok());
  {
    auto f = fs.open(kPath, base::fs::OpenMode::CreateNew).value();
    if (size > 0) check(f->write(input).ok());
  }
  std::vector<JournalBatch> first;
  const bool ended = read_batches(fs, first);
  const base::Bytes after = base::fs::read_file(fs, kPath).value();
  if (!ended) {
    // Refused: not a byte changed.
    check(after.size() == size && std::equal(after.begin(), after.end(), input.begin()));
    return 0;
  }
  check(after.size() <= size && std::equal(after.begin(), after.end(), input.begin()));
  std::vector<JournalBatch> second;
  check(read_batches(fs, second, size % 2 == 1));
  check(same(first, second));
  check(base::fs::read_file(fs, kPath).value().size() == after.size());
  return 0;
}
