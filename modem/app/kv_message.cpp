/*
 * Hands each box to MessageSink; while it is empty, nothing is shown.
 */
#include "kv_message.h"

TMessageSink MessageSink;

void ShowMessageBox(TMessageKind kind, std::string_view text) {
  if (MessageSink) MessageSink(kind, text);
}
