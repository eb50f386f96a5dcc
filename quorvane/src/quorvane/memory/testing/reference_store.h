// A reference of the in-process store's cell semantics for differential tests, written the
// plain way: committed cells in a sorted vector, the staging as the list of sets in staging
// order and the list of deletions, every read searching them linearly, every scan building its
// overlay afresh. Time is a parameter, so expiry is exact.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace quorvane::memory::testing {

class ReferenceStore {
 public:
  struct Cell {
    std::string key, value;
    int64_t expires_at;
  };
  // A matcher as data: kind 0 exact, 1 prefix, 2 masked (zero bytes of `bytes` are wildcards).
  struct Matcher {
    int kind;
    std::string bytes;
    std::string prefix() const {
      if (kind != 2) return bytes;
      return bytes.substr(0, std::min(bytes.find('\0'), bytes.size()));
    }
    bool matches(const std::string& key) const {
      if (kind == 0) return key == bytes;
      if (kind == 1) return key.compare(0, bytes.size(), bytes) == 0 && key.size() >= bytes.size();
      if (key.size() < bytes.size()) return false;
      for (size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] != 0 && bytes[i] != key[i]) return false;
      return true;
    }
  };

  static bool live(int64_t exp, int64_t now) { return exp <= 0 || exp >= now; }
  static bool begins(const std::string& key, const std::string& prefix) {
    return key.size() >= prefix.size() && key.compare(0, prefix.size(), prefix) == 0;
  }
  // Byte order of std::string compares chars; keys are compared as unsigned bytes.
  static bool less(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return uint8_t(x) < uint8_t(y); });
  }

  // Committed view (no staging).
  std::optional<std::string> get(const std::string& key, int64_t now) const {
    auto c = committed_.find(key);
    if (c == committed_.end() || !live(c->second.second, now)) return std::nullopt;
    return c->second.first;
  }

  // Mutable-view reads.
  std::optional<std::string> staged_get(const std::string& key, int64_t now) const {
    for (const std::string& d : deletes_)
      if (d == key) return std::nullopt;
    for (auto it = sets_.rbegin(); it != sets_.rend(); ++it)
      if (it->key == key) return live(it->expires_at, now) ? std::optional(it->value) : std::nullopt;
    return get(key, now);
  }

  // The cells a scan visits (key, value, expires_at), without or with the staging.
  std::vector<Cell> scan(const Matcher& m, int64_t now, bool with_staging) const {
    const std::string prefix = m.prefix();
    std::map<std::string, Cell, decltype(&less)> merged(&less);
    for (const auto& [k, v] : committed_)
      if (begins(k, prefix)) merged.insert_or_assign(k, Cell{k, v.first, v.second});
    if (with_staging) {
      for (const Cell& s : sets_)
        if (begins(s.key, prefix)) merged.insert_or_assign(s.key, s);
      for (const std::string& d : deletes_) merged.erase(d);
    }
    std::vector<Cell> out;
    for (const auto& [k, c] : merged) {
      if (!live(c.expires_at, now)) continue;
      if (!m.matches(k)) break;
      out.push_back(c);
    }
    return out;
  }

  void set(const std::string& key, const std::string& value, int64_t expires_at) {
    sets_.push_back({key, value, expires_at});
  }
  void del(const Matcher& m) {
    const std::string prefix = m.prefix();
    std::vector<std::string> keys;
    for (const auto& [k, v] : committed_) keys.push_back(k);
    std::sort(keys.begin(), keys.end(), &less);
    for (const std::string& k : keys) {
      if (!begins(k, prefix) || less(k, prefix)) continue;
      if (m.matches(k))
        deletes_.push_back(k);
      else
        break;
    }
    std::erase_if(sets_, [&](const Cell& s) { return begins(s.key, prefix) && m.matches(s.key); });
  }
  void commit() {
    for (const Cell& s : sets_) committed_[s.key] = {s.value, s.expires_at};
    for (const std::string& d : deletes_) committed_.erase(d);
    sets_.clear();
    deletes_.clear();
  }
  void drop_staging() {
    sets_.clear();
    deletes_.clear();
  }
  void clear() { committed_.clear(); }

 private:
  std::map<std::string, std::pair<std::string, int64_t>> committed_;
  std::vector<Cell> sets_;
  std::vector<std::string> deletes_;
};

}  // namespace quorvane::memory::testing
