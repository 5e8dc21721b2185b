/*
 * Turns address strings and frame fields into raw AX.25 frames, and reads raw frames back into
 * fields and address text; it also reshapes the call, path and address forms. BuildFrame chains
 * BuildAddressField, BuildControlByte and AppendFCS. ParseFrame and KissOptimize both start from
 * ReadFrameHead, which finds the end of the address and the control byte without copying. The
 * address-text helpers walk the text in seven-character groups through GroupAt, so a short last
 * group is read only as far as it reaches. No state is kept between calls.
 */
#include "ax25_frame.h"

#include "ax25.h"
#include "ax25_frame_queue.h"

#include <algorithm>
#include <array>

namespace {

// Destination and source plus up to MaxDigis digipeaters.
constexpr std::size_t MaxCalls = 10;
constexpr std::size_t MaxDigis = 8;
constexpr std::size_t CallLen = 6;
constexpr std::size_t GroupLen = 7;
// 70 bytes: the longest address field that ReadFrameHead scans and IsValidAddress accepts.
constexpr std::size_t MaxAddressBytes = MaxCalls * GroupLen;
// Two seven-byte calls, a control byte and two check-sequence bytes: 14 + 1 + 2 = 17.
constexpr std::size_t ParseMinimum = 17;

uint8_t Byte(std::string_view s, std::size_t i) {
  return static_cast<uint8_t>(s[i]);
}

std::string_view Trim(std::string_view s) {
  // Anything at or below a space counts as blank, so control characters are trimmed too.
  while (!s.empty() && Byte(s, 0) <= ' ')
    s.remove_prefix(1);
  while (!s.empty() && Byte(s, s.size() - 1) <= ' ')
    s.remove_suffix(1);
  return s;
}

// An SSID entry read as an integer: leading blanks and a sign allowed, nothing after the
// digits. Not a number gives 0; large values saturate so that the range test sees them.
unsigned ReadSsid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && Byte(s, i) <= ' ')
    ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return 0;
  unsigned v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    // Saturating at 1000 keeps long digit runs from wrapping back into 0..15; "99999" gives 1000
    // and is refused as SsidRange.
    v = std::min(v * 10 + static_cast<unsigned>(s[i] - '0'), 1000u);
  }
  // A negative SSID such as "-3" also becomes 1000 so that it fails the range test, while "-0"
  // stays 0.
  return (negative && v != 0) ? 1000u : v;
}

// One 7-character group of an address text, starting at `pos`; a last group may be short.
struct TGroup {
  std::string_view Call;
  bool HasSsid = false;
  uint8_t SsidChar = 0;
  // Keeps only the low four bits, which drops the 0x40 C/H bit and the 0x30 added by
  // BuildAddressField.
  uint8_t Ssid() const { return SsidChar & 0x0F; }
};

TGroup GroupAt(std::string_view text, std::size_t pos) {
  TGroup g;
  if (pos >= text.size()) return g;
  g.Call = text.substr(pos, CallLen);
  // The SSID character exists only when the text reaches past the six call characters: for 10
  // characters, the group at 7 has a 3-character Call and no SSID.
  if (pos + CallLen < text.size()) {
    g.HasSsid = true;
    g.SsidChar = Byte(text, pos + CallLen);
  }
  return g;
}

// CALL-SSID of a group with its call trimmed and SSID 0 written as -0.
std::string TrimmedCall(const TGroup& g) {
  return std::string(Trim(g.Call)) + "-" + std::to_string(g.Ssid());
}

// Call of a group with all six characters; a missing SSID character leaves "CALL-".
std::string FullCall(const TGroup& g) {
  std::string s(g.Call);
  s += '-';
  if (g.HasSsid) s += std::to_string(g.Ssid());
  return s;
}

bool IsCallChar(uint8_t c) {
  return c == ' ' || c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
         (c >= 'a' && c <= 'z');
}

} // namespace

