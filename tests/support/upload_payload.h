// The 65536-byte block that every upload sends, regenerated here from its definition:
// a 32-bit linear congruential generator seeded with 0x12345678, advanced before each
// byte (state = state * 1664525 + 1013904223), each byte being bits 8 to 15 of the new
// state. The tests build it themselves so that they check the library against the
// definition and not against its own copy.
#ifndef TARVIK_TESTS_SUPPORT_UPLOAD_PAYLOAD_H
#define TARVIK_TESTS_SUPPORT_UPLOAD_PAYLOAD_H

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <vector>

namespace tarvik_test {

inline constexpr std::size_t UPLOAD_PAYLOAD_SIZE = 65536;

const std::array<unsigned char, UPLOAD_PAYLOAD_SIZE> &upload_payload();

// Every send of an upload offers the payload from byte 0, and the kernel may take only
// a first part of it, so the stream after the request byte is a chain of payload
// prefixes, each starting again at byte 0. Succeeds when `stream` can be cut that way
// (its last prefix may be cut short where the recording stopped); on failure it tells
// the first offset at which no cut fits.
::testing::AssertionResult is_chain_of_payload_prefixes(const std::vector<unsigned char> &stream);

}  // namespace tarvik_test

#endif
