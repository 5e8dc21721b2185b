// The transmit queue's counts against the same figures found by looking at every queued
// frame, after each step of sequences of appends, drains, clears, removals and copies,
// and its KISS optimisation decisions against the decisions of a scan of the frames.
#include "ax25.h"
#include "ax25_frame.h"
#include "ax25_frame_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

// True only for an RR supervisory frame parsed as a command (Cmd 1). An RR response with the same
// address is not counted, so RRA and RRAResponse are told apart here.
bool IsRRCommand(const TParsedFrame& p) {
  return p.Type == FrameRR && p.Cmd == 1;
}

// The optimisation as a scan of the list, every frame parsed in full.
bool ScanOptimize(const std::string& frame, std::deque<std::string>& list) {
  if (list.empty()) return true;
  // Equality is byte for byte, so IA and IA2 (same address, different info) are not copies.
  if (std::find(list.begin(), list.end(), frame) != list.end()) return false;
  const TParsedFrame p = ParseFrame(frame);
  if (IsRRCommand(p)) {
    for (const std::string& listed : list) {
      const TParsedFrame q = ParseFrame(listed);
      if (q.Type == FrameI && q.AddrText == p.AddrText) return false;
    }
    return true;
  }
  if (p.Type == FrameI)
    std::erase_if(list, [&](const std::string& listed) {
      const TParsedFrame q = ParseFrame(listed);
      return IsRRCommand(q) && q.AddrText == p.AddrText;
    });
  return true;
}

std::size_t ScanCount(const std::deque<std::string>& list, const std::string& to, bool iFrames) {
  const std::string text = ParseFrame(to).AddrText;
  return std::count_if(list.begin(), list.end(), [&](const std::string& f) {
    const TParsedFrame q = ParseFrame(f);
    return q.AddrText == text && (iFrames ? q.Type == FrameI : IsRRCommand(q));
  });
}

std::string I(const char* info, const char* address, uint8_t cmd = 1) {
  return BuildFrame(info, address, 0xF0, 2, 5, ClassI, FrameI, 0, cmd);
}
std::string RR(uint8_t nr, const char* address, uint8_t cmd = 1) {
  return BuildFrame("", address, 0, nr, 0, ClassS, FrameRR, 1, cmd);
}

// 20 address bytes none of which ends the field, then a control byte and the check
// sequence: its address text is read up to the limit of the frame.
std::string Unended() {
  std::string f(20, '\x82');
  f += '\x00';
  AppendFCS(f);
  return f;
}

// The frames come in pairs that differ in one respect: info (IA2), command bit (IAResponse), an
// added digipeater (IAVia) and destination (IB). RR has the same set, with N(R) as the changed
// field (RRA2). UI is neither kind, Short is too short to read and Long has an unended address.
const std::string IA = I("data", "DEST,SRC");
const std::string IA2 = I("more", "DEST,SRC");
const std::string IAResponse = I("data", "DEST,SRC", 0);
const std::string IAVia = I("data", "DEST,SRC,DIGI");
const std::string IB = I("data", "OTHER,SRC");
const std::string RRA = RR(2, "DEST,SRC");
const std::string RRA2 = RR(3, "DEST,SRC");
const std::string RRAResponse = RR(2, "DEST,SRC", 0);
const std::string RRAVia = RR(2, "DEST,SRC,DIGI");
const std::string RRB = RR(2, "OTHER,SRC");
const std::string UI = BuildFrame("x", "DEST,SRC", 0xF0, 0, 0, ClassU, FrameUI, 0, 1);
const std::string Short("\x01\x02", 2);
const std::string Long = Unended();
// Alphabet is both the pool the random test draws from and the set of frames whose counts are
// checked after every step.
const std::vector<std::string> Alphabet = {IA,          IA2,    IAResponse, IAVia, IB,    RRA, RRA2,
                                           RRAResponse, RRAVia, RRB,        UI,    Short, Long};

enum class TOp { Push, Offer, PopFront, TakeFront, Clear, RemoveRR, Copy, Move };
struct TStep {
  TOp Op;
  std::string Frame; // pushed, offered, or naming the address of a removal
};