const char* FrameTypeName(uint8_t type, const char* unknown) {
  switch (type) {
  case FrameI:
    return "I";
  case FrameRR:
    return "RR";
  case FrameUI:
    return "UI";
  case FrameRNR:
    return "RNR";
  case FrameREJ:
    return "REJ";
  case FrameDM:
    return "DM";
  case FrameSABM:
    return "SABM";
  case FrameDISC:
    return "DISC";
  case FrameUA:
    return "UA";
  case FrameFRMR:
    return "FRMR";
  default:
    return unknown;
  }
}

std::string_view FrameFaultText(TFrameFault fault) {
  switch (fault) {
  case TFrameFault::None:
    return "no fault";
  case TFrameFault::TooShort:
    return "frame too short";
  case TFrameFault::NoAddressEnd:
    return "no end of address before the check sequence";
  case TFrameFault::SingleCall:
    return "address field holds a single call";
  case TFrameFault::PartialCall:
    return "address field is not a whole number of calls";
  case TFrameFault::TooFewCalls:
    return "fewer than two calls";
  case TFrameFault::SsidRange:
    return "SSID above 15";
  case TFrameFault::BadCallChar:
    return "call character cannot be encoded";
  }
  return "unknown fault";
}

std::size_t SplitString(std::span<std::string> out, char sep, std::string_view text,
                        std::size_t max) {
  max = std::min(max, out.size());
  // The appended separator makes a trailing empty entry count, as in "A," -> A, "".
  std::string work(text);
  work += sep;
  std::string_view rest = work;
  std::size_t n = 0;
  while (!rest.empty() && n < max) {
    const std::size_t p = rest.find(sep);
    out[n++] = std::string(rest.substr(0, p));
    rest.remove_prefix(p + 1);
  }
  return n;
}

std::string BuildAddressField(std::string_view address, uint8_t cmd, TFrameFault* fault) {
  auto refuse = [&](TFrameFault f) {
    if (fault) *fault = f;
    return std::string();
  };
  std::array<std::string, MaxCalls> entries;
  // Entries past the tenth are not read.
  const std::size_t count = SplitString(entries, ',', address, MaxCalls);
  std::string field;
  std::size_t calls = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::array<std::string, 2> parts;
    SplitString(parts, '-', entries[i], 2);
    // An empty call ends the address here, so "A,,B" keeps only A and is then refused as
    // TooFewCalls.
    if (parts[0].empty()) break;
    std::string call = parts[0].substr(0, CallLen);
    // Longer calls are cut and shorter ones padded with spaces to exactly six bytes.
    call.resize(CallLen, ' ');
    for (char c : call)
      if (static_cast<uint8_t>(c) >= 0x80) return refuse(TFrameFault::BadCallChar);
    const unsigned ssid = ReadSsid(parts[1]);
    if (ssid > 15) return refuse(TFrameFault::SsidRange);
    unsigned v = ssid;
    // The C bit: a command (cmd 1) marks the destination and a response (cmd 0) marks the source;
    // any other cmd marks neither.
    if ((i == 0 && cmd == 1) || (i == 1 && cmd == 0)) v += 0x40;
    field += call;
    // 0x30 plus the SSID, plus 0x40 for the C bit, becomes the SSID byte with its two reserved
    // bits set after the shift; SSID 3 on a command destination gives 0x73, then 0xE6.
    field += static_cast<char>(0x30 + v);
    ++calls;
  }
  if (calls < 2) return refuse(TFrameFault::TooFewCalls);
  for (char& c : field)
    c = static_cast<char>(static_cast<uint8_t>(c) << 1);
  // Only the last byte carries the extension bit, and ReadFrameHead uses it to find the end of the
  // address.
  field.back() = static_cast<char>(static_cast<uint8_t>(field.back()) | 1);
  if (fault) *fault = TFrameFault::None;
  return field;
}

