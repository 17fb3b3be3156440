// The update key of the test build of the program (varnel-storage-testkey): the public half of
// tests/app/data/update-test-key.pem, so that tests can sign packages that program installs.
#include "service/SignatureU.h"

namespace varnel {

const std::string& BuiltInUpdateKey() {
  static const unsigned char raw[kUpdateKeySize] = {0x2f, 0x33, 0x62, 0xa8, 0xcc, 0x78, 0xdc, 0x75,
                                                    0xcd, 0x4b, 0x2d, 0x5b, 0x92, 0x0b, 0x9e, 0x51,
                                                    0x5f, 0x11, 0x7d, 0x88, 0x00, 0xa6, 0x53, 0x5d,
                                                    0x44, 0x8c, 0x69, 0xc7, 0xc6, 0xa0, 0x15, 0x8d};
  static const std::string key(reinterpret_cast<const char*>(raw), sizeof raw);
  return key;
}

}  // namespace varnel
