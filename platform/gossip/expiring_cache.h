// A map of message ids that forgets its entries after a fixed time and, when full, the least
// recently stored one, so that neither time nor a flood of messages can grow it without bound.
//
// Single-threaded value.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <list>
#include <unordered_map>
#include <utility>

#include "platform/gossip/wire.h"

namespace vorel::gossip {

// Message ids are BLAKE3 outputs the node computed itself, so any 8 of their bytes hash well.
struct MessageIdHash {
  size_t operator()(const MessageId& id) const {
    uint64_t v;
    std::memcpy(&v, id.data(), sizeof v);
    return static_cast<size_t>(v);
  }
};

template <typename Value>
class ExpiringCache {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  ExpiringCache(Duration ttl, size_t capacity) : ttl_(ttl), capacity_(capacity) {}
  // The index points into the list: a copy would point into the original.
  ExpiringCache(const ExpiringCache&) = delete;
  ExpiringCache& operator=(const ExpiringCache&) = delete;
  ExpiringCache(ExpiringCache&&) = default;
  ExpiringCache& operator=(ExpiringCache&&) = default;

  // Stores or replaces `id`, its lifetime starting at `now`.
  void put(const MessageId& id, Value value, TimePoint now) {
    expire(now);
    if (auto it = index_.find(id); it != index_.end()) {
      order_.erase(it->second);
      index_.erase(it);
    }
    if (capacity_ == 0) return;
    while (index_.size() >= capacity_) pop_oldest();
    order_.push_back(Entry{id, now + ttl_, std::move(value)});
    index_.emplace(id, std::prev(order_.end()));
  }

  const Value* find(const MessageId& id, TimePoint now) const {
    auto it = index_.find(id);
    if (it == index_.end() || it->second->expires <= now) return nullptr;
    return &it->second->value;
  }
  bool contains(const MessageId& id, TimePoint now) const { return find(id, now) != nullptr; }

  // Entries are kept in the order they were stored, which with one lifetime for all is also the
  // order in which they expire.
  void expire(TimePoint now) {
    while (!order_.empty() && order_.front().expires <= now) pop_oldest();
  }

  size_t size() const { return index_.size(); }

 private:
  struct Entry {
    MessageId id;
    TimePoint expires;
    Value value;
  };

  void pop_oldest() {
    index_.erase(order_.front().id);
    order_.pop_front();
  }

  Duration ttl_;
  size_t capacity_;
  std::list<Entry> order_;
  std::unordered_map<MessageId, typename std::list<Entry>::iterator, MessageIdHash> index_;
};

}  // namespace vorel::gossip