uint8_t BuildControlByte(uint8_t nr, uint8_t ns, uint8_t cls, uint8_t pf, uint8_t type) {
  // Only pf 1 sets P/F; any other value leaves it clear.
  const unsigned p = pf == 1 ? 0x10 : 0;
  switch (cls) {
  case ClassI:
    // For nr 2, ns 5 and pf 1: 0x40 + 0x10 + 0x0A = 0x5A.
    return static_cast<uint8_t>((nr << 5) + p + (ns << 1));
  case ClassS:
    return static_cast<uint8_t>((nr << 5) + p + type);
  case ClassU:
    // The U type already holds its modifier bits, so SABM 0x2F with pf 1 gives 0x3F.
    return static_cast<uint8_t>(type + p);
  default:
    return 0;
  }
}

std::string BuildFrame(std::string_view info, std::string_view address, uint8_t pid, uint8_t nr,
                       uint8_t ns, uint8_t cls, uint8_t type, uint8_t pf, uint8_t cmd,
                       TFrameFault* fault) {
  std::string f = BuildAddressField(address, cmd, fault);
  f += static_cast<char>(BuildControlByte(nr, ns, cls, pf, type));
  // Only I, UI and FRMR frames get a PID byte and the info; for other types info is not written.
  const bool carriesInfo =
      cls == ClassI || (cls == ClassU && (type == FrameUI || type == FrameFRMR));
  if (carriesInfo) {
    f += static_cast<char>(pid);
    f += info;
  }
  // The check sequence covers everything built so far, including an empty address field when the
  // address was refused.
  AppendFCS(f);
  return f;
}

TFrameHead ReadFrameHead(std::string_view frame) {
  TFrameHead h;
  const std::size_t n = frame.size();
  // Frames shorter than 17 bytes stay unparsed, with every field at its default.
  if (n < ParseMinimum) return h;
  h.Parsed = true;
  // Everything before the check sequence; nothing of the frame is read beyond it.
  h.Body = n - 2;
  // Bytes 6 and 13 are the destination and source SSID bytes, whose top bit is the shifted C bit.
  // A set destination bit with a clear source bit reads as a command; every other combination
  // reads as 0.
  h.Cmd = ((Byte(frame, 6) & 0x80) && !(Byte(frame, 13) & 0x80)) ? 1 : 0;
  const std::size_t limit = std::min(h.Body, MaxAddressBytes);
  // Pos stops just past the first byte with bit 0 set, which is where the control byte sits; when
  // no such byte exists it stops at the limit and Ended stays false.
  while (h.Pos < limit && !h.Ended)
    h.Ended = Byte(frame, h.Pos++) & 1;
  h.Addr = frame.substr(0, h.Pos);
  // A 17-byte frame whose extension bit is in byte 13 gives Pos 14 < Body 15, so byte 14 is the
  // control byte.
  h.HasControl = h.Pos < h.Body;
  const uint8_t c = h.HasControl ? Byte(frame, h.Pos) : 0;
  h.Control = c;
  // Bit 0 clear means type I, and a missing control byte reads as 0, which also lands here; only
  // HasControl tells the two apart. Low nibble 1, 5 or 9 is an S type; anything else is a U type
  // with P/F (0x10) masked off, so 0x3F gives SABM.
  if (!(c & 1))
    h.Type = FrameI;
  else if ((c & 0x0F) == FrameRR || (c & 0x0F) == FrameRNR || (c & 0x0F) == FrameREJ)
    h.Type = c & 0x0F;
  else
    h.Type = c & 0xEF;
  return h;
}