// A queue and the plain list it must hold, stepped together.
class TQueuePair {
public:
  // Applies one step to queue and list alike. Offer and TakeFront also compare the queue's answer
  // with the list's before the step goes on.
  void Step(const TStep& s) {
    switch (s.Op) {
    case TOp::Push:
      Q.push_back(s.Frame);
      List.push_back(s.Frame);
      break;
    case TOp::Offer: {
      // ScanOptimize runs first because it may erase RR commands from List, while KissOptimize
      // edits Q. Both results must agree before the frame is appended to each.
      const bool scanned = ScanOptimize(s.Frame, List);
      ASSERT_EQ(KissOptimize(1, s.Frame, Q), scanned);
      if (scanned) {
        Q.push_back(s.Frame);
        List.push_back(s.Frame);
      }
      break;
    }
    case TOp::PopFront:
      // Draining an empty queue is skipped rather than tested, since random steps often empty it.
      if (List.empty()) return;
      Q.pop_front();
      List.pop_front();
      break;
    case TOp::TakeFront:
      if (List.empty()) return;
      ASSERT_EQ(Q.take_front(), List.front());
      List.pop_front();
      break;
    case TOp::Clear:
      Q.clear();
      List.clear();
      break;
    case TOp::RemoveRR: {
      // The queue removes by the address read from the frame head, while the list matches parsed
      // address text. This step therefore also checks that both readings select the same frames.
      const std::string text = ParseFrame(s.Frame).AddrText;
      Q.RemoveRRCommandsTo(ReadFrameHead(s.Frame).Addr);
      std::erase_if(List, [&](const std::string& f) {
        const TParsedFrame q = ParseFrame(f);
        return IsRRCommand(q) && q.AddrText == text;
      });
      break;
    }
    case TOp::Copy: {
      // Copy, clear the original, then assign back. The queue ends as it was only if the copy kept
      // its frames and counts when the source was cleared.
      const TFrameQueue copy(Q);
      Q.clear();
      Q = copy;
      break;
    }
    case TOp::Move: {
      // The moved-from queue must be empty with zero bytes, and it is then reused as the target of
      // move assignment.
      TFrameQueue moved(std::move(Q));
      EXPECT_TRUE(Q.empty() && Q.Bytes() == 0); // NOLINT: the moved-from queue is reused
      Q = std::move(moved);
      break;
    }
    }
  }

  // The counts equal those found by looking at every frame.
  void ExpectCountsOfTheFrames() const {
    // Frames() must equal the list in order and with duplicates, so every count below is checked
    // against known contents.
    ASSERT_EQ(Q.Frames(), List);
    EXPECT_EQ(Q.size(), List.size());
    // Bytes must be the sum of the frame lengths; for example, {IA, RRB, IA} gives
    // 2*IA.size()+RRB.size().
    EXPECT_EQ(Q.Bytes(),
              std::accumulate(List.begin(), List.end(), std::size_t{0},
                              [](std::size_t n, const std::string& f) { return n + f.size(); }));
    for (std::size_t i = 0; i < Alphabet.size(); ++i) {
      const std::string& f = Alphabet[i];
      SCOPED_TRACE("frame " + std::to_string(i));
      // Holds means an exact copy is present. Both counts are checked for the address of every
      // alphabet frame, Short and Long included.
      EXPECT_EQ(Q.Holds(f), std::find(List.begin(), List.end(), f) != List.end());
      EXPECT_EQ(Q.IFramesTo(ReadFrameHead(f).Addr), ScanCount(List, f, true));
      EXPECT_EQ(Q.RRCommandsTo(ReadFrameHead(f).Addr), ScanCount(List, f, false));
    }
  }

  TFrameQueue Q;
  std::deque<std::string> List;
};

