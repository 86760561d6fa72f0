/*
 * Returns a fixed banner text that lasts for the whole program, so callers may keep the pointer.
 */
#include "protocol/setup/signature.h"

const char* proto2_signature() {
  static const char banner[] = "Kestrel Protocol Parser Module Version 12.00.11.202103310 (master, Windows NT/x86)";
  return banner;
}
