/*
 * Keeps the transmit deque and, beside it, counts taken from the frames, so that KissOptimize's
 * duplicate and per-address questions are answered by map lookups. Each push or pop goes through
 * Count or Uncount, and every other change goes through Recount, which rebuilds all counts from
 * scratch. Copies holds views into the deque's strings, so any step that can move frames inside
 * the deque must end in Recount, and a frame must be uncounted while it is still in place.
 */
#include "ax25_frame_queue.h"

#include "ax25_frame.h"

#include <algorithm>

namespace {

bool CountedByAddr(const TFrameHead& h) {
  return h.Type == FrameI || (h.Type == FrameRR && h.Cmd == 1);
}

} // namespace

std::size_t TFrameQueue::TAddrTextHash::operator()(std::string_view addr) const {
  // FNV-1a over each byte shifted right by one, so fields that differ only in extension bits hash
  // alike, as TAddrTextEqual requires.
  std::size_t h = 14695981039346656037ull;
  for (const char c : addr)
    h = (h ^ (static_cast<uint8_t>(c) >> 1)) * 1099511628211ull;
  return h;
}

bool TFrameQueue::TAddrTextEqual::operator()(std::string_view a, std::string_view b) const {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return (static_cast<uint8_t>(x) >> 1) == (static_cast<uint8_t>(y) >> 1);
  });
}

TFrameQueue::TFrameQueue(std::initializer_list<std::string> frames) : Queued(frames) {
  Recount();
}

TFrameQueue::TFrameQueue(const TFrameQueue& other) : Queued(other.Queued) {
  Recount();
}

TFrameQueue::TFrameQueue(TFrameQueue&& other) : Queued(std::move(other.Queued)) {
  // Emptying the source drops its counts, whose views pointed into the frames now held here.
  other.clear();
  Recount();
}

TFrameQueue& TFrameQueue::operator=(const TFrameQueue& other) {
  if (this != &other) {
    Queued = other.Queued;
    Recount();
  }
  return *this;
}

TFrameQueue& TFrameQueue::operator=(TFrameQueue&& other) {
  if (this != &other) {
    Queued = std::move(other.Queued);
    other.clear();
    Recount();
  }
  return *this;
}

void TFrameQueue::push_back(std::string frame) {
  Queued.push_back(std::move(frame));
  Count(Queued.back());
}

void TFrameQueue::pop_front() {
  // Uncount runs first because the Copies key may view this very frame, and the lookup needs it
  // still in place.
  Uncount(Queued.front());
  Queued.pop_front();
}

std::string TFrameQueue::take_front() {
  Uncount(Queued.front());
  std::string frame = std::move(Queued.front());
  Queued.pop_front();
  return frame;
}

void TFrameQueue::clear() {
  Queued.clear();
  TotalBytes = 0;
  Copies.clear();
  ByAddr.clear();
}

bool TFrameQueue::Holds(std::string_view frame) const {
  return Copies.contains(frame);
}

std::size_t TFrameQueue::IFramesTo(std::string_view addr) const {
  const auto it = ByAddr.find(addr);
  return it == ByAddr.end() ? 0 : it->second.IFrames;
}

std::size_t TFrameQueue::RRCommandsTo(std::string_view addr) const {
  const auto it = ByAddr.find(addr);
  return it == ByAddr.end() ? 0 : it->second.RRCommands;
}

void TFrameQueue::RemoveRRCommandsTo(std::string_view addr) {
  // The count lets the common case skip scanning the whole deque.
  if (RRCommandsTo(addr) == 0) return;
  const TAddrTextEqual same;
  std::erase_if(Queued, [&](const std::string& f) {
    const TFrameHead q = ReadFrameHead(f);
    return q.Type == FrameRR && q.Cmd == 1 && same(q.Addr, addr);
  });
  // Frames behind the removed ones have moved: every view is made again.
  Recount();
}

void TFrameQueue::Count(const std::string& frame) {
  TotalBytes += frame.size();
  // The key views the string inside the deque, and the value counts how many equal frames are
  // queued.
  const auto [copy, first] = Copies.try_emplace(frame, 0);
  ++copy->second;
  if (!first) {
    // The key goes to this, the newest copy.
    auto node = Copies.extract(copy);
    node.key() = frame;
    Copies.insert(std::move(node));
  }
  const TFrameHead h = ReadFrameHead(frame);
  if (!CountedByAddr(h)) return;
  auto at = ByAddr.find(h.Addr);
  if (at == ByAddr.end()) at = ByAddr.emplace(std::string(h.Addr), TAddrCounts{}).first;
  ++(h.Type == FrameI ? at->second.IFrames : at->second.RRCommands);
}

void TFrameQueue::Uncount(const std::string& frame) {
  TotalBytes -= frame.size();
  const auto copy = Copies.find(frame);
  // The frame must be queued and counted, since neither this find nor the ByAddr lookup is checked
  // against end.
  if (--copy->second == 0) Copies.erase(copy);
  const TFrameHead h = ReadFrameHead(frame);
  if (!CountedByAddr(h)) return;
  const auto at = ByAddr.find(h.Addr);
  --(h.Type == FrameI ? at->second.IFrames : at->second.RRCommands);
  // Entries are erased once both counts reach zero, so that lookups report 0 through the missing
  // key.
  if (at->second.IFrames == 0 && at->second.RRCommands == 0) ByAddr.erase(at);
}

void TFrameQueue::Recount() {
  TotalBytes = 0;
  Copies.clear();
  ByAddr.clear();
  for (const std::string& f : Queued)
    Count(f);
}
