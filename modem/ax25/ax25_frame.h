// AX.25 frames: building and parsing raw frames, and the address forms.
//
// Three address forms meet here:
//  - the call form CALL-SSID (SSID 0 written as -0), as the link table stores calls;
//  - the address string DEST,SRC[,DIGI...] that callers pass to BuildFrame;
//  - the address text that ParseFrame returns: each address byte shifted right by one,
//    seven characters per call, the seventh holding the SSID in its low four bits and
//    the C bit (destination, source) or H bit (digipeater) as 0x40.
// Raw frames always end in their two check-sequence bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Frame types: the control byte with P/F, N(S) and N(R) at 0.
enum : uint8_t {
  FrameI = 0,
  FrameRR = 1,
  FrameUI = 3,
  FrameRNR = 5,
  FrameREJ = 9,
  FrameDM = 15,
  FrameSABM = 47,
  FrameDISC = 67,
  FrameUA = 99,
  FrameFRMR = 135,
};

// The frame type's short name ("I", "RR", ... "FRMR"); `unknown` for any other type.
const char* FrameTypeName(uint8_t type, const char* unknown = "");

// Frame classes.
enum : uint8_t { ClassI = 0, ClassS = 1, ClassU = 2 };

// Why the codec refused an address or a frame. Frames from the radio and from clients
// are outside input; callers use this to drop them (or show them as undecodable).
enum class TFrameFault : uint8_t {
  None,
  TooShort,     // 16 bytes or fewer: not parsed
  NoAddressEnd, // no extension bit with a control byte before the check sequence
  SingleCall,   // the address field ends after the destination
  PartialCall,  // the address field is not a whole number of calls
  TooFewCalls,  // an address string with fewer than two calls
  SsidRange,    // an SSID above 15
  BadCallChar,  // a call character that the address field cannot carry
};

// A short English reason for log lines and tests.
std::string_view FrameFaultText(TFrameFault fault);

struct TParsedFrame {
  std::string AddrText;
  std::string Info;
  uint8_t PID = 0;
  uint8_t NR = 0;
  uint8_t NS = 0;
  uint8_t Class = 0;
  uint8_t Type = 0;
  uint8_t PF = 0;
  uint8_t Cmd = 0;
  TFrameFault Fault = TFrameFault::TooShort;
};

// Address field bytes for an address string; empty (with the reason in *fault) when the
// string holds fewer than two calls, an SSID above 15 or a call it cannot encode.
std::string BuildAddressField(std::string_view address, uint8_t cmd, TFrameFault* fault = nullptr);

// Control byte of a frame type; 0 for a class above 2.
uint8_t BuildControlByte(uint8_t nr, uint8_t ns, uint8_t cls, uint8_t pf, uint8_t type);

// Raw frame with its check sequence. When the address is refused the frame has no
// address field and *fault says why; such a frame must not be queued.
std::string BuildFrame(std::string_view info, std::string_view address, uint8_t pid, uint8_t nr,
                       uint8_t ns, uint8_t cls, uint8_t type, uint8_t pf, uint8_t cmd,
                       TFrameFault* fault = nullptr);

// Parses a raw frame. Never reads past the frame or into its check sequence; Fault is
// None only for a frame with 2 to 10 whole calls and a control byte.
TParsedFrame ParseFrame(std::string_view frame);

// What ParseFrame reads first, without copying: the address field and the control byte.
// The transmit queue keeps its counts by these.
struct TFrameHead {
  std::string_view Addr; // address bytes up to the one with the extension bit, or the limit
  std::size_t Body = 0;  // bytes before the check sequence
  std::size_t Pos = 0;   // of the control byte
  bool Ended = false;
  bool HasControl = false;
  uint8_t Control = 0;
  uint8_t Cmd = 0;
  uint8_t Type = 0;
  bool Parsed = false;
};
TFrameHead ReadFrameHead(std::string_view frame);

class TFrameQueue;

// True when `frame` is to be added to the transmit list; may remove superseded RR
// commands from the list. The channel does not take part in the decision. The list is
// looked at in place: nothing of it is copied, and the decision takes the same time however
// many frames are queued.
bool KissOptimize(uint8_t ch, const std::string& frame, TFrameQueue& list);

// Splits `text` at `sep` into out[0..], at most `max` entries (and never more than out
// holds); entries not reached are left as they were. Returns the entries filled.
std::size_t SplitString(std::span<std::string> out, char sep, std::string_view text,
                        std::size_t max);

std::string NormalizeCall(std::string_view call);

struct TAddressPair {
  std::string First;
  std::string Second;
};
TAddressPair SplitAddressPair(std::string_view address);

int CountDigis(std::string_view path);
std::string NormalizePath(std::string_view path);

struct TDecodedAddress {
  std::string Dest;
  std::string Src;
  std::string Digis;
};
TDecodedAddress DecodeAddressText(std::string_view text);

std::string AddressTextToCalls(std::string_view text);
std::string ReplyAddress(std::string_view text);
std::string GetDestCall(std::string_view text);
bool IsValidAddress(std::string_view text);
bool PathFullyRepeated(std::string_view text);

// The link-slot tests take the slot's stored call or path, so that the codec does not
// depend on the link table.
bool MatchOwnCall(std::string_view ownCall, std::string_view text);
bool MatchRemoteCall(std::string_view remoteCall, std::string_view text);
bool MatchDigiPath(std::string_view path, std::string_view text);
