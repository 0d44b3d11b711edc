// Inside the amqp module: the deliveries of one consumer session that the broker still counts as
// unacknowledged, what their callers decided about them, and how that goes on the wire. Used by
// the consumer's connection thread alone.
//
// The acks at the front (every delivery before them already settled with the broker) go as one
// basic.ack with `multiple` up to the last of them; every other decision goes on its own. A tag
// is put on the wire once: a second decision about it, or one about a tag never delivered in
// this session, changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace platform::amqp {

class Settlements {
 public:
  enum class Kind { pending, ack, requeue, drop };

  // One basic.ack (kind ack) or basic.reject (requeue or drop).
  struct Wire {
    uint64_t tag = 0;
    Kind kind = Kind::ack;
    bool multiple = false;
    bool operator==(const Wire&) const = default;
  };

  void delivered(uint64_t tag) { open_[tag] = Kind::pending; }

  // False when the tag is unknown or already decided.
  bool decide(uint64_t tag, Kind kind) {
    const auto found = open_.find(tag);
    if (found == open_.end() || found->second != Kind::pending) return false;
    found->second = kind;
    return true;
  }

  // What to send now, in order; the tags returned are forgotten.
  std::vector<Wire> take_wire() {
    std::vector<Wire> wire;
    while (!open_.empty() && open_.begin()->second != Kind::pending) {
      const auto first = open_.begin();
      if (first->second != Kind::ack) {
        wire.push_back({first->first, first->second, false});
        open_.erase(first);
        continue;
      }
      auto end = first;
      uint64_t last = first->first;
      std::size_t count = 0;
      for (; end != open_.end() && end->second == Kind::ack; ++end, ++count) last = end->first;
      wire.push_back({last, Kind::ack, count > 1});
      open_.erase(first, end);
    }
    for (auto at = open_.begin(); at != open_.end();) {
      if (at->second == Kind::pending) {
        ++at;
        continue;
      }
      wire.push_back({at->first, at->second, false});
      at = open_.erase(at);
    }
    return wire;
  }

  void clear() { open_.clear(); }

 private:
  std::map<uint64_t, Kind> open_;  // by tag: delivered, not yet on the wire
};

}  // namespace platform::amqp
