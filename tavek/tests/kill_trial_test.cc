// Kill trials on real files: a forked child opens a database, writes, and reports each write
// the database acknowledged through a pipe; the parent kills it with SIGKILL at a random
// moment (during its open, its writes, a flush, a compaction or a journal rotation) and
// reopens the folder. The reopen must succeed, hold every acknowledged write (a key may also
// show the one write in flight when the child died), and leave the active journal ending
// exactly at a complete batch. Each trial runs a few lives on one folder, so that a child is
// also killed while it recovers, or while it flushes what it recovered.
//
// QUORVANE_KILL_TRIALS=n runs n trials (from seed QUORVANE_KILL_SEED, default 1) instead of the
// few CI runs; scripts/kill_trials.sh runs many more.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "tavek/database.h"
#include "tavek/testing/database_testing.h"

namespace tavek {
namespace kill_trial_test {

using base::fs::Path;
using testing::bytes;

// The writes of a trial: op i writes key "k{i % keys}": a removal when i % 7 == 3, else a
// value made from i, so that the value read tells which op wrote it.
struct Workload {
  uint64_t keys = 61;
  size_t max_value = 3000;  // values of 8 .. max_value + 7 bytes
  size_t fixed_value = 0;   // when set, every value has this size

  std::string key(uint64_t i) const { return "k" + std::to_string(i % keys); }
  bool is_remove(uint64_t i) const { return !fixed_value && i % 7 == 3; }
  std::optional<std::string> value(uint64_t i) const {
    if (is_remove(i)) return std::nullopt;
    const size_t size = fixed_value ? fixed_value : size_t(i * 37 % max_value) + 8;
    const base::Bytes filler = testing::noise(size, i + 1);
    std::string out = "v" + std::to_string(i) + ":" + std::string(base::as_chars(filler));
    out.resize(size);
    return out;
  }
};

// What the folder must hold: key -> value, nothing when removed or never written.
using State = std::map<std::string, std::optional<std::string>>;

// Reported by a child once its database is open.
constexpr uint64_t kReady = UINT64_MAX;

// The child's body: opens the database (making "items" with `memtable_size` on its first open),
// reports kReady, runs ops from `first_op` on, and reports each acknowledged op's number on
// `fd` (8 bytes each); after `max_ops` ops it waits to be killed.
void child_body(const DatabaseConfig& config, const Workload& w, uint64_t memtable_size, uint64_t first_op,
                uint64_t max_ops, int fd) {
  auto db = Database::open(config);
  if (!db.ok()) _exit(2);
  std::shared_ptr<Keyspace> items;
  if (db->inner().shared->keyspaces->read()->count("items")) {
    items = db->keyspace("items").value();
  } else {
    KeyspaceCreateOptions options;
    options.max_memtable_size = memtable_size;
    items = testing::create_keyspace(*db, "items", options);
  }
  if (write(fd, &kReady, sizeof kReady) != sizeof kReady) _exit(5);
  for (uint64_t n = 0; n < max_ops; ++n) {
    const uint64_t i = first_op + n;
    const std::optional<std::string> value = w.value(i);
    auto r = value ? items->insert(bytes(w.key(i)), bytes(*value)) : items->remove(bytes(w.key(i)));
    if (!r.ok()) _exit(4);
    if (write(fd, &i, sizeof i) != sizeof i) _exit(5);
  }
  for (;;) pause();
}

// The child process: never returns, not even by an exception, into the test that forked it.
[[noreturn]] void run_child(const DatabaseConfig& config, const Workload& w, uint64_t memtable_size,
                            uint64_t first_op, uint64_t max_ops, int fd) {
  try {
    child_body(config, w, memtable_size, first_op, max_ops, fd);
  } catch (...) {
  }
  _exit(6);
}

// A running child and the parent's end of its pipe.
class Child {
 public:
  Child(const DatabaseConfig& config, const Workload& w, uint64_t memtable_size, uint64_t first_op,
        uint64_t max_ops) {
    int fds[2];
    if (pipe(fds) != 0) base::stop("pipe failed");
    pid_ = fork();
    if (pid_ < 0) base::stop("fork failed");
    if (pid_ == 0) {
      close(fds[0]);
      run_child(config, w, memtable_size, first_op, max_ops, fds[1]);
    }
    close(fds[1]);
    fd_ = fds[0];
  }
  ~Child() {
    if (fd_ >= 0) kill_and_reap();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads what the child reported within `timeout_ms` (-1: until something comes); false once
  // the pipe is closed.
  bool read_acks(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return true;
    uint64_t buf[512];
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    // Writes of 8 bytes to a pipe are atomic, and a read returns whole ones.
    for (ssize_t i = 0; i < n / 8; ++i) {
      if (buf[i] == kReady) {
        ready_ = true;
      } else {
        acked_.push_back(buf[i]);
      }
    }
    return true;
  }
  // SIGKILL, then every report left in the pipe. Returns the child's wait status.
  int kill_and_reap() {
    if (pid_ > 0) kill(pid_, SIGKILL);
    while (read_acks(-1)) {
    }
    close(fd_);
    fd_ = -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    return status;
  }
  const std::vector<uint64_t>& acked() const { return acked_; }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::vector<uint64_t> acked_;
  bool ready_ = false;
};

// Reopens the folder of `config` after a kill and checks it against `state` with the ops the
// child acknowledged (`first_op` on, `acked` of them) applied, the op in flight allowed
// (applied to `state` when it shows). Then the active journal is read to its end: nothing is
// cut. Returns the active journal's path.
Path reopen_and_check(const DatabaseConfig& config, const Workload& w, State& state, uint64_t first_op,
                      uint64_t acked, const std::string& where) {
  for (uint64_t i = first_op; i < first_op + acked; ++i) state[w.key(i)] = w.value(i);
  const uint64_t in_flight = first_op + acked;
  DatabaseConfig reopen = config;
  reopen.worker_threads = 0;
  Path active;
  {
    auto db = Database::open(reopen);
    EXPECT_TRUE(db.ok()) << where << ": " << db.error().debug();
    if (!db.ok()) return active;
    // The first child may have died before it made the keyspace.
    if (!db->inner().shared->keyspaces->read()->count("items")) {
      EXPECT_EQ(acked, 0u) << where;
      return active;
    }
    auto items = db->keyspace("items").value();
    for (const auto& [key, want] : state) {
      auto got = items->get(bytes(key));
      EXPECT_TRUE(got.ok()) << where << ": " << got.error().debug();
      if (!got.ok()) continue;
      const std::optional<std::string> value = *got ? std::optional<std::string>((*got)->chars()) : std::nullopt;
      if (value == want) continue;
      const bool shows_in_flight = w.key(in_flight) == key && value == w.value(in_flight);
      EXPECT_TRUE(shows_in_flight) << where << ": key " << key << " holds "
                                   << (value ? value->substr(0, value->find(':')) : "<none>") << ", acknowledged "
                                   << (want ? want->substr(0, want->find(':')) : "<none>");
      state[key] = value;
    }
    if (auto got = items->get(bytes(w.key(in_flight))); got.ok() && !state.count(w.key(in_flight))) {
      // A key first written by the op in flight.
      if (*got) {
        EXPECT_EQ(std::optional<std::string>((*got)->chars()), w.value(in_flight)) << where;
        state[w.key(in_flight)] = std::string((*got)->chars());
      }
    }
    active = db->shared()->journal->lock_writer().value()->path();
  }
  base::fs::FileSystem& fs = base::fs::posix_file_system();
  const uint64_t size = fs.metadata(active).value().size;
  journal::JournalBatchReader reader(journal::JournalReader::open(fs, active).value());
  for (;;) {
    auto batch = reader.next();
    EXPECT_TRUE(batch.ok()) << where << ": " << batch.error().debug();
    if (!batch.ok() || !*batch) break;
  }
  EXPECT_EQ(reader.reader().last_valid_pos(), size) << where;
  EXPECT_EQ(fs.metadata(active).value().size, size) << where;
  return active;
}

uint64_t env_number(const char* name, uint64_t otherwise) {
  const char* text = std::getenv(name);
  return text ? std::strtoull(text, nullptr, 10) : otherwise;
}

// Kills at random moments within the first tens of milliseconds of each life, with memtables
// of 16 KiB so that flushes, compactions and their journal upkeep run all the time.
TEST(KillTrials, EveryAcknowledgedWriteSurvivesAKill) {
  const uint64_t trials = env_number("QUORVANE_KILL_TRIALS", 12);
  const uint64_t first_seed = env_number("QUORVANE_KILL_SEED", 1);
  const Workload w;
  for (uint64_t seed = first_seed; seed < first_seed + trials; ++seed) {
    const std::string trial = "seed " + std::to_string(seed);
    TempDir tmp;
    DatabaseConfig config(tmp.path() / "db");
    config.worker_threads = 2;
    std::mt19937_64 rng(seed);
    State state;
    uint64_t first_op = 0;
    for (int life = 0; life < 3; ++life) {
      const std::string where = trial + " life " + std::to_string(life);
      Child child(config, w, 16 << 10, first_op, UINT64_MAX);
      // One life in four is killed counting from its start, often inside its open (and
      // recovery); the others once they write.
      const bool from_start = rng() % 4 == 0;
      while (!from_start && !child.ready() && child.read_acks(-1)) {
      }
      const int delay_ms = int(rng() % (from_start ? 30 : 50));
      for (int waited = 0; waited < delay_ms; ++waited) child.read_acks(1);
      const int status = child.kill_and_reap();
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << where << ": status " << status;
      const auto& acked = child.acked();
      for (size_t i = 0; i < acked.size(); ++i) ASSERT_EQ(acked[i], first_op + i) << where;
      reopen_and_check(config, w, state, first_op, acked.size(), where);
      if (::testing::Test::HasFailure()) return;
      first_op += acked.size() + 1;  // the op in flight is never written again
    }
  }
}

// Rotation and retirement under load: values of 32 KiB and memtables of 1 MiB carry the
// active journal past 64,000,000 bytes, so that a worker seals it into 1.jnl and, once the
// flushes have caught up with it, deletes 0.jnl; a few writes later the child is killed. The
// reopen holds every acknowledged write and takes up 1.jnl. The child writes at most 7/4 of the
// threshold: 1.jnl never grows past it, so however far the child runs ahead of this process
// (the pipe holds all its reports) 1.jnl is the journal it dies with.
TEST(KillTrials, RotationAndRetirementUnderLoad) {
  TempDir tmp;
  DatabaseConfig config(tmp.path() / "db");
  config.worker_threads = 2;
  Workload w;
  w.keys = 50;
  w.fixed_value = 32 << 10;
  const uint64_t max_ops = 7 * journal::kJournalSealThreshold / 4 / w.fixed_value;  // ends the wait below
  const Path first = config.path / "0.jnl";
  const Path second = config.path / "1.jnl";
  State state;
  Child child(config, w, 1 << 20, 0, max_ops);
  bool sealed = false;
  bool retired = false;
  size_t retired_at = 0;
  while (child.read_acks(1)) {
    sealed = sealed || std::filesystem::exists(second);
    if (sealed && !retired && !std::filesystem::exists(first)) {
      retired = true;
      retired_at = child.acked().size();
    }
    if (retired && child.acked().size() >= retired_at + 20) break;
    if (child.acked().size() >= max_ops) break;
  }
  const int status = child.kill_and_reap();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  ASSERT_TRUE(sealed) << child.acked().size() << " writes";
  ASSERT_TRUE(retired) << child.acked().size() << " writes";
  EXPECT_GT(child.acked().size() * w.fixed_value, journal::kJournalSealThreshold);
  for (size_t i = 0; i < child.acked().size(); ++i) ASSERT_EQ(child.acked()[i], i);

  EXPECT_EQ(reopen_and_check(config, w, state, 0, child.acked().size(), "after the kill"), second);
  EXPECT_FALSE(std::filesystem::exists(first));
}

}  // namespace kill_trial_test
}  // namespace tavek
