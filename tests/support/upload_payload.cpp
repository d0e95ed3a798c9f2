#include "upload_payload.h"

#include <cstdint>
#include <algorithm>

namespace tarvik_test {

const std::array<unsigned char, UPLOAD_PAYLOAD_SIZE> &upload_payload() {
  static const std::array<unsigned char, UPLOAD_PAYLOAD_SIZE> payload = [] {
    std::array<unsigned char, UPLOAD_PAYLOAD_SIZE> bytes{};
    std::uint32_t state = 0x12345678u;
    for (auto &byte : bytes) {
      state = state * 1664525u + 1013904223u;
      byte = static_cast<unsigned char>((state >> 8) & 0xFFu);
    }
    return bytes;
  }();
  return payload;
}

::testing::AssertionResult is_chain_of_payload_prefixes(const std::vector<unsigned char> &stream) {
  const auto &payload = upload_payload();
  if (stream.empty()) return ::testing::AssertionSuccess();
  // The offsets into the payload at which the next byte may stand. A byte either goes
  // on with the current prefix or, once a prefix holds at least one byte, starts a new
  // one at payload byte 0. Both can fit at once, so every possibility is followed; the
  // set stays tiny because a byte equals payload[0] only about once in 256.
  std::vector<std::size_t> expected{0};
  std::vector<std::size_t> next;
  const auto add = [&next](std::size_t offset) {
    if (std::find(next.begin(), next.end(), offset) == next.end()) next.push_back(offset);
  };
  for (std::size_t i = 0; i < stream.size(); ++i) {
    next.clear();
    for (const std::size_t offset : expected) {
      if (offset < payload.size() && payload[offset] == stream[i]) add(offset + 1);
      if (offset > 0 && payload[0] == stream[i]) add(1);
    }
    if (next.empty()) {
      return ::testing::AssertionFailure()
             << "byte " << i << " of the upload stream (0x" << std::hex << int{stream[i]}
             << std::dec << ") neither continues a payload prefix nor starts a new one";
    }
    expected.swap(next);
  }
  return ::testing::AssertionSuccess();
}

}  // namespace tarvik_test