TParsedFrame ParseFrame(std::string_view frame) {
  TParsedFrame r;
  const TFrameHead h = ReadFrameHead(frame);
  if (!h.Parsed) return r;
  r.Cmd = h.Cmd;
  // Shifting right drops the extension bit and gives the address text.
  for (std::size_t i = 0; i < h.Addr.size(); ++i)
    r.AddrText += static_cast<char>(Byte(h.Addr, i) >> 1);

  // The tests run in this order, so a missing end is reported even when the length is also off; 14
  // to 70 whole bytes fall through to None.
  if (!h.Ended || !h.HasControl)
    r.Fault = TFrameFault::NoAddressEnd;
  else if (r.AddrText.size() == GroupLen)
    r.Fault = TFrameFault::SingleCall;
  else if (r.AddrText.size() % GroupLen != 0)
    r.Fault = TFrameFault::PartialCall;
  else
    r.Fault = TFrameFault::None;

  const uint8_t c = h.Control;
  r.PF = (c & 0x10) ? 1 : 0;
  r.Type = h.Type;
  // S frames carry only N(R), and U frames carry neither counter.
  if (!(c & 1)) {
    r.Class = ClassI;
    r.NR = c >> 5;
    r.NS = (c >> 1) & 7;
  } else if (r.Type == FrameRR || r.Type == FrameRNR || r.Type == FrameREJ) {
    r.Class = ClassS;
    r.NR = c >> 5;
  } else {
    r.Class = ClassU;
  }

  if (r.Type == FrameI || r.Type == FrameUI || r.Type == FrameFRMR) {
    const std::size_t pidPos = h.Pos + 1;
    // The PID is read only when a byte follows the control byte inside the body; Info is then the
    // rest up to the check sequence and may be empty.
    if (h.HasControl && pidPos < h.Body) {
      r.PID = Byte(frame, pidPos);
      r.Info = std::string(frame.substr(pidPos + 1, h.Body - pidPos - 1));
    }
  }
  return r;
}

bool KissOptimize(uint8_t /*ch*/, const std::string& frame, TFrameQueue& list) {
  // An empty list takes any frame.
  if (list.empty()) return true;
  // An exact copy that is already queued is not added again.
  if (list.Holds(frame)) return false;
  const TFrameHead p = ReadFrameHead(frame);
  if (p.Type == FrameRR && p.Cmd == 1) return list.IFramesTo(p.Addr) == 0;
  if (p.Type == FrameI) list.RemoveRRCommandsTo(p.Addr);
  return true;
}

std::string NormalizeCall(std::string_view call) {
  // Only the first two '-' pieces count; " AB -5" gives "AB-5" and "AB" gives "AB-0".
  std::array<std::string, 2> parts;
  SplitString(parts, '-', call, 2);
  std::string ssid(Trim(parts[1]));
  if (ssid.empty()) ssid = "0";
  return std::string(Trim(parts[0])) + "-" + ssid;
}

TAddressPair SplitAddressPair(std::string_view address) {
  std::array<std::string, 2> parts;
  // "A,B,C" gives A and B; without a comma, Second stays empty.
  SplitString(parts, ',', address, 2);
  return {parts[0], parts[1]};
}

int CountDigis(std::string_view path) {
  std::array<std::string, MaxDigis> entries;
  const std::size_t n = SplitString(entries, ',', path, MaxDigis);
  // Empty entries are not counted and entries past the eighth are never seen, so "A,,B" gives 2.
  return static_cast<int>(
      std::count_if(entries.begin(), entries.begin() + n, [](auto& e) { return !e.empty(); }));
}

std::string NormalizePath(std::string_view path) {
  std::array<std::string, MaxDigis> entries;
  const std::size_t n = SplitString(entries, ',', path, MaxDigis);
  std::string out;
  // Entries are written back in reverse with empty ones dropped: "A,,B,C" gives "C,B,A".
  for (std::size_t i = n; i-- > 0;) {
    if (entries[i].empty()) continue;
    if (!out.empty()) out += ',';
    out += entries[i];
  }
  return out;
}

