/*
 * Returns a fixed banner string with static storage, so the pointer stays valid.
 */
#include "network/setup/signature.h"

const char* network_signature() {
  static const char banner[] =
      "Kestrel Portable Network Access Module Version 12.00.11.202103310 (master, Windows NT/x86)";
  return banner;
}
