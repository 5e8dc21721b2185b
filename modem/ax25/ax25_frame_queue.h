// A channel's transmit queue: frames with their check sequence, oldest first.
//
// Beside the frames it keeps what is asked of the whole queue at every frame a client
// sends: the bytes held, how many copies of each frame are held, and per address text
// (the address bytes read without their extension bit) the queued I frames and RR
// commands. They change with every change of the queue, so asking costs the same however
// many frames are queued. The frames are reached read-only; what leaves goes through
// pop_front or take_front.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>

class TFrameQueue {
public:
  using const_iterator = std::deque<std::string>::const_iterator;

  TFrameQueue() = default;
  TFrameQueue(std::initializer_list<std::string> frames);
  TFrameQueue(const TFrameQueue& other);
  TFrameQueue(TFrameQueue&& other);
  TFrameQueue& operator=(const TFrameQueue& other);
  TFrameQueue& operator=(TFrameQueue&& other);

  void push_back(std::string frame);
  void pop_front();
  // The oldest frame, moved out of the queue.
  std::string take_front();
  void clear();

  const std::string& front() const { return Queued.front(); }
  const std::string& back() const { return Queued.back(); }
  const std::string& operator[](std::size_t i) const { return Queued[i]; }
  std::size_t size() const { return Queued.size(); }
  bool empty() const { return Queued.empty(); }
  const_iterator begin() const { return Queued.begin(); }
  const_iterator end() const { return Queued.end(); }
  const std::deque<std::string>& Frames() const { return Queued; }

  std::size_t Bytes() const { return TotalBytes; }
  bool Holds(std::string_view frame) const;
  // `addr`: the address bytes of a frame as ReadFrameHead gives them.
  std::size_t IFramesTo(std::string_view addr) const;
  std::size_t RRCommandsTo(std::string_view addr) const;
  // Takes out the RR commands to that address text; looks at the frames only when there
  // are some.
  void RemoveRRCommandsTo(std::string_view addr);

private:
  // Address bytes compared as address text: without their extension bit.
  struct TAddrTextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view addr) const;
  };
  struct TAddrTextEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
  };
  struct TAddrCounts {
    uint32_t IFrames = 0;
    uint32_t RRCommands = 0;
  };

  void Count(const std::string& frame);
  void Uncount(const std::string& frame);
  void Recount();

  std::deque<std::string> Queued;
  std::size_t TotalBytes = 0;
  // Keyed by a view of the newest copy of each frame: the oldest frame, which is the one
  // that leaves, is then the key's frame only when it is the last copy. A deque keeps its
  // elements in place when frames are added at the back or taken at the front.
  std::unordered_map<std::string_view, uint32_t> Copies;
  std::unordered_map<std::string, TAddrCounts, TAddrTextHash, TAddrTextEqual> ByAddr;
};