TDecodedAddress DecodeAddressText(std::string_view text) {
  TDecodedAddress r;
  // Monitor form: the trimmed call, with the SSID only when it is not 0.
  auto monitorCall = [](const TGroup& g) {
    std::string s(Trim(g.Call));
    if (g.Ssid() != 0) s += "-" + std::to_string(g.Ssid());
    return s;
  };
  std::string_view rest = text;
  // Each stage needs more than six characters left, so a stub too short for a call ends the
  // decode. Once digipeaters start, every remaining group is listed.
  if (rest.size() > CallLen) {
    r.Dest = monitorCall(GroupAt(rest, 0));
    rest.remove_prefix(std::min(GroupLen, rest.size()));
    if (rest.size() > CallLen) {
      r.Src = monitorCall(GroupAt(rest, 0));
      rest.remove_prefix(std::min(GroupLen, rest.size()));
      if (rest.size() > CallLen) {
        while (!rest.empty()) {
          const TGroup g = GroupAt(rest, 0);
          if (!r.Digis.empty()) r.Digis += ',';
          r.Digis += monitorCall(g);
          // The H bit marks a digipeater that has already repeated the frame.
          if (g.SsidChar & 0x40) r.Digis += '*';
          rest.remove_prefix(std::min(GroupLen, rest.size()));
        }
      }
    }
  }
  return r;
}

std::string AddressTextToCalls(std::string_view text) {
  std::string out;
  // Calls keep their padding and SSID 0 is written as -0, as in "AB    -0".
  for (std::size_t pos = 0; pos < text.size(); pos += GroupLen) {
    if (pos) out += ',';
    out += FullCall(GroupAt(text, pos));
  }
  return out;
}

std::string ReplyAddress(std::string_view text) {
  // A missing source group gives an empty first entry, which builds no address field.
  std::string out = text.size() > GroupLen ? FullCall(GroupAt(text, GroupLen)) : std::string();
  out += ',';
  out += FullCall(GroupAt(text, 0));
  std::vector<std::string> digis;
  // Digipeaters are collected in order and written in reverse, so D,S,X,Y gives S,D,Y,X; FullCall
  // keeps only the low four SSID bits, so no C or H bit is carried over.
  for (std::size_t pos = 2 * GroupLen; pos < text.size(); pos += GroupLen)
    digis.push_back(FullCall(GroupAt(text, pos)));
  for (auto it = digis.rbegin(); it != digis.rend(); ++it)
    out += "," + *it;
  return out;
}

std::string GetDestCall(std::string_view text) {
  // Trimmed call, with SSID 0 written as -0.
  return TrimmedCall(GroupAt(text, 0));
}

bool IsValidAddress(std::string_view text) {
  // A destination without a source is no address: nothing could answer it.
  if (text.size() < 2 * GroupLen || text.size() > MaxAddressBytes) return false;
  if (text.size() % GroupLen != 0) return false;
  for (std::size_t pos = 0; pos < text.size(); pos += GroupLen)
    for (std::size_t k = 0; k < CallLen; ++k)
      if (!IsCallChar(Byte(text, pos + k))) return false;
  return true;
}

bool PathFullyRepeated(std::string_view text) {
  // With no digipeaters there is nothing to repeat; otherwise the last group's H bit decides.
  if (text.size() <= 2 * GroupLen) return true;
  return text.size() % GroupLen == 0 && (Byte(text, text.size() - 1) & 0x40);
}

bool MatchOwnCall(std::string_view ownCall, std::string_view text) {
  // Compares the destination group in CALL-SSID form.
  return TrimmedCall(GroupAt(text, 0)) == ownCall;
}

bool MatchRemoteCall(std::string_view remoteCall, std::string_view text) {
  // Compares the source group in CALL-SSID form.
  return TrimmedCall(GroupAt(text, GroupLen)) == remoteCall;
}

bool MatchDigiPath(std::string_view path, std::string_view text) {
  std::string digis;
  // Digipeaters are listed in frame order, trimmed and joined by commas; the stored path must
  // match exactly, so an empty path matches only a frame without digipeaters.
  for (std::size_t pos = 2 * GroupLen; pos < text.size(); pos += GroupLen) {
    if (!digis.empty()) digis += ',';
    digis += TrimmedCall(GroupAt(text, pos));
  }
  return digis == path;
}