TEST(FrameQueue, CountsFollowEveryChangeAndDecisionsEqualAScan) {
  using enum TOp;
  struct TCase {
    const char* Name;
    std::vector<TStep> Steps;
  };
  const std::vector<TCase> cases = {
      {"append and drain from the front",
       {{Push, IA},
        {Push, RRA},
        {Push, UI},
        {Push, IB},
        {PopFront, ""},
        {TakeFront, ""},
        {PopFront, ""},
        {TakeFront, ""},
        {PopFront, ""}}},
      {"copies of a frame leave one by one",
       {{Push, UI},
        {Push, UI},
        {Push, IA},
        {Push, UI},
        {PopFront, ""},
        {TakeFront, ""},
        {Push, UI},
        {PopFront, ""},
        {PopFront, ""},
        {PopFront, ""}}},
      {"clear and fill again",
       {{Push, IA}, {Push, RRA}, {Push, IA}, {Clear, ""}, {Push, RRA}, {Push, IA}, {Clear, ""}}},
      {"removal takes the RR commands to one address text only",
       {{Push, RRA},
        {Push, UI},
        {Push, RRB},
        {Push, RRA2},
        {Push, RRAResponse},
        {Push, RRAVia},
        {Push, RRA},
        {RemoveRR, IA},
        {RemoveRR, IA},
        {RemoveRR, IAVia},
        {PopFront, ""},
        {RemoveRR, IB},
        {PopFront, ""}}},
      {"offers: an RR command behind an I frame, to the same address and to others",
       {{Offer, IA},
        {Offer, RRA},
        {Offer, RRB},
        {Offer, RRAResponse},
        {Offer, RRAVia},
        {Offer, IA},
        {Offer, IB},
        {Offer, RRB},
        {PopFront, ""},
        {Offer, RRA},
        {Offer, IA2}}},
      {"offers: an I frame takes the RR commands, which come again once it has gone",
       {{Offer, RRA},
        {Offer, UI},
        {Offer, RRA2},
        {Offer, RRA2},
        {Offer, IA},
        {PopFront, ""},
        {Offer, RRA},
        {TakeFront, ""},
        {Offer, RRA},
        {Offer, RRA2},
        {Offer, IAResponse},
        {Offer, IA2}}},
      {"copies and moves of the queue",
       {{Push, IA},
        {Push, RRA},
        {Push, UI},
        {Push, UI},
        {Copy, ""},
        {PopFront, ""},
        {Move, ""},
        {PopFront, ""},
        {Offer, RRA2},
        {Copy, ""},
        {Offer, IA2},
        {Move, ""},
        {Offer, UI}}},
      {"frames too short to read and addresses without an end",
       {{Push, Short},
        {Push, Long},
        {Offer, RRA},
        {Offer, Short},
        {Offer, Long},
        {Offer, IA},
        {RemoveRR, Long},
        {PopFront, ""},
        {PopFront, ""},
        {Offer, RRA}}},
  };
  // Each case starts from a new pair and checks every count after each step, so a wrong count
  // shows up at the step that caused it.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TQueuePair pair;
    for (std::size_t i = 0; i < c.Steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      pair.Step(c.Steps[i]);
      pair.ExpectCountsOfTheFrames();
    }
  }
}

// Many mixed steps over the same few frames, so that copies, removals and drains meet in
// every order.
TEST(FrameQueue, MixedStepsKeepTheCountsOfTheFrames) {
  // The seed is fixed, so a failing run repeats exactly.
  std::mt19937 random(20);
  // Offer is listed three times, so about three steps in eight go through the optimisation. Clear
  // and Move are rare overrides below, which lets queues grow long between them.
  const TOp ops[] = {TOp::Push,     TOp::Offer,     TOp::Offer,    TOp::Offer,
                     TOp::PopFront, TOp::TakeFront, TOp::RemoveRR, TOp::Copy};
  TQueuePair pair;
  // Stops at the first failure, since every later step would fail against the same state.
  for (int i = 0; i < 3000 && !testing::Test::HasFailure(); ++i) {
    TOp op = ops[random() % std::size(ops)];
    if (random() % 500 == 0) op = TOp::Clear;
    if (random() % 200 == 0) op = TOp::Move;
    // A frame is drawn for every op. Drains and Clear ignore it, and RemoveRR uses only its
    // address.
    pair.Step({op, Alphabet[random() % Alphabet.size()]});
    pair.ExpectCountsOfTheFrames();
  }
}

// A queue made from a list of frames, or given one, counts them.
TEST(FrameQueue, ListInitialisedAndAssignedQueuesAreCounted) {
  // A queue built from a list counts duplicates: IA given twice yields IFramesTo 2.
  TFrameQueue q = {IA, RRB, IA};
  EXPECT_EQ(q.Bytes(), 2 * IA.size() + RRB.size());
  EXPECT_EQ(q.IFramesTo(ReadFrameHead(IA).Addr), 2u);
  EXPECT_EQ(q.RRCommandsTo(ReadFrameHead(RRB).Addr), 1u);
  // Assigning a list replaces the contents, so the count for IA drops to 0 and Bytes is UI's
  // length alone.
  q = {UI};
  EXPECT_FALSE(q.Holds(IA));
  EXPECT_TRUE(q.Holds(UI));
  EXPECT_EQ(q.IFramesTo(ReadFrameHead(IA).Addr), 0u);
  EXPECT_EQ(q.Bytes(), UI.size());
}

} // namespace
